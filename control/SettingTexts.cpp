// The parsers of the settings' texts and their messages.
#include "control/SettingTexts.h"

#include "base/AsciiText.h"
#include "base/Integers.h"
#include "base/OneLine.h"
#include "base/PortRange.h"
#include "net/AddressLiteral.h"
#include "net/IdException.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text as it may appear in a message: printable ASCII, at most 40 bytes.
std::string Printable(const std::string& text) { return one_line::Excerpt(text, 40, true); }

[[noreturn]] void Refuse(const std::string& name, const std::string& text, const std::string& rule) {
    throw EIdException("Invalid " + name + " \"" + Printable(text) + "\": " + rule);
}

// Decimal digits only (no sign), within `low`..`high`; empty otherwise.
std::optional<std::int32_t> Number(const std::string& text, std::int32_t low, std::int32_t high) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::optional<std::int32_t> value = ParseInt32(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

// A list entry refused for its address's leading zero says so.
[[noreturn]] void RefuseEntry(const std::string& name, const std::string& entry, const std::string& forms) {
    const std::string_view address = std::string_view(entry).substr(0, entry.find_first_of("/:"));
    throw EIdException("Invalid " + name + " entry \"" + Printable(entry) +
                       "\": " + (IsAmbiguousDottedQuad(address) ? AmbiguousAddressRule() : forms));
}

}  // namespace

std::string TrimBlanks(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

int ParseSeconds(const std::string& name, const std::string& text, int maxSeconds) {
    const std::optional<std::int32_t> value = Number(TrimBlanks(text), 1, maxSeconds);
    if (!value)
        Refuse(name, text,
               "the value must be a whole number of seconds from 1 to " + std::to_string(maxSeconds));
    return *value;
}

int ParseDays(const std::string& name, const std::string& text, int maxDays) {
    const std::optional<std::int32_t> value = Number(TrimBlanks(text), 1, maxDays);
    if (!value)
        Refuse(name, text, "the value must be a whole number of days from 1 to " + std::to_string(maxDays));
    return *value;
}

bool ParseSwitch(const std::string& name, const std::string& text) {
    const std::string trimmed = TrimBlanks(text);
    if (trimmed != "0" && trimmed != "1") Refuse(name, text, "the value must be 0 or 1");
    return trimmed == "1";
}

int ParseCount(const std::string& name, const std::string& text, int maxCount) {
    const std::optional<std::int32_t> value = Number(TrimBlanks(text), 0, maxCount);
    if (!value)
        Refuse(name, text,
               "the value must be a whole number from 0 (no limit) to " + std::to_string(maxCount));
    return *value;
}

std::int32_t ParsePortNumber(const std::string& name, const std::string& text) {
    const std::optional<std::int32_t> value = Number(text, 0, INT32_MAX);
    if (!value)
        Refuse(name, text,
               "the value must be a port number from " + ConnectPortRange() + " in decimal digits");
    return *value;
}

std::string ParseSeparator(const std::string& name, const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f)
            Refuse(name, text, "the value must be characters without blanks or controls");
    }
    return text;
}

std::string ParseListenAddress(const std::string& name, const std::string& text) {
    std::string address = TrimBlanks(text);
    if (address.empty()) return address;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (IsAmbiguousDottedQuad(address)) Refuse(name, text, AmbiguousAddressRule());
    sock::Address parsed;
    if (!ParseAddressLiteral(address, parsed))
        Refuse(name, text, "the value must be an IPv4 or IPv6 address");
    return address;
}

namespace {

// The networks a newsreader of this gateway is normally on: loopback, the
// private IPv4 ranges, shared address space, link-local and the IPv6
// unique-local and link-local ranges. IPv4-mapped IPv6 addresses match as
// their IPv4 address.
const char* const kLocalNetworks[] = {
    "127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
    "169.254.0.0/16", "::1/128",    "fc00::/7",      "fe80::/10",
};

}  // namespace

std::vector<TIdAddressBlock> ParseClientAllowList(const std::string& name, const std::string& text) {
    const std::vector<std::string> entries = SplitListText(text);
    if (entries.empty()) {
        std::vector<TIdAddressBlock> local;
        for (const char* network : kLocalNetworks) {
            TIdAddressBlock block;
            ParseAddressBlock(network, block);
            local.push_back(block);
        }
        return local;
    }
    // "*" serves every client: the server's empty list.
    for (const std::string& entry : entries)
        if (entry == "*") return {};
    return ParseTrustedProxies(name, text);
}

std::vector<TIdAddressBlock> ParseTrustedProxies(const std::string& name, const std::string& text) {
    std::vector<TIdAddressBlock> blocks;
    std::string bad;
    if (!ParseAddressBlockList(text, blocks, bad))
        RefuseEntry(name, bad,
                    "each entry must be an IPv4 or IPv6 address or block, such as 192.0.2.7, 192.0.2.0/24 or "
                    "2001:db8::/32");
    return blocks;
}

std::vector<TTargetRule> ParseTargetAllowList(const std::string& name, const std::string& text) {
    std::vector<TTargetRule> rules;
    std::string bad;
    if (!ParseTargetRules(text, rules, bad))
        RefuseEntry(name, bad,
                    "each entry must be HOST-OR-CIDR[:PORT], such as news.example.com:119, 192.0.2.0/24, "
                    "[2001:db8::1]:119 or *:119");
    return rules;
}

std::vector<int> ParseTlsPorts(const std::string& name, const std::string& text) {
    const std::string trimmed = TrimBlanks(text);
    if (trimmed == "0") return {};
    std::vector<int> ports;
    std::size_t at = 0;
    while (at < trimmed.size()) {
        const std::size_t end = trimmed.find_first_of(", \t", at);
        const std::string entry = trimmed.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? trimmed.size() : end + 1;
        if (entry.empty()) continue;
        const std::optional<int> port = ParseConnectPortDigits(entry);
        if (!port)
            Refuse(name, text,
                   "the value must be port numbers from " + ConnectPortRange() +
                       " separated by commas, or 0 for none");
        ports.push_back(*port);
    }
    return ports;
}

TStartTls ParseStartTls(const std::string& name, const std::string& text) {
    const std::string word = TrimBlanks(text);
    if (ascii::EqualsIgnoringCase(word, "off")) return TStartTls::kOff;
    if (ascii::EqualsIgnoringCase(word, "prefer")) return TStartTls::kPrefer;
    if (ascii::EqualsIgnoringCase(word, "require")) return TStartTls::kRequire;
    Refuse(name, text, "the value must be off, prefer or require");
}

TClientStartTls ParseClientStartTls(const std::string& name, const std::string& text) {
    const std::string word = TrimBlanks(text);
    if (ascii::EqualsIgnoringCase(word, "off")) return TClientStartTls::kOff;
    if (ascii::EqualsIgnoringCase(word, "offer")) return TClientStartTls::kOffer;
    if (ascii::EqualsIgnoringCase(word, "require")) return TClientStartTls::kRequire;
    Refuse(name, text, "the value must be off, offer or require");
}

std::int32_t ParseTlsListenPort(const std::string& name, const std::string& text) {
    const std::optional<std::int32_t> value = Number(TrimBlanks(text), 0, kPortMax);
    if (!value) Refuse(name, text, "the value must be 0 (none) or a port from " + ConnectPortRange());
    return *value;
}
