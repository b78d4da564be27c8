// The login dialogue of the NNTP front end.
#include "engine/IdMappedPortNNTP.h"

#include <algorithm>
#include <chrono>

#include "base/HostPort.h"
#include "base/OneLine.h"
#include "base/Wipe.h"
#include "engine/LoginText.h"
#include "engine/StandardReplies.h"

using login_text::StartsWith;

namespace {

// A reply line as it may appear in an error line: printable ASCII, at most
// 80 bytes.
std::string Shown(const std::string& line) { return one_line::Excerpt(line, 80, false); }

}  // namespace

TIdMappedNNTP::TIdMappedNNTP(void* owner) : TIdMappedTelnet(owner) {
    DefaultPort = 119;
    MappedPort = 119;
    Greeting = TIdRFCReply(200, {std::string("+OK ") + "Tarnwick ready"});
    ReplyUnknownCommand = TIdRFCReply(0, {std::string("-ERR ") + "command must be either USER or QUIT"});
    ThreadFailureReply = TIdRFCReply(400, {"Tarnwick: too many connections, try again later"});
    // Clients turned away before their connection starts (see TIdTCPServer).
    MaxConnectionReply = ThreadFailureReply;
    MaxConnectionsPerClientReply =
        TIdRFCReply(400, {"Tarnwick: too many connections from your address, try again later"});
    ClientRefusedReply = TIdRFCReply(502, {"Access denied"});
    FailedLoginsReply = TIdRFCReply(400, {"Tarnwick: too many failed logins"});
    ThreadClass = &MakePeerThread<TIdMappedNNTPThread>;
}

void TIdMappedNNTP::SetServerCredentials(std::shared_ptr<tls::ServerCredentials> credentials) {
    std::lock_guard<std::mutex> hold(credentialsLock_);
    credentials_ = std::move(credentials);
}

std::shared_ptr<tls::ServerCredentials> TIdMappedNNTP::ServerCredentials() const {
    std::lock_guard<std::mutex> hold(credentialsLock_);
    return credentials_;
}

void TIdMappedNNTP::Start(TIdMappedPortThread& thread) {
    auto& nntp = CheckedCast<TIdMappedNNTPThread>(&thread);
    nntp.StartLoginClock(*this);
    if (thread.Connection->FromTlsListener() && !nntp.AcceptTls(*this)) return;
    TIdMappedPortTCP::Start(thread);
}

void TIdMappedNNTPThread::StartLoginClock(const TIdMappedNNTP& server) {
    loginDeadline_ = Clock::now() + std::chrono::milliseconds(std::max(1, server.LoginTimeoutMs));
    loginClockStarted_ = true;
    Connection->SetDeadline(loginDeadline_);
}

bool TIdMappedNNTPThread::AcceptTls(TIdMappedNNTP& server) {
    std::string failure;
    try {
        Connection->AcceptTls(server.ServerCredentials());
        std::string version = Connection->TlsVersion();
        std::string cipher = Connection->TlsCipher();
        Session.Change([&] {
            Session.ClientTlsVersion = std::move(version);
            Session.ClientTlsCipher = std::move(cipher);
        });
        return true;
    } catch (const EIdTlsError& e) {
        failure = FailureMessage(e);
    } catch (const EIdReadTimeout&) {
        failure = "TLS handshake failed: no handshake within LoginTimeout";
    } catch (const EIdSocketError& e) {
        // A stop's interruption ends the session as the stop says.
        if (StopRequest.requested.load(std::memory_order_acquire)) throw;
        // A newsreader that resets mid-handshake failed it like any other.
        failure = std::string("TLS handshake failed: ") + SocketErrorText(e.LastError());
    }
    Session.EndWith(session_end::kErrorPrefix + one_line::CrLfAsBlank(failure));
    Connection->Disconnect();
    return false;
}

bool TIdMappedNNTPThread::LoginNeedsTls(const TIdMappedNNTP* server) const {
    return server->ClientStartTls == TIdMappedNNTP::TClientStartTls::kRequire && !Connection->IsTls();
}

