// The one decimal integer form of the program, used for port numbers in a
// login, stored settings (ListenPort, placement values) and the port field
// of the settings dialog: an optional '+' or '-', then one or more decimal
// digits, nothing else (no blanks, no hexadecimal), and a value that fits a
// signed 32-bit integer. Leading zeros are allowed at any length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The value, or nothing when the text is not of that form or out of range.
std::optional<std::int32_t> ParseInt32(std::string_view text);
