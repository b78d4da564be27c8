// The NNTP login front end: a relay whose upstream server is named by each
// newsreader in its login, AUTHINFO USER user<separator>host[:port].
// Before the login the front end answers MODE READER, QUIT and unknown
// commands itself; at the login it connects, replays MODE READER, passes
// the login on (or answers 281 itself for an empty user part) and hands the
// connection to the relay.
#pragma once

#include <string>

#include "engine/IdMappedPortTCP.h"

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

protected:
    ~TIdMappedNNTP() override = default;
};

class TIdMappedNNTPThread : public TIdPeerThreadOf<TIdMappedNNTP, TIdMappedTelnetThread> {
public:
    using TIdPeerThreadOf::TIdPeerThreadOf;
    void OpenUpstream() override;

private:
    // Logs in with the remainder of an AUTHINFO line that begins with USER.
    void Login(TIdMappedNNTP* server, const std::string& remainder, std::string& userPart,
               const std::string& modeReader, TIdRFCReply& reply,
               TIdTCPConnection::Clock::time_point loginDeadline);
    // Connects, reads the greeting, replays MODE READER and passes the login
    // on, all before `deadline`.
    void ReachUpstream(const std::string& userPart, const std::string& modeReader,
                       TIdTCPConnection::Clock::time_point deadline);
};
