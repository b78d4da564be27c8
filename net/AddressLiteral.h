// Address literals: the texts that name an address without a lookup, read
// by the system's own parser (sock::ParseAddress, inet_pton), so that the
// proxy and the system agree on what a text means: an IPv4 address of four
// decimal parts, or an IPv6 address with an optional "%zone". Brackets
// belong to the forms around an address ("[2001:db8::1]:119"), never to the
// address itself, and are refused here.
//
// Four dotted parts of digits where a part has a leading zero
// ("010.99.2.5") are no literal and no name either: some systems read such
// a part as octal (8), others as decimal (10). They are refused wherever an
// address is read, with AmbiguousAddressRule() as the reason.
#pragma once

#include <string>
#include <string_view>

#include "net/sock.h"

// The address of a literal; false for any other text (names, brackets,
// NUL bytes, the ambiguous form).
bool ParseAddressLiteral(std::string_view text, sock::Address& address);

// Four dot-separated runs of decimal digits, one of them longer than one
// digit and starting with '0'.
bool IsAmbiguousDottedQuad(std::string_view text);

// Why such a text is refused, for messages: "no part of an IPv4 address
// may have a leading zero (...)".
const char* AmbiguousAddressRule();
