// The mapped-port relay engine: a TCP server that greets each client,
// obtains one upstream connection for it (OpenUpstream, a virtual step of
// the connection thread) and then copies bytes both ways, unchanged, until
// both sides have ended their sending (or one fails).
//
// TIdMappedPortTCP / TIdMappedPortThread connect to a fixed MappedHost and
// MappedPort; TIdCustomMappedTelnet / TIdMappedTelnetThread let the client
// name the target; the NNTP front end (IdMappedPortNNTP.h) derives from the
// latter.
//
// The life of one connection:
//   accept   TIdTCPServer::ListenLoop takes the client; Accepted creates its
//            thread (ThreadClass) holding the client's Connection and starts
//            it: TIdPeerThread::ThreadEntry, which owns the thread object,
//            then TIdPeerThread::Run drives the steps below.
//   greet    TIdMappedPortTCP::Start writes Greeting, then calls the
//            thread's OpenUpstream.
//   dialogue OpenUpstream creates Upstream and fires OnConnect
//            (NotifyConnect). TIdMappedPortThread::OpenUpstream has nothing
//            to ask; TIdMappedTelnetThread::OpenUpstream reads host lines;
//            TIdMappedNNTPThread::OpenUpstream answers MODE READER, QUIT and
//            unknown commands (or, with StandardReplies, every command as
//            a news server that requires a login) until an AUTHINFO USER
//            line, handled by TIdMappedNNTPThread::Login. The NNTP dialogue
//            has LoginTimeoutMs from its start to get a login upstream;
//            then the client is let go.
//   connect  SplitHostAndPort (OnCheckHostPort) sets Upstream's host and
//            port, TIdTCPClient::Connect looks the host up (on a thread it
//            can abandon) and tries its addresses in order, and
//            OnOutboundConnect reports success or each failure. The NNTP
//            login then reads the upstream greeting, replays MODE READER
//            and passes the login on, all within ConnectTimeoutMs of the
//            login line. With no upstream, the client connection is closed.
//   relay    TIdMappedPortTCP::Pass runs the thread's TIdRelay
//            (engine/Relay.h): its loop waits once for what each direction
//            needs (a socket to read while its direction holds nothing, a
//            socket to write while it holds bytes), then each direction
//            moves on by itself (TIdRelayDirection): OnExecute
//            (NotifyClientData) fires for each chunk from the client before
//            it goes upstream, OnOutboundData (NotifyOutboundData) for each
//            chunk from upstream. When one side ends its sending, what it
//            sent is delivered, the other side's sending is shut down, and
//            the other direction goes on until it ends too; an upstream that
//            ends first fires OnOutboundDisconnect (UpstreamClosed). Once
//            both have ended the client is closed. A reset or error on
//            either side ends both. While bytes keep flowing a direction
//            receives again without waiting first. A direction whose chunks
//            no hook sees, once it takes whole chunks, moves them through a
//            kernel pipe where the system allows (Splice, TIdSplicePipe in
//            net/), with the same bound and steps. With TLS on both
//            legs the upstream's session runs on a thread of its own
//            (TlsLegThread).
//   end      TIdMappedPortTCP::End fires OnDisconnect and closes Upstream;
//            ThreadEntry frees the thread object, which frees Connection and
//            Upstream, and the thread leaves the server's count
//            (TIdTCPServer::ThreadFinishing, ThreadEnded).
// Deactivation (SetActive(false), or freeing the TIdServerInstance) asks
// every thread to stop; each wakes wherever it waits and takes the end path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Relay.h"
#include "net/IdTCPServer.h"
#include "net/TlsOffload.h"

class TIdMappedPortTCP;
class TIdMappedPortThread;
class TIdCustomMappedTelnet;
class TIdMappedTelnetThread;

using TIdMappedPortThreadEvent = std::function<void(TIdMappedPortThread* AThread)>;
// AException is null when the connect succeeded.
using TIdMappedPortOutboundConnectEvent =
    std::function<void(TIdMappedPortThread* AThread, const std::exception* AException)>;
using TIdMappedTelnetCheckHostPort = std::function<void(
    TIdMappedPortThread* AThread, const std::string& AHostPort, std::string& VHost, std::string& VPort)>;

class TIdMappedPortThread : public TIdPeerThreadOf<TIdMappedPortTCP> {
public:
    explicit TIdMappedPortThread(bool createSuspended);
    ~TIdMappedPortThread() override;

    // Obtains the upstream connection; on a normal return either Upstream
    // is connected or the client connection is closed.
    virtual void OpenUpstream();

    // The outbound connection; freed (closing its socket) with the thread.
    std::unique_ptr<TIdTCPClient> Upstream;
    // The chunk a relay hook is looking at (any byte values); wiped with
    // the thread, like the relay's own buffers.
    std::string RelayText;
    int UpstreamConnectTimeout = -1;

    // The relay of this connection, with both its directions.
    TIdRelay Relay;
    // A login or connect is under way: the next failure reported through
    // NotifyOutboundConnect is its outcome, for the session record (the
    // dialogue reports the client's own failures there as well).
    bool ConnectPending = false;

    // The server the session relays to, once a connect reached it; read
    // by other threads (a change of settings checks live sessions against
    // its target rules), so kept apart from Upstream.
    struct TTarget {
        std::string Host;  // as the login named it
        int Port = 0;
        sock::Address Address{};
        bool Known = false;  // false until a connect succeeded
    };
    TTarget ConnectedTarget() const;
    void SetConnectedTarget(TTarget target);

protected:
    // Creates Upstream, aimed at the server's MappedHost and MappedPort.
    void CreateUpstream(const TIdMappedPortTCP& server);

private:
    mutable std::mutex targetLock_;
    TTarget target_;
};

