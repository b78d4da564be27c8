// The thumbprint form (see Thumbprint.h).
#include "base/Thumbprint.h"

#include <cstddef>

#include "base/AsciiText.h"

namespace thumbprint {
namespace {

constexpr std::size_t kDigits = 40;
constexpr std::string_view kLeftToRightMark = "\xE2\x80\x8E";

}  // namespace

std::string Digits(std::string_view text) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (text.substr(i, kLeftToRightMark.size()) == kLeftToRightMark) {
            i += kLeftToRightMark.size() - 1;
            continue;
        }
        if (c == ' ' || c == ':' || c == '\t') continue;
        if (ascii::HexDigitValue(c) < 0) return {};
        digits += c;
    }
    return digits.size() == kDigits ? digits : std::string();
}

std::vector<unsigned char> Bytes(std::string_view text) {
    const std::string digits = Digits(text);
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(ascii::HexDigitValue(digits[i]) * 16 +
                                                   ascii::HexDigitValue(digits[i + 1])));
    return bytes;
}

}  // namespace thumbprint
