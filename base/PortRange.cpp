// The digits form of a port, and the messages for ports outside their range.
#include "base/PortRange.h"

#include "base/AsciiText.h"
#include "base/Integers.h"

namespace {

std::string OutOfRange(long long port, int low) {
    return "Port " + std::to_string(port) + " is out of range (" + std::to_string(low) + " to " +
           std::to_string(kPortMax) + ")";
}

}  // namespace

std::string ConnectPortRange() { return std::to_string(kPortMin) + " to " + std::to_string(kPortMax); }

std::optional<int> ParseConnectPortDigits(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::optional<std::int32_t> value = ParseInt32(text);
    if (!value || !IsConnectPort(*value)) return std::nullopt;
    return *value;
}

std::string ConnectPortOutOfRange(long long port) { return OutOfRange(port, kPortMin); }

// Shares the wording of the connect message; only the lower bound differs, since 0 is valid for a
// listener.
std::string ListenPortOutOfRange(long long port) { return OutOfRange(port, 0); }

namespace {

// The most bytes of a refused text echoed in its message.
constexpr std::size_t kEchoLimit = 32;

}  // namespace

std::string ConnectPortTextOutOfRange(std::string_view decimal) {
    bool negative = false;
    if (!decimal.empty() && (decimal.front() == '+' || decimal.front() == '-')) {
        negative = decimal.front() == '-';
        decimal.remove_prefix(1);
    }
    while (decimal.size() > 1 && decimal.front() == '0') decimal.remove_prefix(1);
    if (decimal == "0") negative = false;
    std::string number = negative ? "-" : "";
    number.append(decimal.substr(0, kEchoLimit));
    if (decimal.size() > kEchoLimit) number.append("...");
    return "Port " + number + " is out of range (" + ConnectPortRange() + ")";
}

std::string PortNotValid(std::string_view text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < kEchoLimit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c < 127 && c != '"' && c != '\\') {
            shown.push_back(static_cast<char>(c));
        } else {
            shown.append("\\x");
            shown.push_back(ascii::HexDigit(c >> 4u));
            shown.push_back(ascii::HexDigit(c));
        }
    }
    if (text.size() > kEchoLimit) shown.append("...");
    return "Port \"" + shown + "\" is not a valid port number";
}
