// Settings read straight from the settings key, beside the two named values
// of the settings store: each a registry text (REG_SZ) that may be missing
// or empty, which means its default. They are read wherever the store is
// restored (at start and on every apply), on Windows from the registry and
// on POSIX from its file-backed stand-in, by the same rules. The store does
// not write them back: what an operator has not set stays unset.
#pragma once

#include <string>
#include <vector>

#include "control/Registry.h"
#include "control/TargetRules.h"
#include "net/AddressBlock.h"

// The text of `name` in root\keyPath; empty when the key or the value is
// missing. A value of another type than text fails with
// "Invalid data type for '<name>'", and a store that cannot be read with
// the error that names its place, as a restore of the store does.
std::string ReadSettingText(reg::Root root, const std::string& keyPath, const std::string& name);

// A number of seconds from a setting's text: empty (or blanks only) gives
// `defaultSeconds`; otherwise decimal digits with a value from 1 to
// `maxSeconds`, blanks around them allowed. Anything else fails with
// "Invalid <name> "<text>": the value must be a whole number of seconds
// from 1 to <max>".
int ParseSeconds(const std::string& name, const std::string& text, int defaultSeconds, int maxSeconds);

// A number of days, by the same rules as ParseSeconds ("...: the value
// must be a whole number of days from 1 to <max>").
int ParseDays(const std::string& name, const std::string& text, int defaultDays, int maxDays);

// A switch from a setting's text: empty (or blanks only) gives
// `defaultValue`, "0" off, "1" on, blanks around them allowed. Anything else
// fails with "Invalid <name> "<text>": the value must be 0 or 1".
bool ParseSwitch(const std::string& name, const std::string& text, bool defaultValue);

// A count from a setting's text: empty (or blanks only) gives 0, which
// means no limit; otherwise decimal digits with a value from 0 to
// `maxCount`, blanks around them allowed. Anything else fails with
// "Invalid <name> "<text>": the value must be a whole number from 0 (no
// limit) to <max>".
int ParseCount(const std::string& name, const std::string& text, int maxCount);

// The address to listen on: empty (or blanks only) gives an empty text,
// every interface; otherwise an IPv4 address or an IPv6 address (with or
// without brackets), returned without brackets. No name lookup. Anything
// else fails with "Invalid <name> "<text>": the value must be an IPv4 or
// IPv6 address".
std::string ParseListenAddress(const std::string& name, const std::string& text);

// The client rules: addresses and CIDR blocks separated by commas or
// blanks. Empty (or blanks only): the local networks only (loopback,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 169.254.0.0/16,
// ::1, fc00::/7, fe80::/10), so that a gateway set up with the defaults is
// no relay for the whole Internet; an entry "*": every client (an empty
// list for the server). An entry that is none of these fails with
// "Invalid <name> entry "<entry>": ..." naming the forms.
std::vector<TIdAddressBlock> ParseClientAllowList(const std::string& name, const std::string& text);

// The target rules (control/TargetRules.h); empty: every target but the
// gateway itself. An entry that is none fails with "Invalid <name> entry
// "<entry>": ..." naming the form.
std::vector<TTargetRule> ParseTargetAllowList(const std::string& name, const std::string& text);

// The ports that start TLS at once: port numbers from 1 to 65535 separated
// by commas or blanks; empty (or blanks only) gives 563; "0" alone: none.
// Anything else fails with "Invalid <name> "<text>": ...".
std::vector<int> ParseTlsPorts(const std::string& name, const std::string& text);

// STARTTLS to the news server: "off" (also empty), "prefer" or "require",
// letters in any case; 0, 1 or 2 in that order. Anything else fails with
// "Invalid <name> "<text>": the value must be off, prefer or require".
int ParseStartTls(const std::string& name, const std::string& text);

// The largest count MaxConnections and MaxConnectionsPerClient take.
inline constexpr int kMaxConnectionCount = 1000000;
