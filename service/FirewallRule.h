// An inbound Windows Firewall rule that lets other machines reach a program
// (Windows only), set through the firewall's COM interface.
//
// The service's rule is as narrow as the proxy allows: TCP to the one port
// it listens on, for its program only, on the Domain and Private profiles;
// the Public profile (networks Windows was told not to trust, such as a
// café's) only when the operator asks for it at installation.
#pragma once

#include <string>

// Firewall profiles, as the firewall numbers them (NET_FW_PROFILE2_*).
inline constexpr long kFirewallDomain = 0x1;
inline constexpr long kFirewallPrivate = 0x2;
inline constexpr long kFirewallPublic = 0x4;
inline constexpr long kFirewallEveryProfile = 0x7FFFFFFF;  // NET_FW_PROFILE2_ALL
// TCP, as the firewall numbers protocols (NET_FW_IP_PROTOCOL_TCP).
inline constexpr long kFirewallTcp = 6;

// An enabled inbound rule allowing a program.
struct TFirewallRule {
    std::wstring name;
    std::wstring description;
    std::wstring grouping;
    std::wstring program;
    long protocol = kFirewallTcp;
    std::wstring localPorts;  // "119"; empty: every port
    long profiles = kFirewallDomain | kFirewallPrivate;
};

// The rule of the program's service: `program` reached on TCP `port`, on
// the Domain and Private profiles, and on Public too when `publicProfile`.
TFirewallRule ServiceFirewallRule(const std::wstring& name, const std::wstring& program, int port,
                                  bool publicProfile);

// Adds the rule, replacing every rule of its name. On failure gives false
// and the reason in `error`.
bool AddFirewallRule(const TFirewallRule& rule, std::string& error);

// Removes every rule called `name`; none being there is success. On failure
// gives false and the reason in `error`.
bool RemoveFirewallRule(const std::wstring& name, std::string& error);

// Keeps an existing rule `name` in step with the proxy: its port becomes
// `port` (the one the proxy listens on now), and a rule for every profile
// (as earlier versions made it) is narrowed to Domain and Private. Without
// such a rule (removed by the operator, or a firewall that keeps none)
// there is nothing to do. On failure gives false and the reason in `error`.
bool UpdateFirewallRule(const std::wstring& name, int port, std::string& error);