bool TIdMappedNNTPThread::StartTlsCommand(TIdMappedNNTP* server) {
    namespace sr = standard_replies;
    // Under TLS already (the TLS listener's connections too) the answer is
    // 502 whatever the setting: 580 would tell of a failure to start it.
    if (Connection->IsTls()) {
        Connection->WriteLine(sr::kTlsActive);
        return false;
    }
    if (server->ClientStartTls == TIdMappedNNTP::TClientStartTls::kOff) {
        // The short dialogue never calls with off: STARTTLS is then an unknown command there.
        Connection->WriteLine(sr::kNoTls);
        return false;
    }
    Connection->WriteLine(sr::kStartTlsGo);
    AcceptTls(*server);
    return true;
}

void TIdMappedNNTPThread::OpenUpstream() {
    TIdMappedNNTP* server = Server();
    CreateUpstream(*server);
    if (!loginClockStarted_) StartLoginClock(*server);
    const Clock::time_point loginDeadline = loginDeadline_;

    AttemptsLeft = server->AllowedConnectAttempts();
    server->NotifyConnect(this);

    if (server->StandardReplies)
        StandardDialogue(server, loginDeadline);
    else
        ShortDialogue(server, loginDeadline);
    Wipe(RelayText);

    if (Upstream->Connected()) {
        // From here the session runs as long as both sides want it to.
        Connection->ClearDeadline();
        Upstream->ClearDeadline();
        server->NotifyOutboundConnect(this, nullptr);
        return;
    }
    Connection->Disconnect();
}

void TIdMappedNNTPThread::ShortDialogue(TIdMappedNNTP* server, Clock::time_point loginDeadline) {
    TIdRFCReply reply;
    // The dialogue's own copies of what the newsreader sent (a login, or a
    // password sent too early) are wiped when the dialogue ends.
    WipedString modeReader;  // the latest MODE READER line, replayed at login
    WipedString userPart;    // of the most recent login line
    WipedString line;

    for (;;) {
        bool finished = false;
        try {
            NextDialogueLine(*line, loginDeadline);
            if (StartsWith(*line, "MODE READER")) {
                Wipe(*modeReader);
                *modeReader = *line;
                reply.SetReply(200, "OK");
                Connection->WriteReply(reply);
            } else if (StartsWith(*line, "QUIT")) {
                Connection->WriteLine(std::string("+OK ") + "Tarnwick signing off");
                Session.EndWith(session_end::kQuit);
                Connection->Disconnect();
                finished = true;
            } else if (server->ClientStartTls != TIdMappedNNTP::TClientStartTls::kOff &&
                       standard_replies::Classify(*line) == standard_replies::Command::StartTls) {
                if (StartTlsCommand(server)) {
                    // Afresh under TLS: nothing said in clear is kept.
                    Wipe(*modeReader);
                    Wipe(*userPart);
                    modeReader->clear();
                    userPart->clear();
                    finished = !Connection->Connected();
                }
            } else if (StartsWith(*line, "AUTHINFO")) {
                WipedString remainder(login_text::AfterFirstBlank(*line));
                if (LoginNeedsTls(server)) {
                    Connection->WriteLine(standard_replies::kEncryptionRequired);
                } else if (StartsWith(*remainder, "USER")) {
                    Login(server, *remainder, *userPart, *modeReader, reply, loginDeadline);
                    finished = true;
                }
                // Any other AUTHINFO form gets no answer before the login.
            } else if (userPart->empty()) {
                Connection->WriteReply(server->ReplyUnknownCommand);
            }
        } catch (const EIdReadTimeout&) {
            // The newsreader had its time to log in: it is let go without
            // a word, as a news server drops an idle client.
            Session.EndWith(session_end::kTimeout);
            Connection->Disconnect();
            finished = true;
        } catch (const std::exception& e) {
            RelayText = "-ERR " + KindAndMessage(e);
            server->NotifyOutboundConnect(this, &e);
            // When this write fails too, that failure ends the connection.
            Connection->WriteLine(RelayText);
            finished = CountFailedLogin(server);
        }
        if (DialogueEnds(finished)) break;
    }
}

void TIdMappedNNTPThread::NextDialogueLine(std::string& line, Clock::time_point loginDeadline) {
    if (AttemptsLeft > 0) --AttemptsLeft;
    if (Clock::now() >= loginDeadline) throw EIdReadTimeout(kMsgReadTimeout);
    // Any line may be a password: the copy the reader returns is wiped as
    // well as the trimmed one, and what `line` held before.
    Wipe(line);
    WipedString read(Connection->ReadLine());
    line = login_text::Trim(*read);
}

