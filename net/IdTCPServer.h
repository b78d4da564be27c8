// A TCP server with one listener thread per binding and one thread per
// client connection. Each connection thread runs the server's three
// per-connection hooks: StartConnection once, RelayPass over and over while
// the client stays connected, EndConnection once; then the thread's cleanup.
//
// Deactivation stops the listeners, asks every connection thread to stop
// (its client connection counts as closed from then on) and waits for the
// threads in steps of 250 ms, at most TerminateWaitTime.
//
// A system thread whose connection has ended parks instead of exiting, up
// to MaxIdleThreads of them, and runs the next accepted client's connection
// thread; one parked for IdleThreadMs without a client exits, and so does
// every parked one at deactivation. Each connection still has a thread of
// its own while it lasts, with the same stack and the same limits.
//
// A server may take the place of another for new settings
// (ActivateInPlaceOf): it takes over the listening sockets of the bindings
// both have, so no client is refused while it changes, and the old server
// stops accepting and serves its live connections to their end (Drained).
// Both count their connections in one TIdConnectionCounts (Counts), so the
// connection limits hold across the change.
//
// Ownership: a connection thread owns its client connection; the running
// thread owns its thread object (Accepted hands it over, ThreadEntry frees
// it). A server exists only as a TIdServerInstance<S>, whose destructor
// stops it before any part of it is destroyed. The server's connection
// threads and hooks see each other as their own classes through
// TIdPeerThreadOf and TIdTCPServerOf, both built on CheckedCast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/AddressBlock.h"
#include "net/ConnectionCounts.h"
#include "net/IdException.h"
#include "net/IdRFCReply.h"
#include "net/IdTCPConnection.h"
#include "net/SessionRecord.h"
#include "net/SessionTable.h"
#include "net/sock.h"

class TIdTCPServer;
class TIdPeerThread;

enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

// A listening entry. An empty IP means every local address, IPv6 and IPv4
// (IPv4 alone where the system has no IPv6); otherwise an IPv4 or IPv6
// address (without brackets), or a name whose first address is taken.
struct TIdSocketHandle {
    std::string IP;
    int Port = 0;
    // Clients of this listener speak TLS from the first byte: their
    // connections say so (TIdTCPServerConnection::FromTlsListener), and a
    // client turned away is closed without a reply line in clear.
    bool Tls = false;
    int BoundPort = 0;  // the port actually bound while active (Port 0: chosen by the system)
};

// Creates a connection thread of a given class, suspended.
using TIdPeerThreadClass = std::unique_ptr<TIdPeerThread> (*)(bool createSuspended);

template <class T>
std::unique_ptr<TIdPeerThread> MakePeerThread(bool createSuspended) {
    return std::make_unique<T>(createSuspended);
}

// The one conversion of a connection's objects to their own classes (a
// thread's server, a server's thread). A server given a ThreadClass its
// hooks cannot drive fails that connection with EIdException instead of
// misreading the thread.
template <class T, class From>
T& CheckedCast(From* object) {
    static_assert(std::is_base_of_v<From, T>, "CheckedCast converts to a derived class");
    if (auto* typed = dynamic_cast<T*>(object)) return *typed;
    throw EIdException("A connection thread and its server do not match");
}

// One client connection's thread.
class TIdPeerThread {
public:
    explicit TIdPeerThread(bool createSuspended);
    virtual ~TIdPeerThread();
    TIdPeerThread(const TIdPeerThread&) = delete;
    TIdPeerThread& operator=(const TIdPeerThread&) = delete;

    // Shared with the connections this thread owns, so declared before them.
    TIdStopRequest StopRequest;

    // The client's connection; freed (closing its socket) with the thread.
    std::unique_ptr<TIdTCPServerConnection> Connection;
    // The session as the connection log and the session table see it;
    // filled only when the server keeps records (KeepsRecords), handed to
    // the sink as the thread ends.
    TIdSessionRecord Session;
    TIdTCPServer* Server() const { return server_; }

    bool Stopped() const { return stopped_; }
    void Stop() { stopped_ = true; }

    // The client as the connection rules see it, for EndSessions'
    // predicate (called with the server's lock held): kPending for a
    // balancer's connection whose header has not named its client yet.
    enum class TRuleClient { kPending, kKnown, kUnknown };
    TRuleClient RuleClient(sock::Address& address) const {
        if (ruleClient_ == TRuleClient::kKnown) address = ruleAddress_;
        return ruleClient_;
    }

    // The last step on the connection's thread, after the end step (or a
    // failed start). The thread and its connections are freed right after
    // it; this base step does nothing.
    virtual void CleanupConnection();

private:
    friend class TIdTCPServer;
    // Takes over the thread object Accepted released to it, then the next
    // ones handed to it while it is parked.
    static void ThreadEntry(void* self);
    void Run();

