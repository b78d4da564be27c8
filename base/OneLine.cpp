// The rules that put text from outside on one line (see the header).
#include "base/OneLine.h"

namespace one_line {

namespace {

bool Printable(unsigned char c) { return c >= 32 && c < 127; }
bool Control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string Excerpt(std::string_view text, std::size_t limit, bool markCut) {
    std::string out;
    for (char c : text.substr(0, limit)) out += Printable(static_cast<unsigned char>(c)) ? c : '?';
    if (markCut && text.size() > limit) out += "...";
    return out;
}

std::string AsciiWords(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        const char shown = Printable(static_cast<unsigned char>(c)) ? c : ' ';
        if (shown == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += shown;
        if (out.size() >= limit) break;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string WithoutControls(std::string_view text, std::size_t limit) {
    std::string flat;
    bool blank = false;
    for (char c : text) {
        if (Control(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !flat.empty()) flat += ' ';
        blank = false;
        flat += c;
    }
    if (flat.size() > limit) flat = flat.substr(0, limit < 3 ? 0 : limit - 3) + "...";
    return flat;
}

std::string CrLfAsBlank(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            line += ' ';
            ++i;
        } else {
            line += text[i];
        }
    }
    return line;
}

}  // namespace one_line
