// Reading and checking the settings kept beside the store's named values.
#include "control/ExtraSettings.h"

#include <memory>

#include "base/Integers.h"
#include "base/OneLine.h"
#include "control/FormStorage.h"
#include "net/HostLookup.h"

std::string ReadSettingText(reg::Root root, const std::string& keyPath, const std::string& name) {
    std::unique_ptr<reg::Key> key = OpenStoredKey(root, keyPath);
    return ReadStoredText(key.get(), name).value_or(std::string());
}

namespace {

std::string TrimBlanks(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t begin = 0;
    // For a text of blanks only, begin reaches end in the first loop, the second does not run, and
    // the result is empty.
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The text as it may appear in a message: printable ASCII, at most 40 bytes.
std::string Printable(const std::string& text) { return one_line::Excerpt(text, 40, true); }

}  // namespace

int ParseSeconds(const std::string& name, const std::string& text, int defaultSeconds, int maxSeconds) {
    const std::string trimmed = TrimBlanks(text);
    if (trimmed.empty()) return defaultSeconds;
    // Checked before parsing so that a sign is refused whatever ParseInt32 accepts: "+5" fails
    // here.
    const bool digitsOnly = trimmed.find_first_not_of("0123456789") == std::string::npos;
    const std::optional<std::int32_t> value = digitsOnly ? ParseInt32(trimmed) : std::nullopt;
    if (!value || *value < 1 || *value > maxSeconds) {
        // Quotes the text untrimmed, so a stray tab shows up as "?".
        throw EIdException("Invalid " + name + " \"" + Printable(text) +
                           "\": the value must be a whole number of seconds from 1 to " +
                           std::to_string(maxSeconds));
    }
    return *value;
}

int ParseDays(const std::string& name, const std::string& text, int defaultDays, int maxDays) {
    const std::string trimmed = TrimBlanks(text);
    if (trimmed.empty()) return defaultDays;
    const bool digitsOnly = trimmed.find_first_not_of("0123456789") == std::string::npos;
    const std::optional<std::int32_t> value = digitsOnly ? ParseInt32(trimmed) : std::nullopt;
    if (!value || *value < 1 || *value > maxDays) {
        throw EIdException("Invalid " + name + " \"" + Printable(text) +
                           "\": the value must be a whole number of days from 1 to " +
                           std::to_string(maxDays));
    }
    return *value;
}

bool ParseSwitch(const std::string& name, const std::string& text, bool defaultValue) {
    const std::string trimmed = TrimBlanks(text);
    if (trimmed.empty()) return defaultValue;
    if (trimmed == "0" || trimmed == "1") return trimmed == "1";
    throw EIdException("Invalid " + name + " \"" + Printable(text) + "\": the value must be 0 or 1");
}

int ParseCount(const std::string& name, const std::string& text, int maxCount) {
    const std::string trimmed = TrimBlanks(text);
    if (trimmed.empty()) return 0;
    const bool digitsOnly = trimmed.find_first_not_of("0123456789") == std::string::npos;
    const std::optional<std::int32_t> value = digitsOnly ? ParseInt32(trimmed) : std::nullopt;
    if (!value || *value > maxCount) {
        throw EIdException("Invalid " + name + " \"" + Printable(text) +
                           "\": the value must be a whole number from 0 (no limit) to " +
                           std::to_string(maxCount));
    }
    return *value;
}

std::string ParseListenAddress(const std::string& name, const std::string& text) {
    std::string address = TrimBlanks(text);
    if (address.empty()) return address;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    std::uint32_t v4 = 0;
    sock::Address v6;
    const bool literal = ParseDottedQuad(address, v4) ||
                         (address.find(':') != std::string::npos &&
                          address.find_first_of("[]") == std::string::npos && sock::ParseIPv6(address, v6));
    if (!literal)
        throw EIdException("Invalid " + name + " \"" + Printable(text) +
                           "\": the value must be an IPv4 or IPv6 address");
    return address;
}

namespace {

// The networks a newsreader of this gateway is normally on: loopback, the
// private IPv4 ranges, shared address space, link-local and the IPv6
// unique-local and link-local ranges. IPv4-mapped IPv6 addresses match as
// their IPv4 address.
const char* const kLocalNetworks[] = {
    "127.0.0.0/8",   "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
    "169.254.0.0/16", "::1/128",       "fc00::/7",      "fe80::/10",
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
    std::vector<TIdAddressBlock> blocks;
    std::string bad;
    if (!ParseAddressBlockList(text, blocks, bad))
        throw EIdException("Invalid " + name + " entry \"" + Printable(bad) +
                           "\": each entry must be an IPv4 or IPv6 address or block, such as "
                           "192.0.2.7, 192.0.2.0/24 or 2001:db8::/32");
    return blocks;
}

std::vector<TTargetRule> ParseTargetAllowList(const std::string& name, const std::string& text) {
    std::vector<TTargetRule> rules;
    std::string bad;
    if (!ParseTargetRules(text, rules, bad))
        throw EIdException("Invalid " + name + " entry \"" + Printable(bad) +
                           "\": each entry must be HOST-OR-CIDR[:PORT], such as news.example.com:119, "
                           "192.0.2.0/24, [2001:db8::1]:119 or *:119");
    return rules;
}

std::vector<int> ParseTlsPorts(const std::string& name, const std::string& text) {
    const std::string trimmed = TrimBlanks(text);
    if (trimmed.empty()) return {563};
    if (trimmed == "0") return {};
    std::vector<int> ports;
    std::size_t at = 0;
    while (at < trimmed.size()) {
        const std::size_t end = trimmed.find_first_of(", \t", at);
        const std::string entry = trimmed.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? trimmed.size() : end + 1;
        if (entry.empty()) continue;
        const bool digitsOnly = entry.find_first_not_of("0123456789") == std::string::npos;
        const std::optional<std::int32_t> value = digitsOnly ? ParseInt32(entry) : std::nullopt;
        if (!value || *value < 1 || *value > 65535)
            throw EIdException("Invalid " + name + " \"" + Printable(text) +
                               "\": the value must be port numbers from 1 to 65535 separated by "
                               "commas, or 0 for none");
        ports.push_back(*value);
    }
    return ports;
}

int ParseStartTls(const std::string& name, const std::string& text) {
    std::string word = TrimBlanks(text);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word.empty() || word == "off") return 0;
    if (word == "prefer") return 1;
    if (word == "require") return 2;
    throw EIdException("Invalid " + name + " \"" + Printable(text) +
                       "\": the value must be off, prefer or require");
}