    TIdTCPServer* server_ = nullptr;
    bool stopped_ = false;
    std::list<TIdPeerThread*>::iterator listPos_;
    // How the session's record ends when a stop request was for this
    // thread alone (EndSessions); null: the server's stop.
    const char* stopEnding_ = nullptr;
    std::string clientKey_;  // the client's address, as MaxConnectionsPerClient counts it
    // The client's address as ClientAllowList sees it (a balancer's client
    // once its header named it), kept under the server's lock for
    // EndSessions' predicate (RuleClient).
    sock::Address ruleAddress_{};
    TRuleClient ruleClient_ = TRuleClient::kPending;
    // From one of TrustedProxies: a PROXY header comes first.
    bool viaBalancer_ = false;
};

// A connection-thread class, derived from Base, whose server is of class S:
// Server() returns it as S.
template <class S, class Base = TIdPeerThread>
class TIdPeerThreadOf : public Base {
public:
    static_assert(std::is_base_of_v<TIdPeerThread, Base>);
    using Base::Base;
    S* Server() const { return &CheckedCast<S>(TIdPeerThread::Server()); }
};

class TIdTCPServer {
public:
    explicit TIdTCPServer(void* owner = nullptr);
    TIdTCPServer(const TIdTCPServer&) = delete;
    TIdTCPServer& operator=(const TIdTCPServer&) = delete;

    bool Active() const { return active_; }
    void SetActive(bool value);

    // Per-connection hooks, run on the connection's thread. The start step
    // writes the greeting and fires OnConnect, a pass fires OnExecute (no
    // handler: the connection ends), the end step fires OnDisconnect.
    virtual void StartConnection(TIdPeerThread* thread);
    virtual bool RelayPass(TIdPeerThread* thread);
    virtual void EndConnection(TIdPeerThread* thread);

    // Activates this server, inactive, in place of `old`, active: each
    // binding that old has too (the same address text and port) takes
    // over old's listening socket, so clients connecting meanwhile wait in
    // its queue and none is refused; any other binding is bound and
    // listens before old's other listeners close (old serves the clients
    // already in their queues). Old then accepts no more and parks no
    // threads; its connection threads go on to their end (Drained). A
    // binding refused only because a listener of old's that this server
    // does not keep holds its port on an overlapping address (every
    // address, or the same one) is bound once that listener has closed:
    // clients connecting in that moment are refused. When a binding
    // cannot be opened or a listener thread started, old is left
    // listening as it was and the error propagates.
    void ActivateInPlaceOf(TIdTCPServer& old);
    // Asks the connection threads for which `refuse` holds (called with
    // the server's lock held; it must not block) to stop, each session
    // recorded as ended with `ending`, and waits at most TerminateWaitTime
    // for them. Their number.
    std::size_t EndSessions(const std::function<bool(TIdPeerThread&)>& refuse, const char* ending);
    // A server another one took the place of, with no thread left: it may
    // be freed.
    bool Drained() const;
    // Waits until the server has no thread left, at most until `deadline`;
    // whether it has none.
    bool WaitNoThreads(std::chrono::steady_clock::time_point deadline) const;
    // The first half of a deactivation: the listeners close and every
    // connection thread is asked to stop. SetActive(false) then waits for
    // them; a caller stopping several servers asks all of them first.
    void RequestStop();

    std::size_t LiveThreadCount() const;
    // System threads parked, waiting for the next client.
    std::size_t IdleThreadCount() const;

    int DefaultPort = 0;
    std::vector<TIdSocketHandle> Bindings;
    TIdRFCReply Greeting;
    int ListenQueue;  // the system's maximum backlog
    // Clients turned away by the listener thread, before any connection
    // thread exists for them: one reply line, then the socket is closed.
    // MaxConnections: connections at once (0: no limit).
    int MaxConnections = 0;
    TIdRFCReply MaxConnectionReply;
    // Connections at once from one client address (0: no limit).
    int MaxConnectionsPerClient = 0;
    TIdRFCReply MaxConnectionsPerClientReply;
    // The client addresses served; empty: every client. A client whose
    // address matches no block gets ClientRefusedReply.
    std::vector<TIdAddressBlock> ClientAllowList;
    TIdRFCReply ClientRefusedReply;
    // Load balancers that pass clients on (empty: none). A connection from
    // one of them must begin with a PROXY header (net/ProxyHeader.h) within
    // ProxyHeaderTimeoutMs; the client it names is then the client for the
    // allow list, the per-client limit and the session record. A header
    // without a client (a balancer's health check) leaves the balancer as
    // the client; a missing or broken one closes the connection unanswered.
    std::vector<TIdAddressBlock> TrustedProxies;
    int ProxyHeaderTimeoutMs = 180000;
    // Written to a client whose connection thread could not be created or
    // started, just before it is closed (empty: closed without a word).
    TIdRFCReply ThreadFailureReply;
    TIdReuseSocket ReuseSocket = rsOSDependent;
    int TerminateWaitTime = 5000;
    TIdPeerThreadClass ThreadClass = &MakePeerThread<TIdPeerThread>;
    // System threads kept parked for the next clients (0: none; each
    // connection's thread then exits with it), and how long one waits for
    // a client before it exits. Set while the server is inactive.
    int MaxIdleThreads = 16;
    int IdleThreadMs = 30000;

