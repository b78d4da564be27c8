// Text rules of the login dialogue, free of sockets so that they can be
// tested and fuzzed on their own: trimming, the prefix tests and the
// separator search (ASCII letters folded, by the shared rule in
// base/AsciiText.h), the host/port split with its bracketed IPv6 form, and
// the port rule (the shared integer form of base/Integers.h, within the
// port range of base/PortRange.h).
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

// Host and port text of a host-and-port text. A text that starts with '['
// and holds a ']' names an IPv6 host, "[2001:db8::1]:119": the host is what
// the brackets enclose. Otherwise the host ends at the first TAB, blank or
// ':' (an opening '[' without its ']' stays in the host), and keeps every
// other byte, control bytes included, for the caller to refuse. The TABs,
// blanks and ':' after the host are skipped; the rest, as it stands, is the
// port text.
void SplitHostPort(std::string_view text, std::string& host, std::string& port);

// A byte below 32 or 127 (DEL).
bool HasControlByte(std::string_view text);

// Decimal digits with an optional sign, fitting a signed 32-bit integer.
bool ParseInteger(std::string_view text, int& value);

enum class PortText {
    kNone,     // empty: no port named
    kPort,     // a port from 1 to 65535
    kRefused,  // anything else; `refusal` says why in one sentence
};
// The port a login's port text names: an optional '+' or '-' and decimal
// ASCII digits with a value from 1 to 65535. Any other text, however close
// ("563x", "0x233", "563 x", other scripts' digits), and a number out of
// that range are refused.
PortText ReadPort(std::string_view text, int& port, std::string& refusal);

}  // namespace login_text
