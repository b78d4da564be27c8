// ASCII-only letter case rules shared by every layer: protocol keywords,
// host names such as "localhost", command-line switches, registry names and
// type names all compare without regard to the case of the letters A to Z,
// and of nothing else (no locale, no other scripts). Also the hexadecimal
// digits, which the same letters in either case write.
#pragma once

#include <cstddef>
#include <string_view>

namespace ascii {

// 'a'..'z' to 'A'..'Z'; every other value unchanged. Works for any
// character type (char, wchar_t), so wide names fold the same way.
template <class Char>
constexpr Char Upper(Char c) {
    return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

template <class Char>
constexpr Char Lower(Char c) {
    return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// The value of a hexadecimal digit: '0'..'9', 'a'..'f' and 'A'..'F'; -1
// for any other character.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The upper-case hexadecimal digit of the low four bits of `value`.
constexpr char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 15u]; }

// Same length and the same text once ASCII letters are folded.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b);

// `s` begins with `prefix`, ASCII letters folded.
bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix);

// First occurrence of `needle` in `haystack` with ASCII letters folded;
// npos when absent or when the needle is empty.
std::size_t FindIgnoringCase(std::string_view haystack, std::string_view needle);

// Three-way comparison of the texts with ASCII letters folded to lower
// case, byte by byte as unsigned values (the order of the C library's
// strcasecmp in the "C" locale): < 0, 0 or > 0.
int CompareIgnoringCase(std::string_view a, std::string_view b);

}  // namespace ascii
