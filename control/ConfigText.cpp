// Reading and editing the configuration file's text.
#include "control/ConfigText.h"

#include "base/AsciiText.h"
#include "base/OneLine.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool IsName(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// The lines of the text, each without its line end (LF or CR LF); with
// `raw`, each exactly as it is written, with its line end.
std::vector<std::string> Lines(const std::string& text, bool raw = false) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, (raw && end < text.size() ? end + 1 : end) - start);
        if (!raw && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// A raw line without its line end.
std::string Unended(const std::string& raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool IsComment(const std::string& trimmed) { return trimmed.empty() || trimmed[0] == '#'; }

// A quoted value: false when it does not end in its closing quote.
bool Unquote(const std::string& quoted, std::string& out) {
    out.clear();
    for (std::size_t i = 1; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') return i + 1 == quoted.size();
        if (c == '\\' && i + 1 < quoted.size() && (quoted[i + 1] == '"' || quoted[i + 1] == '\\')) {
            out += quoted[++i];
            continue;
        }
        out += c;
    }
    return false;
}

}  // namespace

TConfigText ParseConfigText(const std::string& text) {
    TConfigText config;
    const std::vector<std::string> lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i + 1);
        const std::string trimmed = Trimmed(lines[i]);
        if (IsComment(trimmed)) continue;
        auto fail = [&](const std::string& what) {
            config.BadLine = number;
            config.Problem =
                "line " + std::to_string(number) + " " + what + ": " + one_line::Excerpt(trimmed, 40, true);
        };
        const std::size_t eq = trimmed.find('=');
        if (eq == std::string::npos) {
            fail("is not Name = value");
            break;
        }
        TConfigEntry entry;
        entry.Line = number;
        entry.Name = Trimmed(trimmed.substr(0, eq));
        const std::string value = Trimmed(trimmed.substr(eq + 1));
        if (!IsName(entry.Name)) {
            fail("does not begin with a setting's name");
            break;
        }
        if (!value.empty() && value[0] == '"') {
            if (!Unquote(value, entry.Value)) {
                fail("has a quoted value without its closing quote");
                break;
            }
        } else {
            entry.Value = value;
        }
        if (const TConfigEntry* first = FindConfigEntry(config, entry.Name)) {
            fail("sets " + entry.Name + " again (first on line " + std::to_string(first->Line) + ")");
            break;
        }
        config.Entries.push_back(std::move(entry));
    }
    return config;
}

const TConfigEntry* FindConfigEntry(const TConfigText& config, const std::string& name) {
    for (const TConfigEntry& entry : config.Entries)
        if (ascii::EqualsIgnoringCase(entry.Name, name)) return &entry;
    return nullptr;
}

std::string ConfigValueText(const std::string& value) {
    const bool bare = !value.empty() && Trimmed(value) == value && value[0] != '"';
    if (bare) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

namespace {

// Whether the line sets `name`; with `commented`, whether it is the
// commented-out form of such a line ("# Name = default").
bool SetsName(const std::string& original, const std::string& name, bool commented) {
    std::string trimmed = Trimmed(original);
    if (commented) {
        if (trimmed.empty() || trimmed[0] != '#') return false;
        trimmed = Trimmed(trimmed.substr(1));
    } else if (IsComment(trimmed)) {
        return false;
    }
    const std::size_t eq = trimmed.find('=');
    return eq != std::string::npos && ascii::EqualsIgnoringCase(Trimmed(trimmed.substr(0, eq)), name);
}

}  // namespace

std::optional<std::string> WithConfigValue(const std::string& text, const std::string& name,
                                           const std::optional<std::string>& value) {
    if (value && value->find_first_of("\r\n") != std::string::npos) return std::nullopt;
    // Every other line stays byte for byte, with its own line end.
    const std::vector<std::string> lines = Lines(text, true);
    bool active = false;
    for (const std::string& raw : lines) active = active || SetsName(Unended(raw), name, false);
    const std::string line = value ? name + " = " + ConfigValueText(*value) : std::string();
    std::string out;
    bool placed = false;
    for (const std::string& raw : lines) {
        const std::string original = Unended(raw);
        if (SetsName(original, name, false)) {
            // The first line that sets it takes the new value in its place.
            if (value && !placed) out += line + "\n";
            placed = true;
            continue;
        }
        out += raw;
        if (raw.empty() || raw.back() != '\n') out += "\n";
        // A new setting goes below its commented-out default.
        if (value && !active && !placed && SetsName(original, name, true)) {
            out += line + "\n";
            placed = true;
        }
    }
    if (value && !placed) out += line + "\n";
    return out;
}
