// The login dialogue of the NNTP front end.
#include "engine/IdMappedPortNNTP.h"

#include <algorithm>
#include <chrono>

#include "base/Wipe.h"
#include "engine/LoginText.h"

using login_text::StartsWith;
using Clock = TIdTCPConnection::Clock;

TIdMappedNNTP::TIdMappedNNTP(void* owner) : TIdMappedTelnet(owner) {
    DefaultPort = 119;
    MappedPort = 119;
    Greeting = TIdRFCReply(200, {std::string("+OK ") + "Tarnwick ready"});
    ReplyUnknownCommand = TIdRFCReply(0, {std::string("-ERR ") + "command must be either USER or QUIT"});
    ThreadClass = &MakePeerThread<TIdMappedNNTPThread>;
}

void TIdMappedNNTPThread::OpenUpstream() {
    TIdMappedNNTP* server = Server();
    CreateUpstream(*server);
    TIdRFCReply reply;
    // The dialogue's own copies of what the newsreader sent (a login, or a
    // password sent too early) are wiped when the dialogue ends.
    WipedString modeReader;  // the latest MODE READER line, replayed at login
    WipedString userPart;    // of the most recent login line
    WipedString line;

    const Clock::time_point loginDeadline =
        Clock::now() + std::chrono::milliseconds(std::max(1, server->LoginTimeoutMs));
    Connection->SetDeadline(loginDeadline);

    AttemptsLeft = server->AllowedConnectAttempts();
    server->NotifyConnect(this);

    for (;;) {
        if (AttemptsLeft > 0) --AttemptsLeft;
        bool finished = false;
        try {
            Wipe(*line);
            // Lines that keep arriving do not extend the time either.
            if (Clock::now() >= loginDeadline) throw EIdReadTimeout(kMsgReadTimeout);
            *line = login_text::Trim(Connection->ReadLine());
            if (StartsWith(*line, "MODE READER")) {
                *modeReader = *line;
                reply.SetReply(200, "OK");
                Connection->WriteReply(reply);
            } else if (StartsWith(*line, "QUIT")) {
                Connection->WriteLine(std::string("+OK ") + "Tarnwick signing off");
                Connection->Disconnect();
                finished = true;
            } else if (StartsWith(*line, "AUTHINFO")) {
                WipedString remainder(login_text::AfterFirstBlank(*line));
                if (StartsWith(*remainder, "USER")) {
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
            Connection->Disconnect();
            finished = true;
        } catch (const std::exception& e) {
            RelayText = "-ERR [" + FailureKind(e) + "] " + FailureMessage(e);
            server->NotifyOutboundConnect(this, &e);
            // When this write fails too, that failure ends the connection.
            Connection->WriteLine(RelayText);
        }
        if (finished || Upstream->Connected() || AttemptsLeft == 0) break;
    }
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

void TIdMappedNNTPThread::Login(TIdMappedNNTP* server, const std::string& remainder,
                                std::string& userPart, const std::string& modeReader,
                                TIdRFCReply& reply, Clock::time_point loginDeadline) {
    // Drop the word USER (and whatever letters follow it) and its blank.
    WipedString rest(login_text::AfterFirstBlank(remainder));

    WipedString user(*rest);
    WipedString hostPort;
    const std::size_t at = login_text::Find(*rest, server->UserHostDelimiter);
    if (at != std::string::npos) {
        *user = rest->substr(0, at);
        *hostPort = rest->substr(at + server->UserHostDelimiter.size());
    }

    RelayText = *user;  // a host/port handler may read and replace it
    SplitHostAndPort(server, this, login_text::TrimLeft(*hostPort));
    Wipe(userPart);
    userPart = RelayText;

    if (Upstream->Host.empty()) throw EIdException("Host is empty");
    const Clock::time_point connectDeadline =
        std::min(loginDeadline,
                 Clock::now() + std::chrono::milliseconds(std::max(1, server->ConnectTimeoutMs)));
    ReachUpstream(userPart, modeReader, connectDeadline);
    if (userPart.empty()) {
        reply.SetReply(281, "Accepted");
        Connection->WriteReply(reply);
    }
}

void TIdMappedNNTPThread::ReachUpstream(const std::string& userPart, const std::string& modeReader,
                                        Clock::time_point deadline) {
    try {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw EIdConnectTimeout(kMsgConnectTimeout);
        Upstream->Connect(static_cast<int>(left));
        Upstream->SetDeadline(deadline);
        RelayText = Upstream->ReadLine();  // the server's greeting, not looked at
        if (!modeReader.empty()) {
            Upstream->WriteLine(modeReader);
            RelayText = Upstream->ReadLine();  // its reply, not looked at
        }
        if (!userPart.empty()) {
            WipedString login("AUTHINFO USER " + userPart + "\r\n");
            Upstream->Write(*login);
        }
    } catch (const EIdReadTimeout&) {
        // A server that accepted the connection but stays silent counts as
        // one that could not be reached in time; the connection is dropped
        // so that the next attempt starts afresh.
        Upstream->Disconnect();
        throw EIdConnectTimeout(kMsgConnectTimeout);
    }
}
