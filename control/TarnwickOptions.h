// The proxy's settings, kept in the registry of the local machine.
#pragma once

#include <cstdint>
#include <string>

struct TTarnwickOptions {
    std::int32_t ListenPort = 119;        // the port on which the proxy listens
    std::string UserHostSeparator = "#";  // between user and host in a login
    // Seconds from a login line until the upstream server has greeted.
    std::int32_t ConnectTimeout = 30;
    // Seconds from a newsreader's connect until its login reached the
    // upstream server (RFC 3977 asks for at least three minutes of patience).
    std::int32_t LoginTimeout = 180;
    // Before the login, answer as a news server that requires authentication.
    bool StandardReplies = false;
    // The address to listen on; empty: every interface, IPv6 and IPv4.
    std::string ListenAddress;
    // The client addresses and blocks served, as their setting gives them
    // (empty: the local networks; "*": every client); the targets allowed
    // (empty: all but the gateway).
    std::string ClientAllowList;
    std::string TargetAllowList;
    // Connections at once, in total and from one client address (0: no limit).
    std::int32_t MaxConnections = 0;
    std::int32_t MaxConnectionsPerClient = 0;
    // One line per session in the connection log, and how many days the
    // daily files of the Windows build are kept.
    bool ConnectionLog = true;
    std::int32_t ConnectionLogDays = 14;
    // TLS to the news servers, as their settings give them: the ports that
    // start TLS at once, STARTTLS on the others (off, prefer, require), the
    // PEM file of further trusted CAs, whether certificates are checked.
    std::string TlsPorts = "563";
    std::string UpstreamStartTls = "off";
    std::string TlsCaFile;
    bool TlsVerify = true;
};

// The largest timeout a setting may give: one day.
inline constexpr std::int32_t kMaxTimeoutSeconds = 86400;
