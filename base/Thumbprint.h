// A certificate's SHA-1 thumbprint as an operator writes it: 40 hex digits,
// in either case, with blanks, tabs or colons between them, and perhaps the
// invisible left-to-right mark the certificate manager puts before a copied
// thumbprint. One rule for the setting that names the certificate and for
// the store lookup that finds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace thumbprint {

// The 40 hex digits of `text` as written (case kept), or an empty text when
// `text` is not a thumbprint.
std::string Digits(std::string_view text);

// The thumbprint's 20 bytes, or none when `text` is not a thumbprint.
std::vector<unsigned char> Bytes(std::string_view text);

}  // namespace thumbprint
