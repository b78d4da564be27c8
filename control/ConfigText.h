// The form of the configuration file, read and edited as text:
//
//   # a comment
//   ListenPort = 8119
//   ClientAllowList = 192.168.1.0/24, 10.1.0.0/16
//   UserHostSeparator = "%"
//
// One setting per line, `Name = value`; blanks around the name, the "=" and
// the value are not part of them. Lines that are blank or begin with "#"
// are comments; there are no comments after a value, since "#" is a value
// of its own (the default user-host separator). A value in double quotes
// is taken exactly as written between them, with \" and \\ for a quote and
// a backslash: that is how a value with blanks at its ends, or an empty
// one, is written. Names are matched without regard to letter case, as in
// the settings store they replace. A line without "=", a name that is not
// letters, digits and "_", a quoted value without its closing quote and
// a name set twice are errors, each naming its line.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TConfigEntry {
    int Line = 0;  // from 1
    std::string Name;
    std::string Value;
};

struct TConfigText {
    std::vector<TConfigEntry> Entries;  // in the file's order
    // The first line that is not of the form (0: none), and what is wrong
    // with it ("line 3 is not Name = value: ListenPort 8119").
    int BadLine = 0;
    std::string Problem;
};

TConfigText ParseConfigText(const std::string& text);

// The entry of `name` (any letter case), or null.
const TConfigEntry* FindConfigEntry(const TConfigText& config, const std::string& name);

// The text with `name` set to `value` (the line that sets it replaced in
// place, else one line added at the end) or, with no value, with every
// line that sets it removed. Comments and the other lines stay as they
// are. Empty when the value cannot be written on one line (a line break).
std::optional<std::string> WithConfigValue(const std::string& text, const std::string& name,
                                           const std::optional<std::string>& value);

// The value as the file writes it: bare when it reads back unchanged, else
// in quotes.
std::string ConfigValueText(const std::string& value);
