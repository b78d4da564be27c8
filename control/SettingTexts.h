// The forms of the settings' texts: one parser per form, each refusing a
// text with the one message that names the setting ("Invalid <name>
// "<text>": ..."). The table of settings (control/SettingsTable.h) says
// which setting has which form and range; a blank text never reaches a
// parser there, since the table reads it as the setting's default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/TargetRules.h"
#include "engine/StartTls.h"
#include "net/AddressBlock.h"

// A number of seconds: decimal digits with a value from 1 to `maxSeconds`,
// blanks around them allowed. Anything else fails with "Invalid <name>
// "<text>": the value must be a whole number of seconds from 1 to <max>".
int ParseSeconds(const std::string& name, const std::string& text, int maxSeconds);

// A number of days, by the same rules ("...: the value must be a whole
// number of days from 1 to <max>").
int ParseDays(const std::string& name, const std::string& text, int maxDays);

// A switch: "0" off, "1" on, blanks around them allowed. Anything else
// fails with "Invalid <name> "<text>": the value must be 0 or 1".
bool ParseSwitch(const std::string& name, const std::string& text);

// A count: decimal digits with a value from 0 (no limit) to `maxCount`,
// blanks around them allowed. Anything else fails with "Invalid <name>
// "<text>": the value must be a whole number from 0 (no limit) to <max>".
int ParseCount(const std::string& name, const std::string& text, int maxCount);

// A port number in the store's strict form: decimal digits only (no sign,
// no blanks, no hexadecimal) with a value that fits 32 bits; whether it is
// a port at all is checked when the proxy starts. Anything else fails with
// "Invalid <name> "<text>": the value must be a port number from 1 to
// 65535 in decimal digits".
std::int32_t ParsePortNumber(const std::string& name, const std::string& text);

// What separates user and host in a login: any characters but blanks and
// controls (an empty text is taken too). Anything else fails with "Invalid
// <name> "<text>": the value must be characters without blanks or controls".
std::string ParseSeparator(const std::string& name, const std::string& text);

// The address to listen on: blanks only give an empty text, every
// interface; otherwise an IPv4 address or an IPv6 address (with or without
// brackets), returned without brackets. No name lookup. Anything else fails
// with "Invalid <name> "<text>": the value must be an IPv4 or IPv6
// address" (an IPv4 address with a leading zero in a part says so).
std::string ParseListenAddress(const std::string& name, const std::string& text);

// The client rules: addresses and CIDR blocks separated by commas or
// blanks. Empty (or blanks only): the local networks only (loopback,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 169.254.0.0/16,
// ::1, fc00::/7, fe80::/10), so that a gateway set up with the defaults is
// no relay for the whole Internet; an entry "*": every client (an empty
// list for the server). An entry that is none of these fails with
// "Invalid <name> entry "<entry>": ..." naming the forms.
std::vector<TIdAddressBlock> ParseClientAllowList(const std::string& name, const std::string& text);

// The load balancers trusted to name the client: addresses and CIDR blocks
// as in ParseClientAllowList, without its default and "*"; empty: none.
std::vector<TIdAddressBlock> ParseTrustedProxies(const std::string& name, const std::string& text);

// The target rules (control/TargetRules.h); empty: every target but the
// gateway itself. An entry that is none fails with "Invalid <name> entry
// "<entry>": ..." naming the form.
std::vector<TTargetRule> ParseTargetAllowList(const std::string& name, const std::string& text);

// The ports that start TLS at once: port numbers from 1 to 65535 separated
// by commas or blanks; "0" alone: none. Anything else fails with
// "Invalid <name> "<text>": ...".
std::vector<int> ParseTlsPorts(const std::string& name, const std::string& text);

// STARTTLS to the news server: "off", "prefer" or "require", letters in
// any case, blanks around them allowed. Anything else fails with
// "Invalid <name> "<text>": the value must be off, prefer or require".
TStartTls ParseStartTls(const std::string& name, const std::string& text);

// STARTTLS offered to newsreaders: "off", "offer" or "require", as above.
TClientStartTls ParseClientStartTls(const std::string& name, const std::string& text);
// The TLS listener's port: 0 (none) or a port from 1 to 65535.
std::int32_t ParseTlsListenPort(const std::string& name, const std::string& text);

// The largest count MaxConnections and MaxConnectionsPerClient take.
inline constexpr int kMaxConnectionCount = 1000000;
// The largest timeout a setting may give: one day.
inline constexpr int kMaxTimeoutSeconds = 86400;

// The text with the blanks (spaces, TABs, line ends) around it removed.
std::string TrimBlanks(const std::string& text);
