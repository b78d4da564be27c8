// What a connection log keeps of one client session: who connected, which
// server the login named, how much was relayed and how the session ended.
// The server fills it as the session goes and hands it, once the session
// has ended (or the client was turned away), to a sink set by its owner;
// where the record goes and how it is written is the owner's business.
// It never holds a password or relayed bytes: only counts of the latter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The words a session's ending is recorded with; the connection log shows
// them as they are, so they are part of its format.
namespace session_end {
inline constexpr const char kQuit[] = "QUIT";  // the newsreader said QUIT before its login
inline constexpr const char kClosedByClient[] = "closed by client";
inline constexpr const char kClosedByServer[] = "closed by server";
inline constexpr const char kClosed[] = "closed";            // ended without a cause recorded
inline constexpr const char kTimeout[] = "timeout";          // no login within LoginTimeout
inline constexpr const char kStopped[] = "stopped";          // the server was deactivated
inline constexpr const char kRefusedPrefix[] = "refused: ";  // and why: the client was turned away
inline constexpr const char kErrorPrefix[] = "error: ";      // and the failure's text
// New settings applied while it ran refuse it (its client or its server).
inline constexpr const char kRefusedAfterApply[] = "refused after apply";
}  // namespace session_end

struct TIdSessionRecord {
    std::chrono::system_clock::time_point Started{};  // when the client was accepted
    std::chrono::steady_clock::time_point StartedSteady{};
    std::chrono::steady_clock::duration Duration{};  // set as the record is handed over

    std::string ClientAddress;  // numeric; empty when unknown
    int ClientPort = 0;
    bool LoggedIn = false;   // a login line named a server
    std::string User;        // the user part of the last login (never the password)
    std::string TargetHost;  // as the login named it
    int TargetPort = 0;
    std::string TargetAddress;  // the address connected to; empty when none was
    // The TLS version and cipher of each leg ("TLSv1.3",
    // "TLS_AES_256_GCM_SHA384"); empty while the leg is in clear.
    std::string ClientTlsVersion, ClientTlsCipher;
    std::string ServerTlsVersion, ServerTlsCipher;

    // Bytes relayed after the login: from the client to the server, and back.
    std::uint64_t BytesFromClient = 0;
    std::uint64_t BytesToClient = 0;

    // How it ended: one of the words below, "refused: <reason>" or
    // "error: <text>". The first cause recorded wins; empty until one is
    // known.
    std::string Ending;
    // The reason the last login did not reach its server (a refused target,
    // a failed connect), when the session never reached one.
    std::string LoginFailure;

    // Records the ending unless one is already known.
    void EndWith(std::string ending) {
        if (Ending.empty()) Ending = std::move(ending);
    }
};

// Receives each record on the thread that ended the session (the
// connection's thread, or the listener's for a refused client). It must not
// throw and should not block for long.
using TIdSessionSink = std::function<void(const TIdSessionRecord&)>;
