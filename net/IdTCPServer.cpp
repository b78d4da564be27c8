// Listening, accepting, the connection-thread driver, and activation and
// deactivation of the TCP server.
#include "net/IdTCPServer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/OneLine.h"
#include "base/PortRange.h"
#include "net/ProxyHeader.h"
#include "net/tls.h"

namespace {

// Errors of a system, or a Wine, without (dual-stack) IPv6.
bool NoIPv6(int err) {
    return err == sock::kEAFNOSUPPORT || err == sock::kEPFNOSUPPORT || err == sock::kEPROTONOSUPPORT ||
           err == sock::kESOCKTNOSUPPORT || err == sock::kEADDRNOTAVAIL || err == sock::kENOPROTOOPT ||
           err == sock::kEINVAL;
}

// A socket bound to the address and port; with `dualStack` an IPv6 socket
// that also takes IPv4 clients, without it one for its own family only. 0, or an error number with `h` left
// closed.
int OpenBound(sock::Handle& h, const sock::Address& address, bool dualStack, int port, bool reuse) {
    if (int err = sock::OpenTcp(address.family, h)) return err;
    // An IPv6 address of its own takes IPv6 clients only, on every system
    // alike ("::" then means every IPv6 address, not IPv4 as well).
    int err = address.family != sock::Family::kIPv6 ? 0 : sock::SetV6Only(h, !dualStack);
    if (err == 0) {
        if (reuse) sock::SetReuseAddress(h);
        // An address of its own may belong to an interface that comes up
        // after the proxy starts: the listener is bound at once and takes
        // connections as soon as the address is there, instead of failing
        // the start (where the system allows it).
        if (address != sock::Address::Any(address.family)) sock::SetFreeBind(h, address.family);
        err = sock::Bind(h, address, port);
    }
    if (err != 0) sock::Close(h);
    return err;
}

// Tells a client it is turned away and ends sending to it; the caller
// closes it. One send that never waits: a just-accepted socket has room for
// a line, and the listener thread must not block on one client.
// A client of a TLS listener gets no line in clear: it is only closed.
void Refuse(const sock::Handle& client, const TIdRFCReply& reply, bool tls) {
    if (!reply.IsEmpty() && !tls) {
        const std::string text = reply.Render();
        int err = 0;
        sock::Send(client, text.data(), text.size(), err);
    }
    sock::ShutdownSend(client);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection thread

TIdPeerThread::TIdPeerThread(bool /*createSuspended*/) {}

TIdPeerThread::~TIdPeerThread() = default;

void TIdPeerThread::CleanupConnection() {}

void TIdPeerThread::ThreadEntry(void* self) {
    TIdPeerThread* next = static_cast<TIdPeerThread*>(self);
    TIdTCPServer* server = next->server_;
    while (next) {
        std::unique_ptr<TIdPeerThread> thread(next);
        thread->Run();
        if (server->KeepsRecords()) {
            TIdSessionRecord& record = thread->Session;
            if (thread->StopRequest.requested.load(std::memory_order_acquire))
                record.EndWith(thread->stopEnding_ ? thread->stopEnding_ : session_end::kStopped);
            record.EndWith(session_end::kClosed);
            server->SessionEnded(record);
        }
        // Off the list first, so that no stop request reaches the object while
        // it is freed; still counted while freeing it closes its connections.
        server->ThreadFinishing(thread.get());
        thread.reset();
        tls::ReleaseThreadState();
        // Without a next connection thread this is the last use of the
        // server: from here deactivation may finish and the server may be freed.
        next = server->ThreadEndedOrParked();
    }
}

void TIdPeerThread::Run() {
    TIdTCPServer* server = server_;
    auto report = [&](const std::exception& e) {
        if (!server->OnException) return;
        try {
            server->OnException(this, e);
        } catch (...) {
        }
    };

    // The first failure is how the session ended, for the connection log.
    // A failure that a stop request caused (the client connection closed
    // under a blocked call) is not the cause: the stop's ending is.
    auto ended = [&](const std::exception& e) {
        if (!server->KeepsRecords() || StopRequest.requested.load(std::memory_order_acquire)) return;
        if (dynamic_cast<const EIdConnClosedGracefully*>(&e))
            Session.EndWith(session_end::kClosedByClient);
        else
            Session.EndWith(session_end::kErrorPrefix + one_line::CrLfAsBlank(FailureText(e)));
    };

    bool started = false;
    try {
        if (!viaBalancer_ || server->TookProxyHeader(*this)) {
            server->StartConnection(this);
            started = true;
        }
    } catch (const std::exception& e) {
        // A failed start step skips the passes and the end step.
        ended(e);
    } catch (...) {
    }

    if (started) {
        if (!Connection->Connected()) Stop();
        while (!Stopped()) {
            try {
                if (!server->RelayPass(this)) throw EIdException(kMsgNoExecuteHandler);
            } catch (const EIdSocketError& e) {
                // A reset once the session's end is known (a newsreader that
                // closed on the server's last reply, drawing a reset from the
                // proxy's close_notify) is how that end went, not a failure.
                const bool reset = sock::IsAbortOrReset(e.LastError());
                if (!reset || Session.Ending.empty()) report(e);
                ended(e);
                if (reset) Connection->Disconnect();
                // Any other socket error ends the connection as well, so a
                // repeating error cannot keep the thread spinning.
                Stop();
            } catch (const std::exception& e) {
                report(e);
                ended(e);
                Stop();
            }
            if (!Connection->Connected()) Stop();
        }
        Session.Closing();
        try {
            server->EndConnection(this);
        } catch (const std::exception& e) {
            report(e);
            ended(e);
        }
    }
    try {
        CleanupConnection();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Server

// A parked system thread: waits on `wake` for a connection thread to run
// (`next`) or the word to exit (`exit`).
struct TIdTCPServer::Parked {
    std::condition_variable wake;
    TIdPeerThread* next = nullptr;
    bool exit = false;
};

struct TIdTCPServer::Listener {
    TIdTCPServer* server = nullptr;
    std::string ip;  // the binding it was opened for, as the binding names it
    int port = 0;
    sock::Handle socket;
    bool tls = false;
    std::mutex lock;
    std::condition_variable ended;
    bool done = true;  // no thread runs for it yet
};

TIdTCPServer::TIdTCPServer(void* /*owner*/) : ListenQueue(sock::MaxListenBacklog()) { sock::Startup(); }

TIdTCPServer::~TIdTCPServer() = default;

void TIdTCPServer::StopBeforeFreeing() {
    if (active_) {
        try {
            SetActive(false);
        } catch (...) {
        }
    }
    // Threads left by a failed deactivation still use this object.
    std::unique_lock<std::mutex> lk(threadsLock_);
    threadsEmpty_.wait(lk, [this] { return NoThreadsLocked(); });
}

void TIdTCPServer::SetActive(bool value) {
    if (value == active_) return;
    if (value)
        Activate();
    else
        Deactivate();
}

std::size_t TIdTCPServer::LiveThreadCount() const {
    std::lock_guard<std::mutex> lk(threadsLock_);
    return threads_.size() + finishing_;
}

std::size_t TIdTCPServer::IdleThreadCount() const {
    std::lock_guard<std::mutex> lk(threadsLock_);
    return parked_.size();
}

void TIdTCPServer::StartConnection(TIdPeerThread* thread) {
    thread->Connection->WriteReply(Greeting);
    if (OnConnect) OnConnect(thread);
}

bool TIdTCPServer::RelayPass(TIdPeerThread* thread) {
    if (!OnExecute) return false;
    OnExecute(thread);
    return true;
}

void TIdTCPServer::EndConnection(TIdPeerThread* thread) {
    if (OnDisconnect) OnDisconnect(thread);
}

std::unique_ptr<TIdTCPServer::Listener> TIdTCPServer::OpenListener(TIdSocketHandle& binding) {
    if (!IsListenPort(binding.Port)) throw EIdException(ListenPortOutOfRange(binding.Port));
    // No IP: every local address, IPv6 and IPv4 on one dual-stack
    // socket, or IPv4 alone where the system has no IPv6.
    const bool everyAddress = binding.IP.empty();
    const sock::Address address =
        everyAddress ? sock::Address::Any(sock::Family::kIPv6) : ResolveHost(binding.IP).front();
    auto l = std::make_unique<Listener>();
    l->server = this;
    l->ip = binding.IP;
    l->port = binding.Port;
    l->tls = binding.Tls;
    const bool reuse =
        ReuseSocket == rsTrue || (ReuseSocket == rsOSDependent && sock::ReuseAddressByDefault());
    int err = OpenBound(l->socket, address, everyAddress, binding.Port, reuse);
    if (err != 0 && everyAddress && NoIPv6(err))
        err = OpenBound(l->socket, sock::Address::Any(sock::Family::kIPv4), false, binding.Port, reuse);
    if (err != 0) {
        if (err == sock::kEADDRINUSE) throw EIdCouldNotBindSocket(kMsgCouldNotBind);
        throw EIdSocketError(err);
    }
    if (int err = sock::Listen(l->socket, ListenQueue)) {
        sock::Close(l->socket);
        throw EIdSocketError(err);
    }
    binding.BoundPort = sock::LocalPort(l->socket);
    return l;
}

void TIdTCPServer::StartListenerThread(Listener* l) {
    l->server = this;
    auto entry = [](void* p) {
        auto* self = static_cast<Listener*>(p);
        self->server->ListenLoop(self);
    };
    l->done = false;
    if (!sock::StartThread(entry, l, sock::ConnectionThreadStack())) {
        l->done = true;
        throw EIdException("Could not start the listener thread");
    }
}

void TIdTCPServer::Activate() {
    if (Bindings.empty()) {
        TIdSocketHandle entry;
        entry.Port = DefaultPort;
        Bindings.push_back(entry);
    }
    try {
        for (auto& binding : Bindings) {
            listeners_.push_back(OpenListener(binding));
            StartListenerThread(listeners_.back().get());
        }
    } catch (...) {
        StopListeners();
        throw;
    }
    {
        std::lock_guard<std::mutex> lk(threadsLock_);
        parking_ = true;
    }
    active_ = true;
}

void TIdTCPServer::ActivateInPlaceOf(TIdTCPServer& old) {
    if (active_ || !old.active_) throw EIdException("A server takes the place only of an active one");
    if (Bindings.empty()) {
        TIdSocketHandle entry;
        entry.Port = DefaultPort;
        Bindings.push_back(entry);
    }
    // Each binding's listener: one of old's, or opened now. Until old's
    // listeners stop, a failure leaves old as it was.
    std::vector<std::unique_ptr<Listener>> mine(Bindings.size());
    std::vector<int> from(Bindings.size(), -1);  // the index of old's listener taken over
    std::vector<bool> taken(old.listeners_.size(), false);
    for (std::size_t i = 0; i < Bindings.size(); ++i) {
        for (std::size_t j = 0; j < old.listeners_.size() && from[i] < 0; ++j) {
            const Listener& l = *old.listeners_[j];
            if (taken[j] || l.ip != Bindings[i].IP || l.port != Bindings[i].Port || l.tls != Bindings[i].Tls)
                continue;
            taken[j] = true;
            from[i] = static_cast<int>(j);
        }
    }
    // A listener of old's that this server does not keep, on the binding's
    // port and an address overlapping the binding's (every address, or the
    // same one): the only thing in the way when the binding is refused.
    const auto everyAddress = [](const std::string& ip) {
        sock::Address address;
        return ip.empty() ||
               (sock::ParseAddress(ip, address) && address == sock::Address::Any(address.family));
    };
    const auto inTheWay = [&](std::size_t j, const TIdSocketHandle& binding) {
        const Listener& l = *old.listeners_[j];
        return !taken[j] && binding.Port != 0 && l.socket.Valid() &&
               sock::LocalPort(l.socket) == binding.Port &&
               (everyAddress(l.ip) || everyAddress(binding.IP) || l.ip == binding.IP);
    };
    std::vector<std::size_t> blocked;  // bindings refused because of one of old's listeners
    try {
        for (std::size_t i = 0; i < Bindings.size(); ++i) {
            if (from[i] >= 0) continue;
            try {
                mine[i] = OpenListener(Bindings[i]);
            } catch (const EIdCouldNotBindSocket&) {
                bool ours = false;
                for (std::size_t j = 0; j < old.listeners_.size() && !ours; ++j)
                    ours = inTheWay(j, Bindings[i]);
                if (!ours) throw;
                blocked.push_back(i);
            }
        }
    } catch (...) {
        for (auto& l : mine)
            if (l) sock::Close(l->socket);
        throw;
    }
    // Old stops accepting; clients that connect from here on wait in the
    // queues of the sockets taken over until this server's threads accept.
    old.StopListenerThreads();
    // Old's listeners closed for a blocked binding, and what puts old back
    // as it was: those open again, and every one of old's listening.
    // (Each with the port it held: a listener asked for any port gets
    // the same one back.)
    std::vector<std::pair<std::size_t, int>> closed;
    const auto restoreOld = [&] {
        for (const auto& [j, held] : closed) {
            TIdSocketHandle binding;
            binding.IP = old.listeners_[j]->ip;
            binding.Port = held;
            binding.Tls = old.listeners_[j]->tls;
            try {
                old.listeners_[j] = old.OpenListener(binding);
            } catch (const std::exception& e) {
                old.ReportListenFailure(e);
            }
        }
        try {
            for (auto& l : old.listeners_)
                if (l->socket.Valid()) old.StartListenerThread(l.get());
        } catch (...) {
            old.ReportListenFailure(EIdException("Could not start the listener thread"));
        }
    };
    if (!blocked.empty()) {
        // Moving a port between every address and one of them: the system
        // refuses the new socket while the old one holds the port, so the
        // old one closes first (its queued clients are old's to serve).
        // A client connecting in the moment between is refused.
        for (std::size_t j = 0; j < old.listeners_.size(); ++j) {
            bool inWay = false;
            for (std::size_t i : blocked) inWay = inWay || inTheWay(j, Bindings[i]);
            if (!inWay) continue;
            closed.emplace_back(j, sock::LocalPort(old.listeners_[j]->socket));
            old.AcceptQueued(*old.listeners_[j]);
            sock::Close(old.listeners_[j]->socket);
        }
        try {
            for (std::size_t i : blocked) mine[i] = OpenListener(Bindings[i]);
        } catch (...) {
            for (auto& l : mine)
                if (l) sock::Close(l->socket);
            restoreOld();
            throw;
        }
    }
    for (std::size_t i = 0; i < Bindings.size(); ++i) {
        if (from[i] < 0) continue;
        mine[i] = std::move(old.listeners_[static_cast<std::size_t>(from[i])]);
        Bindings[i].BoundPort = sock::LocalPort(mine[i]->socket);
    }
    for (auto& l : mine) listeners_.push_back(std::move(l));
    try {
        for (auto& l : listeners_) StartListenerThread(l.get());
    } catch (...) {
        // Everything goes back to old, which listens again as before.
        StopListenerThreads();
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            if (from[i] >= 0)
                old.listeners_[static_cast<std::size_t>(from[i])] = std::move(listeners_[i]);
            else
                sock::Close(listeners_[i]->socket);
        }
        listeners_.clear();
        restoreOld();
        throw;
    }
    {
        std::lock_guard<std::mutex> lk(threadsLock_);
        parking_ = true;
    }
    active_ = true;
    // What this server's bindings do not name closes only now that the new
    // listeners run; the clients already in its queue are old's to serve.
    for (auto& l : old.listeners_) {
        if (!l) continue;
        old.AcceptQueued(*l);
        sock::Close(l->socket);
    }
    old.listeners_.clear();
    old.Retire();
}

void TIdTCPServer::AcceptQueued(Listener& listener) {
    for (;;) {
        sock::Handle client;
        if (sock::Accept(listener.socket, client) != 0) return;
        Accepted(client, listener.tls);
    }
}

void TIdTCPServer::Retire() {
    std::lock_guard<std::mutex> lk(threadsLock_);
    retired_ = true;
    parking_ = false;
    for (Parked* p : parked_) {
        p->exit = true;
        p->wake.notify_one();
    }
    parked_.clear();
    if (NoThreadsLocked()) NotifyDrainedLocked();
}

void TIdTCPServer::NotifyDrainedLocked() {
    if (!retired_ || !OnDrained) return;
    try {
        OnDrained();
    } catch (...) {
    }
}

bool TIdTCPServer::Drained() const {
    std::lock_guard<std::mutex> lk(threadsLock_);
    return retired_ && NoThreadsLocked();
}

bool TIdTCPServer::WaitNoThreads(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lk(threadsLock_);
    return threadsEmpty_.wait_until(lk, deadline, [this] { return NoThreadsLocked(); });
}

std::size_t TIdTCPServer::EndSessions(const std::function<bool(TIdPeerThread&)>& refuse, const char* ending) {
    std::size_t ended = 0;
    {
        std::lock_guard<std::mutex> lk(threadsLock_);
        for (TIdPeerThread* t : threads_) {
            if (t->stopEnding_ || t->StopRequest.requested.load() || !refuse(*t)) continue;
            t->stopEnding_ = ending;
            t->StopRequest.requested.store(true, std::memory_order_release);
            ++ended;
        }
        if (ended == 0) return 0;
        ++endWaiters_;
    }
    // The event wakes every thread of the server; those the request is not
    // for wait on (TIdStopRequest::WokenForThisThread) until it is reset.
    connectionStop_.Set();
    {
        std::unique_lock<std::mutex> lk(threadsLock_);
        threadLeft_.wait_for(lk, std::chrono::milliseconds(std::max(0, TerminateWaitTime)), [this] {
            for (const TIdPeerThread* t : threads_)
                if (t->stopEnding_) return false;
            return true;
        });
        --endWaiters_;
    }
    // A thread that has not looked yet still sees its request at its next step.
    connectionStop_.Reset();
    return ended;
}

void TIdTCPServer::StopListenerThreads() {
    listenerStop_.Set();
    for (auto& l : listeners_) {
        std::unique_lock<std::mutex> lk(l->lock);
        l->ended.wait(lk, [&] { return l->done; });
    }
    listenerStop_.Reset();
}

void TIdTCPServer::StopListeners() {
    StopListenerThreads();
    for (auto& l : listeners_) sock::Close(l->socket);
    listeners_.clear();
}

void TIdTCPServer::Deactivate() {
    RequestStop();
    WaitForStop();
}

void TIdTCPServer::RequestStop() {
    StopListeners();

    // Ask every live connection thread to stop; each closes its own client
    // connection as soon as it looks, wherever it was blocked.
    {
        std::lock_guard<std::mutex> lk(threadsLock_);
        for (TIdPeerThread* t : threads_) t->StopRequest.requested.store(true);
        // Parked threads exit, and no thread parks from now on.
        parking_ = false;
        for (Parked* p : parked_) {
            p->exit = true;
            p->wake.notify_one();
        }
        parked_.clear();
    }
    connectionStop_.Set();
}

void TIdTCPServer::WaitForStop() {
    const int steps = TerminateWaitTime / 250;
    {
        std::unique_lock<std::mutex> lk(threadsLock_);
        threadsEmpty_.wait_for(lk, std::chrono::milliseconds(250LL * steps),
                               [this] { return NoThreadsLocked(); });
        if (!NoThreadsLocked()) throw EIdTerminateThreadTimeout(kMsgTerminateThreadTimeout);
    }
    connectionStop_.Reset();
    active_ = false;
}

void TIdTCPServer::ListenLoop(Listener* listener) {
    for (;;) {
        sock::WaitItem item{&listener->socket, sock::kRead, 0};
        int rc = sock::Wait(&item, 1, &listenerStop_, -1);
        if (rc == sock::kWaitWoken) break;
        if (rc < 0) {
            if (sock::Wait(nullptr, 0, &listenerStop_, 100) == sock::kWaitWoken) break;
            continue;
        }
        // Take every client that is waiting, a bounded number per wake.
        for (int i = 0; i < 64; ++i) {
            sock::Handle client;
            int err = sock::Accept(listener->socket, client);
            if (err == sock::kEWOULDBLOCK) break;
            if (err != 0) {
                ReportListenFailure(EIdSocketError(err));
                // Out of descriptors and the like: back off instead of spinning.
                sock::Wait(nullptr, 0, &listenerStop_, 100);
                break;
            }
            Accepted(client, listener->tls);
        }
    }
    std::lock_guard<std::mutex> lk(listener->lock);
    listener->done = true;
    listener->ended.notify_all();
}

const TIdRFCReply* TIdTCPServer::LimitReply(TIdConnectionCounts::TLimit limit) {
    switch (limit) {
        case TIdConnectionCounts::TLimit::kTotal: return &MaxConnectionReply;
        case TIdConnectionCounts::TLimit::kPerClient: return &MaxConnectionsPerClientReply;
        case TIdConnectionCounts::TLimit::kNone: break;
    }
    return nullptr;
}

const TIdRFCReply* TIdTCPServer::LimitReachedLocked(const std::string& clientKey) {
    return LimitReply(Counts->Reached(clientKey, MaxConnections, MaxConnectionsPerClient));
}

namespace {

// The client's address as the per-client limit counts it: an IPv4 client
// is the same client whichever listener took it. Empty when unknown.
std::string ClientKey(const sock::Address* peer) {
    std::string key;
    if (!peer) return key;
    const sock::Address plain = Unmapped(*peer);
    const std::size_t size = plain.family == sock::Family::kIPv4 ? 4 : 16;
    key.assign(1, static_cast<char>(plain.family));
    key.append(reinterpret_cast<const char*>(plain.bytes), size);
    return key;
}

}  // namespace

void TIdTCPServer::ReportListenFailure(const std::exception& e) {
    if (!OnListenException) return;
    try {
        OnListenException(e);
    } catch (...) {
    }
}

void TIdTCPServer::Accepted(sock::Handle client, bool tls) {
    sock::Address address;
    const sock::Address* peer = sock::PeerAddress(client, address) ? &address : nullptr;
    const bool balancer = InAny(TrustedProxies, peer);
    const std::string clientKey = balancer ? std::string() : ClientKey(peer);
    if (TurnedAway(client, peer, clientKey, balancer, tls)) return;
    // Without NODELAY the connection still works, only slower: reported, not refused.
    if (int err = sock::SetNoDelay(client); err != 0) ReportListenFailure(EIdSocketError(err));
    std::unique_ptr<TIdPeerThread> thread = NewConnectionThread(client, peer, tls);
    if (!thread) return;
    thread->viaBalancer_ = balancer;
    if (!Enlisted(*thread, peer, clientKey)) return;
    if (KeepsRecords()) {
        TIdSessionRecord& record = thread->Session;
        record.Started = std::chrono::system_clock::now();
        record.StartedSteady = std::chrono::steady_clock::now();
        if (peer) record.ClientAddress = sock::ToText(Unmapped(*peer));
        record.ClientPort = sock::PeerPort(thread->Connection->Socket());
        if (Sessions) Sessions->Join(record);
    }
    // The started thread owns its object from here on (ThreadEntry).
    TIdPeerThread* handedOver = thread.release();
    if (!HandToParked(handedOver) && !StartConnectionThread(&TIdPeerThread::ThreadEntry, handedOver))
        NotStarted(std::unique_ptr<TIdPeerThread>(handedOver));  // it never ran: still ours to free
}

bool TIdTCPServer::Allowed(const sock::Address* peer) const { return AllowedBy(ClientAllowList, peer); }

bool TIdTCPServer::TurnedAway(sock::Handle& client, const sock::Address* peer, const std::string& clientKey,
                              bool balancer, bool tls) {
    const TIdRFCReply* reply = nullptr;
    const char* reason = nullptr;
    if (!balancer && !Allowed(peer)) {
        reply = &ClientRefusedReply;
        reason = "not in ClientAllowList";
    }
    // Over a limit: turned away before anything is created for the client.
    if (!reply) {
        std::lock_guard<std::mutex> lk(threadsLock_);
        reply = LimitReachedLocked(clientKey);
        if (reply) reason = LimitReason(reply);
    }
    if (!reply) return false;
    Refuse(client, *reply, tls);
    RecordRefusal(client, peer, reason);
    sock::Close(client);
    return true;
}

const char* TIdTCPServer::LimitReason(const TIdRFCReply* reply) const {
    return reply == &MaxConnectionReply ? "MaxConnections reached" : "MaxConnectionsPerClient reached";
}

std::unique_ptr<TIdPeerThread> TIdTCPServer::NewConnectionThread(sock::Handle client,
                                                                 const sock::Address* peer, bool tls) {
    std::unique_ptr<TIdPeerThread> thread;
    try {
        thread = ThreadClass(true);
        thread->server_ = this;
        thread->StopRequest.event = &connectionStop_;
        thread->Connection = std::make_unique<TIdTCPServerConnection>(this, client, peer);
        thread->Connection->SetFromTlsListener(tls);
        thread->Connection->SetStopRequest(&thread->StopRequest);
        return thread;
    } catch (const std::exception& e) {
        // The connection is created last: when anything failed, the socket is still ours.
        if (!thread || !thread->Connection) {
            Refuse(client, ThreadFailureReply, tls);
            RecordRefusal(client, peer, "no connection thread");
            sock::Close(client);
        }
        ReportListenFailure(e);
        return nullptr;
    }
}

bool TIdTCPServer::TookProxyHeader(TIdPeerThread& thread) {
    TIdTCPServerConnection& connection = *thread.Connection;
    sock::Address balancer;
    const bool balancerKnown = connection.PeerAddress(balancer);
    const std::string from = "the load balancer " + (balancerKnown ? sock::ToText(Unmapped(balancer)) : "?") +
                             " port " + std::to_string(sock::PeerPort(connection.Socket()));
    proxy_header::Result header;
    std::string bytes;
    connection.SetDeadline(TIdTCPConnection::Clock::now() +
                           std::chrono::milliseconds(std::max(1, ProxyHeaderTimeoutMs)));
    try {
        for (;;) {
            header = proxy_header::Parse(bytes);
            if (header.state != proxy_header::State::kIncomplete) break;
            bytes += connection.ReadExactly(header.need);
        }
    } catch (const EIdReadTimeout&) {
        header.state = proxy_header::State::kInvalid;
        header.problem =
            "no PROXY header within " + std::to_string(std::max(1, ProxyHeaderTimeoutMs)) + " ms";
    } catch (const EIdSocketError&) {
        throw;  // a stop request, a reset: the connection's own end
    } catch (const EIdException&) {
        if (connection.StopWasRequested()) throw;  // the server stops: no fault of the balancer's
        header.state = proxy_header::State::kInvalid;
        header.problem = "closed before its PROXY header was complete";
    }
    if (header.state != proxy_header::State::kComplete) {
        const std::string problem = header.problem + " from " + from;
        thread.Session.EndWith(std::string(session_end::kRefusedPrefix) + problem);
        if (OnException) {
            try {
                OnException(&thread, EIdException("Connection closed: " + problem));
            } catch (...) {
            }
        }
        connection.Disconnect();
        return false;
    }

    // From here the client is the one the header names.
    sock::Address client = balancer;
    if (header.hasClient) {
        client = Unmapped(header.client);
        connection.SetClientAddress(client);
        if (KeepsRecords()) {
            TIdSessionRecord& record = thread.Session;
            record.Change([&] {
                record.ClientAddress = sock::ToText(client);
                record.ClientPort = header.clientPort;
            });
        }
    }
    const sock::Address* known = header.hasClient || balancerKnown ? &client : nullptr;
    const TIdRFCReply* refusal = nullptr;
    const char* reason = nullptr;
    if (!Allowed(known)) {
        refusal = &ClientRefusedReply;
        reason = "not in ClientAllowList";
    } else {
        // Counted as the listener counts a client of its own; the total
        // was counted when the balancer's connection was taken.
        const std::string key = ClientKey(known);
        std::lock_guard<std::mutex> lk(threadsLock_);
        if (!Counts->AdmitClient(key, MaxConnectionsPerClient)) {
            refusal = &MaxConnectionsPerClientReply;
            reason = LimitReason(refusal);
        } else {
            thread.clientKey_ = key;
            thread.ruleClient_ =
                known ? TIdPeerThread::TRuleClient::kKnown : TIdPeerThread::TRuleClient::kUnknown;
            if (known) thread.ruleAddress_ = *known;
        }
    }
    if (!refusal) {
        connection.ClearDeadline();
        return true;
    }
    thread.Session.EndWith(std::string(session_end::kRefusedPrefix) + reason);
    // A client of a TLS listener gets no line in clear, as at the listener.
    if (!refusal->IsEmpty() && !connection.FromTlsListener()) connection.WriteReply(*refusal);
    connection.Disconnect();
    return false;
}

bool TIdTCPServer::Enlisted(TIdPeerThread& thread, const sock::Address* peer, const std::string& clientKey) {
    // Checked again as the thread joins the list: another listener may have
    // taken the last place meanwhile.
    thread.clientKey_ = clientKey;
    if (!thread.viaBalancer_) {
        thread.ruleClient_ = peer ? TIdPeerThread::TRuleClient::kKnown : TIdPeerThread::TRuleClient::kUnknown;
        if (peer) thread.ruleAddress_ = Unmapped(*peer);
    }
    const TIdRFCReply* refusal = nullptr;
    {
        std::lock_guard<std::mutex> lk(threadsLock_);
        refusal = LimitReply(Counts->Admit(clientKey, MaxConnections, MaxConnectionsPerClient));
        if (!refusal) thread.listPos_ = threads_.insert(threads_.end(), &thread);
    }
    if (!refusal) return true;
    Refuse(thread.Connection->Socket(), *refusal, thread.Connection->FromTlsListener());
    RecordRefusal(thread.Connection->Socket(), peer, LimitReason(refusal));
    thread.Connection->Disconnect();
    return false;
}

void TIdTCPServer::NotStarted(std::unique_ptr<TIdPeerThread> thread) {
    Refuse(thread->Connection->Socket(), ThreadFailureReply, thread->Connection->FromTlsListener());
    if (KeepsRecords()) {
        thread->Session.EndWith(std::string(session_end::kRefusedPrefix) + "no connection thread");
        SessionEnded(thread->Session);
    }
    thread->Connection->Disconnect();
    ThreadFinishing(thread.get());
    thread.reset();
    ThreadEnded();
    ReportListenFailure(EIdException("Could not start a connection thread"));
}

void TIdTCPServer::SessionEnded(TIdSessionRecord& record) {
    record.Duration = std::chrono::steady_clock::now() - record.StartedSteady;
    if (Sessions) Sessions->Leave(record);
    if (!OnSessionEnd) return;
    try {
        OnSessionEnd(record);
    } catch (...) {
    }
}

void TIdTCPServer::RecordRefusal(const sock::Handle& client, const sock::Address* peer, const char* reason) {
    if (Sessions) Sessions->Refused(reason);
    if (!OnSessionEnd) return;
    TIdSessionRecord record;
    record.Started = std::chrono::system_clock::now();
    record.StartedSteady = std::chrono::steady_clock::now();
    if (peer) record.ClientAddress = sock::ToText(Unmapped(*peer));
    record.ClientPort = sock::PeerPort(client);
    record.Ending = std::string(session_end::kRefusedPrefix) + reason;
    SessionEnded(record);
}

bool TIdTCPServer::StartConnectionThread(void (*entry)(void*), void* arg) {
    return sock::StartThread(entry, arg, sock::ConnectionThreadStack());
}

void TIdTCPServer::ThreadFinishing(TIdPeerThread* thread) {
    std::lock_guard<std::mutex> lk(threadsLock_);
    threads_.erase(thread->listPos_);
    Counts->ClientLeft(thread->clientKey_);
    ++finishing_;
    if (endWaiters_ > 0) threadLeft_.notify_all();
}

bool TIdTCPServer::HandToParked(TIdPeerThread* thread) {
    std::lock_guard<std::mutex> lk(threadsLock_);
    if (parked_.empty()) return false;
    Parked* p = parked_.back();
    parked_.pop_back();
    p->next = thread;
    p->wake.notify_one();
    return true;
}

TIdPeerThread* TIdTCPServer::ThreadEndedOrParked() {
    std::unique_lock<std::mutex> lk(threadsLock_);
    --finishing_;
    Counts->Left();
    TIdPeerThread* next = nullptr;
    if (parking_ && parked_.size() < static_cast<std::size_t>(std::max(0, MaxIdleThreads))) {
        Parked me;
        parked_.push_back(&me);
        ++idle_;
        me.wake.wait_for(lk, std::chrono::milliseconds(std::max(0, IdleThreadMs)),
                         [&] { return me.next || me.exit; });
        if (!me.next && !me.exit) {
            // Waited long enough: off the park (unless a hand-over took it meanwhile).
            for (auto it = parked_.begin(); it != parked_.end(); ++it) {
                if (*it == &me) {
                    parked_.erase(it);
                    break;
                }
            }
        }
        --idle_;
        next = me.next;
    }
    if (!next && NoThreadsLocked()) {
        threadsEmpty_.notify_all();
        NotifyDrainedLocked();
    }
    return next;
}

void TIdTCPServer::ThreadEnded() {
    std::lock_guard<std::mutex> lk(threadsLock_);
    --finishing_;
    Counts->Left();
    if (NoThreadsLocked()) {
        threadsEmpty_.notify_all();
        NotifyDrainedLocked();
    }
}
