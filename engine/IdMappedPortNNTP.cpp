// The login dialogue of the NNTP front end.
#include "engine/IdMappedPortNNTP.h"

#include "engine/LoginText.h"

using login_text::StartsWith;

TIdMappedNNTP::TIdMappedNNTP(void* owner) : TIdMappedTelnet(owner) {
    DefaultPort = 119;
    MappedPort = 119;
    Greeting = TIdRFCReply(200, {std::string("+OK ") + "Tarnwick ready"});
    ReplyUnknownCommand = TIdRFCReply(0, {std::string("-ERR ") + "command must be either USER or QUIT"});
    ThreadFailureReply = TIdRFCReply(400, {"Tarnwick: too many connections, try again later"});
    ThreadClass = &MakePeerThread<TIdMappedNNTPThread>;
}

void TIdMappedNNTPThread::OpenUpstream() {
    TIdMappedNNTP* server = Server();
    CreateUpstream(*server);
    TIdRFCReply reply;
    std::string modeReader;  // the latest MODE READER line, replayed at login
    std::string userPart;    // of the most recent login line

    AttemptsLeft = server->AllowedConnectAttempts();
    server->NotifyConnect(this);

    for (;;) {
        if (AttemptsLeft > 0) --AttemptsLeft;
        bool finished = false;
        try {
            const std::string line = login_text::Trim(Connection->ReadLine());
            if (StartsWith(line, "MODE READER")) {
                modeReader = line;
                reply.SetReply(200, "OK");
                Connection->WriteReply(reply);
            } else if (StartsWith(line, "QUIT")) {
                Connection->WriteLine(std::string("+OK ") + "Tarnwick signing off");
                Connection->Disconnect();
                finished = true;
            } else if (StartsWith(line, "AUTHINFO")) {
                const std::string remainder = login_text::AfterFirstBlank(line);
                if (StartsWith(remainder, "USER")) {
                    Login(server, remainder, userPart, modeReader, reply);
                    finished = true;
                }
                // Any other AUTHINFO form gets no answer before the login.
            } else if (userPart.empty()) {
                Connection->WriteReply(server->ReplyUnknownCommand);
            }
        } catch (const std::exception& e) {
            RelayText = "-ERR [" + FailureKind(e) + "] " + FailureMessage(e);
            server->NotifyOutboundConnect(this, &e);
            // When this write fails too, that failure ends the connection.
            Connection->WriteLine(RelayText);
        }
        if (finished || Upstream->Connected() || AttemptsLeft == 0) break;
    }

    if (Upstream->Connected()) {
        server->NotifyOutboundConnect(this, nullptr);
        return;
    }
    Connection->Disconnect();
}

void TIdMappedNNTPThread::Login(TIdMappedNNTP* server, const std::string& remainder,
                                std::string& userPart, const std::string& modeReader,
                                TIdRFCReply& reply) {
    // Drop the word USER (and whatever letters follow it) and its blank.
    const std::string rest = login_text::AfterFirstBlank(remainder);

    std::string user = rest;
    std::string hostPort;
    const std::size_t at = login_text::Find(rest, server->UserHostDelimiter);
    if (at != std::string::npos) {
        user = rest.substr(0, at);
        hostPort = rest.substr(at + server->UserHostDelimiter.size());
    }

    RelayText = user;  // a host/port handler may read and replace it
    SplitHostAndPort(server, this, login_text::TrimLeft(hostPort));
    userPart = RelayText;

    if (Upstream->Host.empty()) throw EIdException("Host is empty");
    Upstream->Connect(UpstreamConnectTimeout);
    RelayText = Upstream->ReadLine();  // the server's greeting, not looked at
    if (!modeReader.empty()) {
        Upstream->WriteLine(modeReader);
        RelayText = Upstream->ReadLine();  // its reply, not looked at
    }
    if (userPart.empty()) {
        reply.SetReply(281, "Accepted");
        Connection->WriteReply(reply);
    } else {
        Upstream->WriteLine("AUTHINFO USER " + userPart);
    }
}