bool TIdMappedNNTPThread::DialogueEnds(bool finished) const {
    return finished || Upstream->Connected() || AttemptsLeft == 0;
}

void TIdMappedNNTPThread::StandardDialogue(TIdMappedNNTP* server, Clock::time_point loginDeadline) {
    namespace sr = standard_replies;
    WipedString modeReader;
    WipedString line;
    for (;;) {
        bool finished = false;
        try {
            bool tooLong = false;
            try {
                NextDialogueLine(*line, loginDeadline);
            } catch (const EIdReadLnMaxLineLengthExceeded&) {
                // The reader drops the rest of the line; the dialogue goes on.
                tooLong = true;
            }
            const sr::Command command = tooLong ? sr::Command::Other : sr::Classify(*line);
            const bool isAuthinfo =
                command == sr::Command::AuthinfoUser || command == sr::Command::AuthinfoPass ||
                command == sr::Command::AuthinfoSasl || command == sr::Command::AuthinfoOther;
            if (tooLong) {
                Connection->WriteLine(sr::kLineTooLong);
            } else if (command == sr::Command::StartTls) {
                if (StartTlsCommand(server)) {
                    // Afresh under TLS: a MODE READER sent in clear is forgotten.
                    Wipe(*modeReader);
                    modeReader->clear();
                    finished = !Connection->Connected();
                }
            } else if (isAuthinfo && LoginNeedsTls(server)) {
                Connection->WriteLine(sr::kEncryptionRequired);
            } else if (const char* fixed = sr::FixedReply(command)) {
                Connection->WriteLine(fixed);
            } else {
                switch (command) {
                    case sr::Command::Capabilities:
                        Connection->Write(sr::CapabilityList(
                            !modeReader->empty(), TARNWICK_VERSION,
                            server->ClientStartTls != TIdMappedNNTP::TClientStartTls::kOff &&
                                !Connection->IsTls(),
                            !LoginNeedsTls(server)));
                        break;
                    case sr::Command::ModeReader:
                        Wipe(*modeReader);
                        *modeReader = *line;
                        Connection->WriteLine(sr::kModeReader);
                        break;
                    case sr::Command::Quit:
                        Connection->WriteLine(sr::kClosing);
                        Session.EndWith(session_end::kQuit);
                        Connection->Disconnect();
                        finished = true;
                        break;
                    case sr::Command::AuthinfoUser:
                        finished = StandardLogin(server, *line, *modeReader, loginDeadline);
                        break;
                    default:
                        Connection->WriteLine(sr::AuthenticationRequired(server->UserHostDelimiter));
                        break;
                }
            }
        } catch (const EIdReadTimeout&) {
            Session.EndWith(session_end::kTimeout);
            Connection->Disconnect();
            finished = true;
        }
        // Any other failure is the newsreader's connection failing: it ends
        // the dialogue and the connection.
        if (DialogueEnds(finished)) break;
    }
}

bool TIdMappedNNTPThread::StandardLogin(TIdMappedNNTP* server, const std::string& line,
                                        const std::string& modeReader, Clock::time_point loginDeadline) {
    WipedString remainder(login_text::AfterFirstBlank(line));
    WipedString rest(login_text::AfterFirstBlank(*remainder));
    const std::size_t at = login_text::Find(*rest, server->UserHostDelimiter);
    if (at == std::string::npos ||
        login_text::Trim(rest->substr(at + server->UserHostDelimiter.size())).empty()) {
        Connection->WriteLine(standard_replies::NoServerNamed(server->UserHostDelimiter));
        return false;
    }
    TIdRFCReply reply;
    WipedString userPart;
    loginTarget_ = login_text::Trim(rest->substr(at + server->UserHostDelimiter.size()));
    try {
        Login(server, *remainder, *userPart, modeReader, reply, loginDeadline);
        return true;
    } catch (const EIdReadTimeout&) {
        throw;  // the newsreader's own time is up
    } catch (const std::exception& e) {
        server->NotifyOutboundConnect(this, &e);
        if (Upstream->Connected()) Upstream->Disconnect();
        Connection->WriteLine(standard_replies::LoginFailed(loginTarget_, e));
        return CountFailedLogin(server);
    }
}

