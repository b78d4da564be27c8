// Which upstream servers a login may reach. The controller builds these
// rules from the TargetAllowList setting and hands the check to the engine,
// which asks it about each resolved address just before connecting to it,
// so that no spelling of a host gets around a rule.
//
// An entry is HOST-OR-CIDR[:PORT]: a name ("news.example.com", matched
// against the name the login gives, letter case and a final dot aside), an
// address or block ("192.0.2.7", "198.51.100.0/24", "[2001:db8::]/32" with
// IPv6 in brackets, matched against every address the name resolves to), or
// "*" for any host; the port is a number or "*", and no port means every
// port. Four dotted numbers with a leading zero ("010.99.2.5") are neither
// address nor name: such an entry is refused.
//
// The gateway's own addresses (loopback ranges, unspecified addresses, the
// addresses of its interfaces, those its routing table delivers to itself)
// are reached only through an entry naming them by name, address or block:
// never by default and never through "*".
// Every other address is allowed when the list is empty.
#pragma once

#include <string>
#include <vector>

#include "net/AddressBlock.h"

struct TTargetRule {
    enum class Kind { AnyHost, Name, Block };
    Kind kind = Kind::AnyHost;
    std::string name;       // Kind::Name, without a final dot
    TIdAddressBlock block;  // Kind::Block
    int port = 0;           // 0: every port
};

// The rules of a TargetAllowList text, entries separated by commas or
// blanks. False at the first entry that is none, which is given in `bad`.
bool ParseTargetRules(const std::string& text, std::vector<TTargetRule>& rules, std::string& bad);

// The address as a target in error lines: "192.0.2.7:119", "[2001:db8::1]:119".
std::string TargetText(const sock::Address& address, int port);

// Whether a login naming `host` may connect to `address` port `port`: an
// empty text when it may, else the one-line reason. `interfaces` are the
// gateway's own addresses beyond loopback (its interfaces', and the address
// itself when the routing table delivers it to the gateway);
// `interfacesKnown` false means they could not be told, and then every
// address not allowed explicitly is refused.
std::string CheckTarget(const std::vector<TTargetRule>& rules, const std::string& host,
                        const sock::Address& address, int port, const std::vector<sock::Address>& interfaces,
                        bool interfacesKnown);
