// Text rules of the login dialogue, free of sockets so that they can be
// tested and fuzzed on their own: trimming, the prefix tests and the
// separator search (ASCII letters folded, by the shared rule in
// base/AsciiText.h), the host/port split and the port number form (the
// shared integer form of base/Integers.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace login_text {

// Removes leading and trailing bytes of value 32 or less.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Prefix test; ASCII letters compare without regard to case.
bool StartsWith(std::string_view s, std::string_view prefix);

// First occurrence of needle in haystack with ASCII letters folded;
// npos when absent or when the needle is empty.
std::size_t Find(std::string_view haystack, std::string_view needle);

// What follows the first blank; empty when there is none.
std::string AfterFirstBlank(std::string_view s);

// Host and port text of a host-and-port text: the host ends at the first
// NUL, TAB, blank or ':'; TABs, blanks and ':' after it are skipped; the
// rest is the port text. Trailing control bytes leave the host, leading
// ones the port text.
void SplitHostPort(std::string_view text, std::string& host, std::string& port);

// Decimal digits with an optional sign, fitting a signed 32-bit integer.
bool ParseInteger(std::string_view text, int& value);

}  // namespace login_text
