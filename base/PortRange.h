// The TCP port range and the one message for a port outside it.
//
// A connection goes to a port from 1 to 65535. A listener may also bind
// port 0, which asks the system to choose a free port (the chosen one is
// then read back from the socket).
#pragma once

#include <string>

inline constexpr int kPortMin = 1;
inline constexpr int kPortMax = 65535;

// A port a connection can go to: 1 to 65535.
constexpr bool IsConnectPort(long long port) { return port >= kPortMin && port <= kPortMax; }
// A port a listener can bind: 0 (chosen by the system) to 65535.
constexpr bool IsListenPort(long long port) { return port >= 0 && port <= kPortMax; }

// "Port N is out of range (1 to 65535)": a connection port outside its range.
std::string ConnectPortOutOfRange(long long port);
// "Port N is out of range (0 to 65535)": a listening port outside its range.
std::string ListenPortOutOfRange(long long port);