bool TIdMappedNNTPThread::CountFailedLogin(TIdMappedNNTP* server) {
    if (!serverNamed_) return false;
    serverNamed_ = false;
    if (server->Sessions) server->Sessions->LoginFailed();
    if (server->MaxFailedLogins <= 0 || ++failedLogins_ < server->MaxFailedLogins) return false;
    Connection->WriteReply(server->FailedLoginsReply);
    Session.EndWith("refused: too many failed logins");
    Connection->Disconnect();
    return true;
}

void TIdMappedNNTPThread::Login(TIdMappedNNTP* server, const std::string& remainder, std::string& userPart,
                                const std::string& modeReader, TIdRFCReply& reply,
                                Clock::time_point loginDeadline) {
    // Drop the word USER (and whatever letters follow it) and its blank.
    WipedString rest(login_text::AfterFirstBlank(remainder));

    WipedString user(*rest);
    WipedString hostPort;
    const std::size_t at = login_text::Find(*rest, server->UserHostDelimiter);
    if (at != std::string::npos) {
        user->assign(*rest, 0, at);  // in place: the copy of the whole text is not freed unwiped
        *hostPort = rest->substr(at + server->UserHostDelimiter.size());
    }

    ConnectPending = true;
    serverNamed_ = false;
    RelayText = *user;  // a host/port handler may read and replace it
    SplitHostAndPort(server, this, login_text::TrimLeft(*hostPort));
    loginTarget_ = HostPortText(Upstream->Host, Upstream->Port);
    Wipe(userPart);
    userPart = RelayText;
    if (server->KeepsRecords()) {
        Session.Change([&] {
            Session.LoggedIn = true;
            Session.User = userPart;
            Session.TargetHost = Upstream->Host;
            Session.TargetPort = Upstream->Port;
            Session.TargetAddress.clear();
            Session.ServerTlsVersion.clear();
            Session.ServerTlsCipher.clear();
        });
    }

    if (Upstream->Host.empty()) throw EIdException("Host is empty");
    // Over the cap nothing is connected; no failed login either, as the
    // server named may well be right.
    if (!account_.Take(server->Accounts, TAccountCount::Of(userPart, Upstream->Host),
                       server->MaxConnectionsPerAccount))
        throw EIdException("MaxConnectionsPerAccount (" + std::to_string(server->MaxConnectionsPerAccount) +
                           ") reached: this account has as many sessions at " + Upstream->Host + " already");
    serverNamed_ = true;
    Session.SetState(TIdSessionState::kConnecting);
    const Clock::time_point connectDeadline = std::min(
        loginDeadline, Clock::now() + std::chrono::milliseconds(std::max(1, server->ConnectTimeoutMs)));
    try {
        ReachUpstream(userPart, modeReader, connectDeadline, server->StandardReplies);
    } catch (...) {
        account_.Release();
        throw;
    }
    if (userPart.empty()) {
        reply.SetReply(281, "Accepted");
        Connection->WriteReply(reply);
    }
}

namespace {

// Whether a server on a port outside TlsPorts begins with a TLS record (a
// handshake message or an alert, protocol version 3.x) instead of a
// greeting line: it expects TLS from the first byte. Told from the first
// two bytes, at once, rather than once no line has come in time.
bool GreetsWithTls(TIdTCPClient& upstream) {
    const std::string_view first = upstream.PeekInput(2);
    return first.size() == 2 && (first[0] == '\x16' || first[0] == '\x15') && first[1] == '\x03';
}

}  // namespace

