// Parsing and checking the rules of the targets a login may reach.
#include "control/TargetRules.h"

#include "base/AsciiText.h"
#include "base/HostPort.h"
#include "base/PortRange.h"
#include "net/AddressLiteral.h"

namespace {

std::string WithoutFinalDot(const std::string& name) {
    return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

// A host name as a rule may give it: letters, digits, '-', '_' and '.'.
bool IsHostName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool ParsePort(const std::string& text, int& port) {
    if (text == "*") {
        port = 0;
        return true;
    }
    const std::optional<int> value = ParseConnectPortDigits(text);
    if (!value) return false;
    port = *value;
    return true;
}

bool ParseEntry(const std::string& entry, TTargetRule& rule) {
    std::string host = entry;
    std::string port;
    if (!entry.empty() && entry.front() == '[') {
        // [IPv6], [IPv6/bits] or [IPv6]/bits, then an optional :PORT.
        const std::size_t close = entry.find(']');
        if (close == std::string::npos) return false;
        std::string block = entry.substr(1, close - 1);
        std::string rest = entry.substr(close + 1);
        if (!rest.empty() && rest.front() == '/') {
            if (block.find('/') != std::string::npos) return false;
            const std::size_t colon = rest.find(':');
            block += rest.substr(0, colon);
            rest = colon == std::string::npos ? std::string() : rest.substr(colon);
        }
        if (!rest.empty()) {
            if (rest.front() != ':' || rest.size() == 1) return false;
            port = rest.substr(1);
        }
        if (block.find(':') == std::string::npos || !ParseAddressBlock(block, rule.block)) return false;
        rule.kind = TTargetRule::Kind::Block;
    } else {
        const std::size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            // An IPv6 address without brackets would be read as host and port.
            if (entry.find(':', colon + 1) != std::string::npos) return false;
            host = entry.substr(0, colon);
            port = entry.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host == "*") {
            rule.kind = TTargetRule::Kind::AnyHost;
        } else if (ParseAddressBlock(host, rule.block)) {
            rule.kind = TTargetRule::Kind::Block;
        } else if (IsHostName(host) && host.find('/') == std::string::npos && !IsAmbiguousDottedQuad(host)) {
            rule.kind = TTargetRule::Kind::Name;
            rule.name = WithoutFinalDot(host);
        } else {
            return false;
        }
    }
    rule.port = 0;
    return port.empty() || ParsePort(port, rule.port);
}

bool IsGatewayAddress(const sock::Address& address, const std::vector<sock::Address>& interfaces) {
    if (IsLoopbackOrUnspecified(address)) return true;
    for (const sock::Address& own : interfaces)
        if (TIdAddressBlock::Single(own).Contains(address)) return true;
    return false;
}

}  // namespace

bool ParseTargetRules(const std::string& text, std::vector<TTargetRule>& rules, std::string& bad) {
    std::vector<TTargetRule> parsed;
    for (const std::string& entry : SplitListText(text)) {
        TTargetRule rule;
        if (!ParseEntry(entry, rule)) {
            bad = entry;
            return false;
        }
        parsed.push_back(rule);
    }
    rules = std::move(parsed);
    return true;
}

std::string TargetText(const sock::Address& address, int port) {
    return HostPortText(sock::ToText(address), port);
}

std::string CheckTarget(const std::vector<TTargetRule>& rules, const std::string& host,
                        const sock::Address& address, int port, const std::vector<sock::Address>& interfaces,
                        bool interfacesKnown) {
    const bool gateway = !interfacesKnown || IsGatewayAddress(address, interfaces);
    const std::string name = WithoutFinalDot(host);
    for (const TTargetRule& rule : rules) {
        if (rule.port != 0 && rule.port != port) continue;
        switch (rule.kind) {
            case TTargetRule::Kind::AnyHost:
                if (!gateway) return std::string();
                break;
            case TTargetRule::Kind::Name:
                if (ascii::EqualsIgnoringCase(rule.name, name)) return std::string();
                break;
            case TTargetRule::Kind::Block:
                if (rule.block.Contains(address)) return std::string();
                break;
        }
    }
    if (rules.empty() && !gateway) return std::string();
    std::string reason = "Target " + TargetText(address, port) + " refused: ";
    if (!interfacesKnown && !IsLoopbackOrUnspecified(address))
        reason += "the gateway's own addresses could not be listed";
    else if (gateway)
        reason += "an address of this gateway";
    else
        reason += "not in TargetAllowList";
    return reason;
}
