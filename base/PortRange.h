// The TCP port range and the one message for a port outside it.
//
// A connection goes to a port from 1 to 65535. A listener may also bind
// port 0, which asks the system to choose a free port (the chosen one is
// then read back from the socket).
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr int kPortMin = 1;
inline constexpr int kPortMax = 65535;

// A port a connection can go to: 1 to 65535.
constexpr bool IsConnectPort(long long port) { return port >= kPortMin && port <= kPortMax; }
// A port a listener can bind: 0 (chosen by the system) to 65535.
constexpr bool IsListenPort(long long port) { return port >= 0 && port <= kPortMax; }

// "1 to 65535": the connection port range as messages name it.
std::string ConnectPortRange();

// The port of a text of decimal digits only (no sign, no blank, leading
// zeros allowed), as settings, rules and the port field write one; empty
// when the text is of another form or the number is no connection port.
std::optional<int> ParseConnectPortDigits(std::string_view text);

// "Port N is out of range (1 to 65535)": a connection port outside its range.
std::string ConnectPortOutOfRange(long long port);
// "Port N is out of range (0 to 65535)": a listening port outside its range.
std::string ListenPortOutOfRange(long long port);

// The same message for a connection port given as decimal text of any
// length (an optional sign, then digits): N is the number without its '+'
// and leading zeros, shortened with "..." when it is very long.
std::string ConnectPortTextOutOfRange(std::string_view decimal);
// "Port \"563x\" is not a valid port number": a port text that is no number.
// Bytes outside printable ASCII, '"' and '\\' are shown as \xHH and a
// long text is shortened with "...", so the sentence is one safe line.
std::string PortNotValid(std::string_view text);