void TIdMappedNNTPThread::ReachUpstream(const std::string& userPart, const std::string& modeReader,
                                        Clock::time_point deadline, bool checkGreeting) {
    // Set once the login is known to want TLS to the server.
    bool tlsWanted = false;
    try {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw EIdConnectTimeout(kMsgConnectTimeout);
        Upstream->Connect(static_cast<int>(left));
        Upstream->SetDeadline(deadline);
        TIdMappedNNTP* server = Server();
        const bool implicitTls = std::find(server->TlsPorts.begin(), server->TlsPorts.end(),
                                           Upstream->Port) != server->TlsPorts.end();
        tlsWanted = implicitTls || server->UpstreamStartTls != TIdMappedNNTP::TStartTls::kOff;
        if (implicitTls)
            Upstream->StartTls(server->Tls, Upstream->Host);
        else if (GreetsWithTls(*Upstream)) {
            Upstream->Disconnect();
            throw EIdTlsError(tls::Failure::kNone, Upstream->Host + " speaks TLS on port " +
                                                       std::to_string(Upstream->Port) +
                                                       ": add it to TlsPorts");
        }
        RelayText = Upstream->ReadLine();  // the server's greeting
        if (checkGreeting && !login_text::StartsWith(RelayText, "200") &&
            !login_text::StartsWith(RelayText, "201")) {
            const std::string shown = Shown(RelayText);
            Upstream->Disconnect();
            throw EIdException("the server greeted with \"" + shown + "\"");
        }
        if (!implicitTls && server->UpstreamStartTls != TIdMappedNNTP::TStartTls::kOff)
            NegotiateStartTls(server);
        if (!modeReader.empty()) {
            Upstream->WriteLine(modeReader);
            RelayText = Upstream->ReadLine();  // its reply, not looked at
        }
        if (!userPart.empty()) {
            // Built in one piece, so that no partial copy is freed unwiped.
            WipedString login;
            login->reserve(16 + userPart.size());
            login->append("AUTHINFO USER ").append(userPart).append("\r\n");
            Upstream->Write(*login);
        }
    } catch (const EIdReadTimeout&) {
        // A server that accepted the connection but stays silent counts as
        // one that could not be reached in time; the connection is dropped
        // so that the next attempt starts afresh.
        Upstream->Disconnect();
        throw EIdConnectTimeout(kMsgConnectTimeout);
    } catch (...) {
        // A login that wants TLS and fails before TLS is up (an over-long
        // or broken line from the server, a refused STARTTLS) never goes on
        // in clear: with the connection left open, the relay would carry
        // the rest of the server's answer to the newsreader and the
        // newsreader's next lines, its password among them, to the server.
        if (tlsWanted && !Upstream->IsTls()) Upstream->Disconnect();
        throw;
    }
}

namespace {

bool IsStartTlsCapability(const std::string& line) {
    const std::string word = line.substr(0, line.find_first_of(" \t"));
    return word.size() == 8 && login_text::StartsWith(word, "STARTTLS");
}

}  // namespace

void TIdMappedNNTPThread::NegotiateStartTls(TIdMappedNNTP* server) {
    const bool required = server->UpstreamStartTls == TIdMappedNNTP::TStartTls::kRequire;
    bool offered = false;
    // Only a server that greeted as ready is asked.
    if (login_text::StartsWith(RelayText, "20")) {
        Upstream->WriteLine("CAPABILITIES");
        RelayText = Upstream->ReadLine();
        if (login_text::StartsWith(RelayText, "101")) {
            for (;;) {
                RelayText = Upstream->ReadLine();
                if (RelayText == ".") break;
                if (IsStartTlsCapability(RelayText)) offered = true;
            }
        }
    }
    if (!offered) {
        if (!required) return;  // stays in clear, as the operator allowed
        Upstream->Disconnect();
        throw EIdTlsError(tls::Failure::kNone, Upstream->Host + " does not offer STARTTLS");
    }
    Upstream->WriteLine("STARTTLS");
    RelayText = Upstream->ReadLine();
    if (!login_text::StartsWith(RelayText, "382")) {
        // Offered but refused: no fallback to clear.
        // With prefer the operator may rather have this server in clear
        // (a server that offers STARTTLS it cannot do, such as one without
        // a certificate, answers 580): the line names both ways out.
        const std::string shown = Shown(RelayText);
        Upstream->Disconnect();
        throw EIdTlsError(tls::Failure::kNone,
                          Upstream->Host + " refused STARTTLS: \"" + shown + "\"" +
                              (required ? ""
                                        : ": fix the server's TLS, or set UpstreamStartTls to off to log in "
                                          "to it in clear"));
    }
    // Bytes already buffered after the 382 came in clear: StartTls refuses them.
    Upstream->StartTls(server->Tls, Upstream->Host);
}
