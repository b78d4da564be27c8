// The shipped configuration file and the settings of its manual page.
#include "control/ConfigTemplate.h"

#include <sstream>

#include "control/ConfigText.h"
#include "control/SettingsTable.h"

namespace {

// The help as plain text: the table's help is written for the README,
// with `code` in back quotes.
std::string Plain(const char* help) {
    std::string out;
    for (const char* p = help; *p; ++p)
        if (*p != '`') out += *p;
    // A section of the README is named without its place there.
    for (std::size_t at; (at = out.find("\" below")) != std::string::npos;) out.erase(at + 1, 6);
    return out;
}

// Comment lines of at most 76 characters. (Built with append: GCC 12 sees
// overlapping copies in the same steps written with "+".)
std::string Commented(const std::string& text) {
    std::string out;
    std::string line(1, '#');
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - start;
        if (line.size() > 1 && line.size() + 1 + length > 76) {
            out.append(line).push_back('\n');
            line.assign(1, '#');
        }
        line.push_back(' ');
        line.append(text, start, length);
        start = end + 1;
    }
    out.append(line).push_back('\n');
    return out;
}

const char* Shipped(const char* name) {
    for (const auto& [setting, value] : ShippedValues())
        if (std::string(setting) == name) return value;
    return nullptr;
}

// Text for roff: backslashes escaped, no line that begins with a dot.
std::string Roff(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

}  // namespace

const std::vector<std::pair<const char*, const char*>>& ShippedValues() {
    // Newsreaders that log in only after the server asked for it need the
    // standard replies; a proxy installed as a system service serves them.
    static const std::vector<std::pair<const char*, const char*>> values = {{"StandardReplies", "1"}};
    return values;
}

std::string ShippedConfiguration() {
    std::ostringstream text;
    text << "# The settings of the Tarnwick proxy, one \"Name = value\" per line.\n"
            "#\n"
            "# A line that begins with \"#\" is a comment; \"#\" after a value is part of\n"
            "# it. A setting that is not set has its default, shown in each commented-out\n"
            "# line below. Write a value with blanks at its ends in double quotes.\n"
            "# Check a change with \"tarnwick --check-config\", apply it with\n"
            "# \"systemctl reload tarnwick\" (a reload with a bad value keeps the settings\n"
            "# in force). tarnwick.conf(5) describes every setting; the sections named\n"
            "# in quotes are those of /usr/share/doc/tarnwick/README.md.gz.\n";
    for (const TSetting& setting : Settings()) {
        std::string help = Plain(setting.Help);
        if (setting.DefaultWords) help.append(" (default: ").append(setting.DefaultWords).append(")");
        text << "\n" << Commented(help) << "# " << setting.Name << " =";
        if (*setting.Default) text << " " << ConfigValueText(setting.Default);
        if (const char* value = Shipped(setting.Name))
            text << "\n# This file sets it (without the file it is " << setting.Default << "):\n"
                 << setting.Name << " = " << ConfigValueText(value);
        text << "\n";
    }
    return text.str();
}

std::string ConfigurationManualSettings() {
    std::string roff;
    for (const TSetting& setting : Settings()) {
        roff += ".TP\n.B " + std::string(setting.Name) + "\n" + Roff(Plain(setting.Help)) + ".\n";
        roff += "Default: " + Roff(DefaultWords(setting).empty() ? "empty" : DefaultWords(setting)) + ".\n";
        if (const char* value = Shipped(setting.Name))
            roff += "The file the package installs sets it to " + Roff(value) + ".\n";
    }
    return roff;
}