class TIdMappedPortTCP : public TIdTCPServerOf<TIdMappedPortThread> {
public:
    explicit TIdMappedPortTCP(void* owner = nullptr);

    virtual void NotifyConnect(TIdMappedPortThread* AThread);
    virtual void NotifyClientData(TIdMappedPortThread* AThread);
    virtual void NotifyOutboundConnect(TIdMappedPortThread* AThread, const std::exception* AException);
    virtual void NotifyOutboundData(TIdMappedPortThread* AThread);
    // The upstream ended its sending first (or failed): fires OnOutboundDisconnect.
    virtual void UpstreamClosed(TIdMappedPortThread* AThread);

    std::string MappedHost;
    int MappedPort = 0;
    // Asked about each address an upstream connect is about to try
    // (TIdTCPClient::ConnectFilter); none: every target is allowed. Set
    // while the server is inactive.
    TIdTCPClient::TConnectFilter TargetFilter;

    // The server's OnConnect fires as the upstream connect begins, OnExecute
    // before client bytes are relayed (a handler may replace RelayText),
    // OnDisconnect at the end of the connection. These events have the
    // thread typed as a mapped-port thread:
    TIdMappedPortOutboundConnectEvent OnOutboundConnect;
    TIdMappedPortThreadEvent OnOutboundData;
    TIdMappedPortThreadEvent OnOutboundDisconnect;

    // Where the system allows (Linux, plain sockets on both sides), chunks
    // no hook needs to see move from socket to socket through a kernel
    // pipe per direction, without being copied through user memory, once
    // the direction's receives have grown to whole chunks. False: the
    // relay always copies. Set while the server is inactive.
    bool Splice = true;
    // A relay whose two legs are both TLS moves the upstream leg's session
    // to a thread of its own (TIdTCPConnection::MoveTlsToThread), so that
    // decrypting one leg and encrypting the other run side by side, where
    // the machine has processors to spare for it (TIdTlsOffload::PaysOff).
    // False: one thread does both. Set while the server is inactive.
    bool TlsLegThread = TIdTlsOffload::PaysOff();

    // The name lookups of this server's connections running now, those the
    // connections walked away from included: each counts until its lookup
    // thread ends, which for a name the name service never answers may be
    // never. A connection has at most one; the server at most
    // MaxNameLookups(), the connection limit (without one,
    // kNameLookupsWithoutConnectionLimit): past it a login by name fails at
    // once, and a login by address still works.
    static constexpr int kNameLookupsWithoutConnectionLimit = 64;
    int MaxNameLookups() const;
    int NameLookupsRunning() const { return nameLookups_->Running(); }
    // The count its connections' lookups take their places in.
    const std::shared_ptr<TIdLookupCount>& NameLookupCount() const { return nameLookups_; }

protected:
    ~TIdMappedPortTCP() override = default;

    void Start(TIdMappedPortThread& thread) override;
    bool Pass(TIdMappedPortThread& thread) override;
    void End(TIdMappedPortThread& thread) override;
    // Whether a hook looks at each chunk of the direction (OnExecute from
    // the client, OnOutboundData from the upstream): such chunks are copied
    // into RelayText. A server that overrides NotifyClientData or
    // NotifyOutboundData to look at the bytes overrides this as well.
    virtual bool HookSeesChunks(bool fromClient) const;

private:
    friend class TIdRelay;

    std::shared_ptr<TIdLookupCount> nameLookups_ = std::make_shared<TIdLookupCount>();
    // Keeps the outcome of an upstream connect in the session record.
    static void RecordConnect(TIdMappedPortThread& t, const std::exception* e);
};

class TIdCustomMappedTelnet : public TIdMappedPortTCP {
public:
    explicit TIdCustomMappedTelnet(void* owner = nullptr);

    virtual void NotifyCheckHostPort(TIdMappedPortThread* AThread, const std::string& AHostPort,
                                     std::string& VHost, std::string& VPort);

    int AllowedConnectAttempts() const { return allowedConnectAttempts_; }
    // Any negative value means no limit and is stored as -1.
    void SetAllowedConnectAttempts(int value) { allowedConnectAttempts_ = value < 0 ? -1 : value; }

    TIdMappedTelnetCheckHostPort OnCheckHostPort;

protected:
    ~TIdCustomMappedTelnet() override = default;

private:
    int allowedConnectAttempts_ = -1;
};

class TIdMappedTelnet : public TIdCustomMappedTelnet {
public:
    using TIdCustomMappedTelnet::TIdCustomMappedTelnet;

protected:
    ~TIdMappedTelnet() override = default;
};

class TIdMappedTelnetThread : public TIdPeerThreadOf<TIdCustomMappedTelnet, TIdMappedPortThread> {
public:
    using TIdPeerThreadOf::TIdPeerThreadOf;
    // The client types host and port; repeats until connected or out of attempts.
    void OpenUpstream() override;

    int AttemptsLeft = -1;
};

// Splits a host-and-port text ("host", "host:port", "host port",
// "[2001:db8::1]:port"), offers the parts to the server's
// NotifyCheckHostPort and stores them in the thread's Upstream: the host,
// and the port when the text names one (without one the port stays as it
// was). A host holding a control byte or an unclosed '[', and a port text
// that is not a number from 1 to 65535, are refused with an EIdException
// before anything is stored.
void SplitHostAndPort(TIdCustomMappedTelnet* server, TIdMappedPortThread* thread,
                      const std::string& hostPort);
