// The proxy's settings as the controller holds them once their texts have
// been read and checked: one member per row of the table of settings
// (control/SettingsTable.h), which gives each its name, default, form and
// message. A default-constructed value holds every setting's default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/TargetRules.h"
#include "engine/StartTls.h"
#include "net/AddressBlock.h"

struct TTarnwickOptions {
    TTarnwickOptions();  // every setting at its default, as the table gives it

    std::int32_t ListenPort{};      // the port on which the proxy listens
    std::string UserHostSeparator;  // between user and host in a login
    // Seconds from a login line until the upstream server has greeted.
    std::int32_t ConnectTimeout{};
    // Seconds from a newsreader's connect until its login reached the
    // upstream server.
    std::int32_t LoginTimeout{};
    // Before the login, answer as a news server that requires authentication.
    bool StandardReplies{};
    // The address to listen on, without brackets; empty: every interface,
    // IPv6 and IPv4.
    std::string ListenAddress;
    // The client addresses and blocks served (the setting's default: the
    // local networks; an empty list: every client), and the targets allowed
    // (empty: all but the gateway).
    std::vector<TIdAddressBlock> ClientAllowList;
    std::vector<TTargetRule> TargetAllowList;
    // Connections at once, in total and from one client address (0: no limit).
    std::int32_t MaxConnections{};
    std::int32_t MaxConnectionsPerClient{};
    // Load balancers whose connections begin with a PROXY header naming
    // the client (empty: none), and live sessions at once for one account
    // at one news server (0: no cap).
    std::vector<TIdAddressBlock> TrustedProxies;
    std::int32_t MaxConnectionsPerAccount{};
    // One line per session in the connection log, and how many days the
    // daily files of the Windows build are kept.
    bool ConnectionLog{};
    std::int32_t ConnectionLogDays{};
    // TLS to the news servers: the ports that start TLS at once, STARTTLS
    // on the others, the PEM file of further trusted CAs (empty: none),
    // whether certificates are checked.
    std::vector<int> TlsPorts;
    TStartTls UpstreamStartTls{};
    std::string TlsCaFile;
    bool TlsVerify{};
    // TLS from newsreaders: the port of the TLS listener (0: none),
    // STARTTLS in the dialogue, the certificate and key as PEM files
    // (POSIX), or a thumbprint in the machine's store or a PFX file with
    // its password (Windows).
    std::int32_t TlsListenPort{};
    TClientStartTls ClientStartTls{};
    std::string TlsCertificateFile;
    std::string TlsKeyFile;
    std::string TlsCertificate;
    std::string TlsCertificatePassword;
};
