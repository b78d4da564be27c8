// Text rules of the login dialogue.
#include "engine/LoginText.h"

#include "base/AsciiText.h"
#include "base/Integers.h"

namespace login_text {
namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string TrimLeft(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && IsControl(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0 && IsControl(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsControl(s[b])) ++b;
    while (e > b && IsControl(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return ascii::StartsWithIgnoringCase(s, prefix);
}

std::size_t Find(std::string_view haystack, std::string_view needle) {
    return ascii::FindIgnoringCase(haystack, needle);
}

std::string AfterFirstBlank(std::string_view s) {
    std::size_t blank = s.find(' ');
    return blank == std::string_view::npos ? std::string() : std::string(s.substr(blank + 1));
}

void SplitHostPort(std::string_view text, std::string& host, std::string& port) {
    host.clear();
    port.clear();
    if (text.empty()) return;
    std::size_t end = 0;
    while (end < text.size()) {
        char c = text[end];
        if (c == '\0' || c == '\t' || c == ' ' || c == ':') break;
        ++end;
    }
    std::size_t p = end;
    while (p < text.size() && (text[p] == '\t' || text[p] == ' ' || text[p] == ':')) ++p;
    host = TrimRight(text.substr(0, end));
    port = TrimLeft(text.substr(p));
}

bool ParseInteger(std::string_view text, int& value) {
    const std::optional<std::int32_t> parsed = ParseInt32(text);
    if (!parsed) return false;
    value = *parsed;
    return true;
}

}  // namespace login_text
