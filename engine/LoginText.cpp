// Text rules of the login dialogue.
#include "engine/LoginText.h"

#include "base/AsciiText.h"
#include "base/Integers.h"
#include "base/PortRange.h"

namespace login_text {
namespace {

// The cast matters where char is signed: without it, bytes from 128 up would be negative, pass
// this test and be trimmed from the text.
bool IsControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string TrimLeft(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && IsControl(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0 && IsControl(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

// Text made up only of such bytes moves b up to e, so the second loop does not run and the result
// is empty.
std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsControl(s[b])) ++b;
    while (e > b && IsControl(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return ascii::StartsWithIgnoringCase(s, prefix);
}

std::size_t Find(std::string_view haystack, std::string_view needle) {
    return ascii::FindIgnoringCase(haystack, needle);
}

// Only a space counts, not a TAB, and just one is dropped: "USER  bob" with two spaces gives "
// bob".
std::string AfterFirstBlank(std::string_view s) {
    std::size_t blank = s.find(' ');
    return blank == std::string_view::npos ? std::string() : std::string(s.substr(blank + 1));
}

namespace {

bool IsSeparator(char c) { return c == '\t' || c == ' ' || c == ':'; }

}  // namespace

void SplitHostPort(std::string_view text, std::string& host, std::string& port) {
    host.clear();
    port.clear();
    if (text.empty()) return;
    std::size_t hostBegin = 0, hostEnd = 0, rest = 0;
    // A '[' without its ']' takes the plain branch below and stays at the front of the host, where
    // SplitHostAndPort looks for it to refuse the login.
    const std::size_t close = text.front() == '[' ? text.find(']') : std::string_view::npos;
    if (close != std::string_view::npos) {
        hostBegin = 1;
        hostEnd = close;
        rest = close + 1;
    } else {
        while (hostEnd < text.size() && !IsSeparator(text[hostEnd])) ++hostEnd;
        rest = hostEnd;
    }
    while (rest < text.size() && IsSeparator(text[rest])) ++rest;
    host = std::string(text.substr(hostBegin, hostEnd - hostBegin));
    // For "[2001:db8::1]:119" close is 12, rest moves from 13 to 14 and the port is "119". An
    // unbracketed "::1" gives an empty host and port "1".
    port = std::string(text.substr(rest));
}

bool HasControlByte(std::string_view text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) return true;
    }
    return false;
}

// Writes port only for kPort and refusal only for kRefused.
PortText ReadPort(std::string_view text, int& port, std::string& refusal) {
    if (text.empty()) return PortText::kNone;
    std::size_t i = (text.front() == '+' || text.front() == '-') ? 1 : 0;
    // A lone sign leaves no digits and is refused here; "-5" passes and fails the range test
    // instead.
    bool digits = i < text.size();
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') digits = false;
    if (!digits) {
        refusal = PortNotValid(text);
        return PortText::kRefused;
    }
    int value = 0;
    // The text is known to be digits by now, so failure means a number too large, such as
    // 99999999999.
    if (!ParseInteger(text, value)) {
        refusal = ConnectPortTextOutOfRange(text);
        return PortText::kRefused;
    }
    if (!IsConnectPort(value)) {
        refusal = ConnectPortOutOfRange(value);
        return PortText::kRefused;
    }
    port = value;
    return PortText::kPort;
}

bool ParseInteger(std::string_view text, int& value) {
    const std::optional<std::int32_t> parsed = ParseInt32(text);
    if (!parsed) return false;
    value = *parsed;
    return true;
}

}  // namespace login_text
