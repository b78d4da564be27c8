// The mapped-port relay engine: a TCP server that greets each client,
// obtains one upstream connection for it (OpenUpstream, a virtual step of
// the connection thread) and then copies bytes both ways, unchanged, until
// either side closes.
//
// TIdMappedPortTCP / TIdMappedPortThread connect to a fixed MappedHost and
// MappedPort; TIdCustomMappedTelnet / TIdMappedTelnetThread let the client
// name the target; the NNTP front end derives from the latter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/IdTCPServer.h"

class TIdMappedPortTCP;
class TIdMappedPortThread;
class TIdCustomMappedTelnet;
class TIdMappedTelnetThread;

using TIdMappedPortThreadEvent = std::function<void(TIdMappedPortThread* AThread)>;
// AException is null when the connect succeeded.
using TIdMappedPortOutboundConnectEvent =
    std::function<void(TIdMappedPortThread* AThread, const std::exception* AException)>;
using TIdMappedTelnetCheckHostPort =
    std::function<void(TIdMappedPortThread* AThread, const std::string& AHostPort,
                       std::string& VHost, std::string& VPort)>;

// The kind name of a failure, for error lines.
std::string FailureKind(const std::exception& e);
// Its message.
std::string FailureMessage(const std::exception& e);

class TIdMappedPortThread : public TIdPeerThread {
public:
    explicit TIdMappedPortThread(bool createSuspended);
    ~TIdMappedPortThread() override;

    TIdMappedPortTCP* Server() const;

    // Frees Upstream, then the platform's cleanup.
    void CleanupConnection() override;
    // Obtains the upstream connection; on a normal return either Upstream
    // is connected or the client connection is closed.
    virtual void OpenUpstream();

    TIdTCPClient* Upstream = nullptr;
    std::vector<sock::Handle> ReadSet;
    std::string RelayText;  // the chunk being relayed (any byte values)
    int UpstreamConnectTimeout = -1;
};

class TIdMappedPortTCP : public TIdTCPServer {
public:
    explicit TIdMappedPortTCP(void* owner = nullptr);
    ~TIdMappedPortTCP() override;

    void StartConnection(TIdPeerThread* thread) override;
    void EndConnection(TIdPeerThread* thread) override;
    bool RelayPass(TIdPeerThread* thread) override;

    virtual void NotifyConnect(TIdMappedPortThread* AThread);
    virtual void NotifyClientData(TIdMappedPortThread* AThread);
    virtual void NotifyOutboundConnect(TIdMappedPortThread* AThread, const std::exception* AException);
    virtual void NotifyOutboundData(TIdMappedPortThread* AThread);
    virtual void UpstreamClosed(TIdMappedPortThread* AThread);

    std::string MappedHost;
    int MappedPort = 0;

    // Events with the thread typed as a mapped-port thread. The server's
    // own connect, execute and disconnect events are not used by this class.
    TIdMappedPortThreadEvent OnConnect;
    TIdMappedPortOutboundConnectEvent OnOutboundConnect;
    TIdMappedPortThreadEvent OnExecute;
    TIdMappedPortThreadEvent OnOutboundData;
    TIdMappedPortThreadEvent OnDisconnect;
    TIdMappedPortThreadEvent OnOutboundDisconnect;
};

class TIdCustomMappedTelnet : public TIdMappedPortTCP {
public:
    explicit TIdCustomMappedTelnet(void* owner = nullptr);
    ~TIdCustomMappedTelnet() override;

    virtual void NotifyCheckHostPort(TIdMappedPortThread* AThread, const std::string& AHostPort,
                                     std::string& VHost, std::string& VPort);

    int AllowedConnectAttempts() const { return allowedConnectAttempts_; }
    // Any negative value means no limit and is stored as -1.
    void SetAllowedConnectAttempts(int value) { allowedConnectAttempts_ = value < 0 ? -1 : value; }

    TIdMappedTelnetCheckHostPort OnCheckHostPort;

private:
    int allowedConnectAttempts_ = -1;
};

class TIdMappedTelnet : public TIdCustomMappedTelnet {
public:
    using TIdCustomMappedTelnet::TIdCustomMappedTelnet;
};

class TIdMappedTelnetThread : public TIdMappedPortThread {
public:
    using TIdMappedPortThread::TIdMappedPortThread;
    // The client types host and port; repeats until connected or out of attempts.
    void OpenUpstream() override;

    int AttemptsLeft = -1;
};

// Splits a host-and-port text, offers the parts to the server's
// NotifyCheckHostPort and stores them in the thread's Upstream: the host
// always, the port when the text is an integer (a number outside 1 to
// 65535 is refused with an EIdException; the port is then left as it was).
void SplitHostAndPort(TIdCustomMappedTelnet* server, TIdMappedPortThread* thread,
                      const std::string& hostPort);