    // The connection events of every server class; a derived server decides
    // at which moments it fires them.
    std::function<void(TIdPeerThread*)> OnConnect;
    std::function<void(TIdPeerThread*)> OnExecute;
    std::function<void(TIdPeerThread*)> OnDisconnect;
    std::function<void(TIdPeerThread*, const std::exception&)> OnException;
    std::function<void(const std::exception&)> OnListenException;
    // Receives the record of each session as it ends, and of each client
    // turned away by the listener. None: no records are kept. Set while the
    // server is inactive.
    TIdSessionSink OnSessionEnd;
    // Fired once a server another one took the place of has no thread
    // left, on the thread that ended last (or the one that made the
    // change), with the server's lock held: it may only signal its owner,
    // who frees the server elsewhere. Set before ActivateInPlaceOf.
    std::function<void()> OnDrained;
    // Where the connection limits count; shared with the server this one
    // takes the place of. Set while the server is inactive and has no
    // thread.
    std::shared_ptr<TIdConnectionCounts> Counts = std::make_shared<TIdConnectionCounts>();
    // Where the live sessions stand and the totals are counted; shared
    // with its owner (and with other servers of the same owner). None: no
    // table. Set while the server is inactive.
    std::shared_ptr<TIdSessionTable> Sessions;
    // Session records are filled: for a sink, a table, or both.
    bool KeepsRecords() const { return OnSessionEnd || Sessions; }

protected:
    // Only TIdServerInstance frees a server, after stopping it.
    virtual ~TIdTCPServer();

    // Starts a connection thread running entry(arg); false when the system
    // cannot. A derived server may start it another way (tests make it fail).
    virtual bool StartConnectionThread(void (*entry)(void*), void* arg);

private:
    friend class TIdPeerThread;
    template <class S>
    friend class TIdServerInstance;
    struct Listener;
    struct Parked;

    // Stops the server and waits for every connection thread, even after a
    // deactivation that timed out: the threads use the server until they end.
    void StopBeforeFreeing();
    void Activate();
    void Deactivate();
    // The second half: waits for the threads (see the class comment).
    void WaitForStop();
    // A listening socket for the binding, its BoundPort set (no thread yet).
    std::unique_ptr<Listener> OpenListener(TIdSocketHandle& binding);
    void StartListenerThread(Listener* listener);
    // The listener threads end; their sockets stay open.
    void StopListenerThreads();
    void StopListeners();
    // Serves the clients waiting in a listener's queue, without waiting
    // for more (a listener about to close).
    void AcceptQueued(Listener& listener);
    // Taken the place of: no more parked threads, Drained once the last thread ends.
    void Retire();
    // Tells the owner of a retired server that its last thread ended (threadsLock_ held).
    void NotifyDrainedLocked();
    void ListenLoop(Listener* listener);
    // A client the listener took: turned away (allow list, limits), or
    // given a connection thread that joins the list and starts.
    void Accepted(sock::Handle client, bool tls);
    // Refuses, records and closes a client the allow list or a limit turns
    // away; false when it may connect.
    // A balancer's connection is checked against the allow list and the
    // per-client limit only once its header has named the client.
    bool TurnedAway(sock::Handle& client, const sock::Address* peer, const std::string& clientKey,
                    bool balancer, bool tls);
    // Reads the PROXY header of a balancer's connection and applies the
    // rules of the client it names; false when the connection was closed.
    bool TookProxyHeader(TIdPeerThread& thread);
    // Whether the allow list serves the address.
    bool Allowed(const sock::Address* peer) const;
    // The thread object with the client's connection; null (the client
    // refused and closed, the failure reported) when it cannot be made.
    std::unique_ptr<TIdPeerThread> NewConnectionThread(sock::Handle client, const sock::Address* peer,
                                                       bool tls);
    // Puts the thread on the list unless a limit was reached meanwhile (the
    // client is then refused and closed).
    bool Enlisted(TIdPeerThread& thread, const sock::Address* peer, const std::string& clientKey);
    // Ends a listed thread that could not be started.
    void NotStarted(std::unique_ptr<TIdPeerThread> thread);
    // What the record says of a limit's refusal (after "refused: ").
    const char* LimitReason(const TIdRFCReply* reply) const;
    // Hands a failure on the listener's side to OnListenException (set).
    void ReportListenFailure(const std::exception& e);
    // The reply for a client over a connection limit; null when it may
    // connect. Called with threadsLock_ held.
    const TIdRFCReply* LimitReachedLocked(const std::string& clientKey);
    // The reply of a limit reached; null for none.
    const TIdRFCReply* LimitReply(TIdConnectionCounts::TLimit limit);
    // A finished record leaves the table (when in one) and goes to
    // OnSessionEnd (when set), with its duration.
    void SessionEnded(TIdSessionRecord& record);
    // Records a client the listener turned away; `reason` follows "refused: ".
    void RecordRefusal(const sock::Handle& client, const sock::Address* peer, const char* reason);
    // A connection thread leaves in two steps: off the list of threads that
    // stop requests reach, then, once its object is freed, off the count.
    void ThreadFinishing(TIdPeerThread* thread);
    void ThreadEnded();
    // ThreadEnded for a system thread that may park: the connection thread
    // it runs next, or null when it is to exit.
    TIdPeerThread* ThreadEndedOrParked();
    // Gives a connection thread to a parked system thread; false when none is parked.
    bool HandToParked(TIdPeerThread* thread);
    bool NoThreadsLocked() const { return threads_.empty() && finishing_ == 0 && idle_ == 0; }

