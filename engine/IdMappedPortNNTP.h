// The NNTP login front end: a relay whose upstream server is named by each
// newsreader in its login, AUTHINFO USER user<separator>host[:port].
// Before the login the front end answers MODE READER, QUIT and unknown
// commands itself; at the login it connects, replays MODE READER, passes
// the login on (or answers 281 itself for an empty user part) and hands the
// connection to the relay. A login that wants TLS never reaches the relay
// in clear, and a connection whose logins keep failing is let go.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/AccountCount.h"
#include "engine/IdMappedPortTCP.h"
#include "engine/StartTls.h"
#include "net/tls.h"

// Created as TIdServerInstance<TIdMappedNNTP>, which stops it before it is freed.
class TIdMappedNNTP : public TIdMappedTelnet {
public:
    explicit TIdMappedNNTP(void* owner = nullptr);

    std::string UserHostDelimiter = "#";
    TIdRFCReply ReplyUnknownCommand;

    // Bounds of the dialogue, in milliseconds. LoginTimeoutMs runs from the
    // start of the dialogue until a login has reached the upstream server;
    // when it passes, the newsreader is disconnected. ConnectTimeoutMs runs
    // from a login line until the upstream's greeting (and the reply to a
    // replayed MODE READER) has been read; when it passes, the newsreader
    // gets the connect-timeout error line and the dialogue goes on.
    int LoginTimeoutMs = 180000;
    int ConnectTimeoutMs = 30000;

    // Failed logins one connection may make: after the last of them the
    // newsreader gets FailedLoginsReply and the connection is closed, so
    // that one connection cannot probe host after host and port after port.
    // A login fails when it named a server (a host and a valid port) that it
    // did not reach: refused by the target rules, not found, not connected,
    // no TLS, no greeting in time. Lines that name no server do not count.
    // 0 or less: no limit.
    int MaxFailedLogins = 5;
    TIdRFCReply FailedLoginsReply;

    // Before the login, answer as a news server that requires
    // authentication (engine/StandardReplies.h) instead of with the short
    // dialogue of USER and QUIT.
    bool StandardReplies = false;

    // TLS to the news server. A login to one of TlsPorts starts TLS right
    // after the connect; on any other port UpstreamStartTls decides whether
    // the proxy asks for STARTTLS after the greeting: kPrefer when the
    // server offers it (a failed upgrade still fails the login), kRequire
    // always (a server without it gets no login). ConnectTimeoutMs bounds
    // the handshake and the STARTTLS exchange as well.
    using TStartTls = ::TStartTls;
    std::vector<int> TlsPorts{563};
    TStartTls UpstreamStartTls = TStartTls::kOff;
    tls::ClientSettings Tls;

    // Live sessions at once for one account, a user part at one news
    // server (0: no cap). A login over it gets the dialogue's error line
    // and nothing is connected. The count may be shared by several server
    // objects; set it while the server is inactive.
    int MaxConnectionsPerAccount = 0;
    std::shared_ptr<TAccountCount> Accounts = std::make_shared<TAccountCount>();
    // TLS from newsreaders. A connection from a TLS listener
    // (TIdSocketHandle::Tls) starts with the handshake, before the
    // greeting; ClientStartTls decides whether the dialogue offers STARTTLS
    // on the others, and with kRequire no login is taken in clear. Both
    // present the credentials set here, which may be replaced while the
    // server runs: a connection takes those of its handshake's moment.
    // LoginTimeoutMs bounds the handshake too.
    using TClientStartTls = ::TClientStartTls;
    TClientStartTls ClientStartTls = TClientStartTls::kOff;
    void SetServerCredentials(std::shared_ptr<tls::ServerCredentials> credentials);
    std::shared_ptr<tls::ServerCredentials> ServerCredentials() const;

protected:
    ~TIdMappedNNTP() override = default;
    // The handshake of a TLS listener's connection, then the greeting.
    void Start(TIdMappedPortThread& thread) override;

private:
    mutable std::mutex credentialsLock_;
    std::shared_ptr<tls::ServerCredentials> credentials_;
};

class TIdMappedNNTPThread : public TIdPeerThreadOf<TIdMappedNNTP, TIdMappedTelnetThread> {
public:
    using TIdPeerThreadOf::TIdPeerThreadOf;
    void OpenUpstream() override;

    // The login deadline starts with the connection: a TLS listener's
    // handshake is part of the time a newsreader has to log in.
    void StartLoginClock(const TIdMappedNNTP& server);
    // The server's side of a TLS handshake with the newsreader: true when
    // TLS is up; false when it failed, the connection closed and its end
    // recorded ("error: TLS handshake failed: ...").
    bool AcceptTls(TIdMappedNNTP& server);

private:
    using Clock = TIdTCPConnection::Clock;

    // A STARTTLS in either dialogue: the reply, and the handshake when the
    // operator allows it. True when the dialogue starts afresh under TLS;
    // false when it goes on unchanged (STARTTLS not offered, or TLS already
    // up); a failed handshake leaves the connection closed.
    bool StartTlsCommand(TIdMappedNNTP* server);
    // With ClientStartTls kRequire, a login before TLS is refused with 483.
    bool LoginNeedsTls(const TIdMappedNNTP* server) const;
    Clock::time_point loginDeadline_{};
    bool loginClockStarted_ = false;

    // The dialogue in its two forms; each returns when the upstream is
    // connected or the newsreader is to be disconnected.
    void ShortDialogue(TIdMappedNNTP* server, Clock::time_point loginDeadline);
    void StandardDialogue(TIdMappedNNTP* server, Clock::time_point loginDeadline);
    // The head of a round of either dialogue: one connect attempt is used
    // up, and the next line from the newsreader is read, trimmed, into
    // `line`, every copy of it on the way wiped. Past the login deadline
    // it throws EIdReadTimeout, however steadily lines arrive.
    void NextDialogueLine(std::string& line, Clock::time_point loginDeadline);
    // Whether a dialogue ends after this round: it finished, the upstream
    // is connected, or no connect attempt is left.
    bool DialogueEnds(bool finished) const;
    // The standard form's login: true when it reached the upstream or the
    // connection was closed; a failure is answered with a 481 line and
    // leaves the upstream closed.
    bool StandardLogin(TIdMappedNNTP* server, const std::string& line, const std::string& modeReader,
                       Clock::time_point loginDeadline);

    // Logs in with the remainder of an AUTHINFO line that begins with USER.
    void Login(TIdMappedNNTP* server, const std::string& remainder, std::string& userPart,
               const std::string& modeReader, TIdRFCReply& reply, Clock::time_point loginDeadline);
    // Connects, reads the greeting, replays MODE READER and passes the login
    // on, all before `deadline`. With `checkGreeting`, a greeting other than
    // 200 or 201 fails the login.
    void ReachUpstream(const std::string& userPart, const std::string& modeReader, Clock::time_point deadline,
                       bool checkGreeting);
    // After a clear greeting: asks for the capabilities and upgrades with
    // STARTTLS as UpstreamStartTls says.
    void NegotiateStartTls(TIdMappedNNTP* server);

    // After a failed login: counts it when it named a server; true when it
    // was the last one allowed, the newsreader told and its connection closed.
    bool CountFailedLogin(TIdMappedNNTP* server);
    // The login under way named a server: its failure counts.
    bool serverNamed_ = false;
    int failedLogins_ = 0;

    // The upstream a login named, as host:port once the login text was
    // understood, else the text itself; for the standard form's 481 line.
    std::string loginTarget_;

    // The session's place in the server's count of accounts, from the
    // login until the login fails or the session ends.
    TAccountPlace account_;
};
