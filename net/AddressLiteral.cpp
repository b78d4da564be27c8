// Reading address literals through the system's parser, and the one form
// refused because systems disagree on it.
#include "net/AddressLiteral.h"

bool IsAmbiguousDottedQuad(std::string_view text) {
    int parts = 0;
    bool leadingZero = false;
    std::size_t at = 0;
    for (;;) {
        const std::size_t dot = text.find('.', at);
        const std::string_view part =
            text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (part.size() > 1 && part.front() == '0') leadingZero = true;
        if (++parts > 4) return false;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return parts == 4 && leadingZero;
}

const char* AmbiguousAddressRule() {
    return "no part of an IPv4 address may have a leading zero (some systems read it as octal, others as "
           "decimal)";
}

bool ParseAddressLiteral(std::string_view text, sock::Address& address) {
    // The explicit length 3 makes the NUL part of the searched set; without it the set would end
    // at the brackets. Brackets must be stripped beforehand, as ParseAddressBlock does.
    if (text.empty() || text.find_first_of(std::string_view("[]\0", 3)) != std::string_view::npos)
        return false;
    if (IsAmbiguousDottedQuad(text)) return false;
    return sock::ParseAddress(std::string(text), address);
}