    bool active_ = false;
    std::vector<std::unique_ptr<Listener>> listeners_;
    sock::WakeEvent listenerStop_;
    sock::WakeEvent connectionStop_;

    mutable std::mutex threadsLock_;
    mutable std::condition_variable threadsEmpty_;
    std::list<TIdPeerThread*> threads_;   // the live threads, each owned by itself
    std::size_t finishing_ = 0;           // threads off the list, still being freed
    std::condition_variable threadLeft_;  // a thread left the list while EndSessions waits
    std::size_t endWaiters_ = 0;
    std::vector<Parked*> parked_;  // parked system threads, the latest last
    std::size_t idle_ = 0;         // system threads parked or leaving the park
    bool parking_ = false;         // active and not deactivating: threads may park
    bool retired_ = false;         // another server took this one's place
};

// A server class, derived from Base, whose connection threads are of class
// Thread: it creates them (ThreadClass), and its hooks Start, Pass and End
// receive them as Thread. By default they run the base server's steps.
template <class Thread, class Base = TIdTCPServer>
class TIdTCPServerOf : public Base {
public:
    static_assert(std::is_base_of_v<TIdPeerThread, Thread>);
    static_assert(std::is_base_of_v<TIdTCPServer, Base>);

    template <class... Args>
    explicit TIdTCPServerOf(Args&&... args) : Base(std::forward<Args>(args)...) {
        this->ThreadClass = &MakePeerThread<Thread>;
    }

protected:
    ~TIdTCPServerOf() override = default;

    virtual void Start(Thread& thread) { Base::StartConnection(&thread); }
    virtual bool Pass(Thread& thread) { return Base::RelayPass(&thread); }
    virtual void End(Thread& thread) { Base::EndConnection(&thread); }

private:
    // The start step checks the thread's class once; the passes and the end
    // step run only after it succeeded (TIdPeerThread::Run), on the same
    // object, so they skip the check that would otherwise cost every pass.
    void StartConnection(TIdPeerThread* thread) final { Start(CheckedCast<Thread>(thread)); }
    bool RelayPass(TIdPeerThread* thread) final { return Pass(*static_cast<Thread*>(thread)); }
    void EndConnection(TIdPeerThread* thread) final { End(*static_cast<Thread*>(thread)); }
};

// A server of class S as it is created and freed. S and its bases keep
// their destructors protected, so a server exists only in this form; this
// destructor, the first of them to run, stops the server (listeners, then
// every connection thread) while all of it still exists.
template <class S>
class TIdServerInstance final : public S {
public:
    static_assert(std::is_base_of_v<TIdTCPServer, S>);
    static_assert(!std::is_destructible_v<S>,
                  "a server class keeps its destructor protected: only TIdServerInstance frees it");
    using S::S;
    ~TIdServerInstance() override { this->StopBeforeFreeing(); }
};
