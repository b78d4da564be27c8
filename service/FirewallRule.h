// An inbound Windows Firewall rule that lets other machines reach a program
// (Windows only), set through the firewall's COM interface.
#pragma once

#include <string>

// Adds (or replaces) the enabled inbound rule `name` allowing `program` on
// every profile. On failure gives false and the reason in `error`.
bool AddFirewallRule(const std::wstring& name, const std::wstring& program, std::string& error);

// Removes every rule called `name`; none being there is success. On failure
// gives false and the reason in `error`.
bool RemoveFirewallRule(const std::wstring& name, std::string& error);
