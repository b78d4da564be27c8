// A TCP server with one listener thread per binding and one thread per
// client connection. Each connection thread runs the server's three
// per-connection hooks: StartConnection once, RelayPass over and over while
// the client stays connected, EndConnection once; then the thread's cleanup.
//
// Deactivation stops the listeners, asks every connection thread to stop
// (its client connection counts as closed from then on) and waits for the
// threads in steps of 250 ms, at most TerminateWaitTime.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/IdException.h"
#include "net/IdRFCReply.h"
#include "net/IdTCPConnection.h"
#include "net/sock.h"

class TIdTCPServer;
class TIdPeerThread;

enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

// A listening entry. An empty IP means every local IPv4 address.
struct TIdSocketHandle {
    std::string IP;
    int Port = 0;
    int BoundPort = 0;  // the port actually bound while active (Port 0: chosen by the system)
};

// Creates a connection thread of a given class, suspended.
using TIdPeerThreadClass = TIdPeerThread* (*)(bool createSuspended);

template <class T>
TIdPeerThread* MakePeerThread(bool createSuspended) {
    return new T(createSuspended);
}

// One client connection's thread. It frees itself when it ends.
class TIdPeerThread {
public:
    explicit TIdPeerThread(bool createSuspended);
    virtual ~TIdPeerThread();
    TIdPeerThread(const TIdPeerThread&) = delete;
    TIdPeerThread& operator=(const TIdPeerThread&) = delete;

    TIdTCPServerConnection* Connection = nullptr;
    TIdTCPServer* Server() const { return server_; }

    bool Stopped() const { return stopped_; }
    void Stop() { stopped_ = true; }

    // The cleanup step; overrides free their own objects first, then call
    // this, which frees the client connection and leaves the server's list.
    virtual void CleanupConnection();

    // Shared with the connections this thread owns.
    TIdStopRequest StopRequest;

private:
    friend class TIdTCPServer;
    static void ThreadEntry(void* self);
    void Run();

    TIdTCPServer* server_ = nullptr;
    bool stopped_ = false;
    bool listed_ = false;
    std::list<TIdPeerThread*>::iterator listPos_;
};

class TIdTCPServer {
public:
    explicit TIdTCPServer(void* owner = nullptr);
    virtual ~TIdTCPServer();
    TIdTCPServer(const TIdTCPServer&) = delete;
    TIdTCPServer& operator=(const TIdTCPServer&) = delete;

    bool Active() const { return active_; }
    void SetActive(bool value);

    // Per-connection hooks, run on the connection's thread.
    virtual void StartConnection(TIdPeerThread* thread);
    virtual bool RelayPass(TIdPeerThread* thread);
    virtual void EndConnection(TIdPeerThread* thread);

    std::size_t LiveThreadCount() const;

    int DefaultPort = 0;
    std::vector<TIdSocketHandle> Bindings;
    TIdRFCReply Greeting;
    int ListenQueue;  // the system's maximum backlog
    int MaxConnections = 0;
    TIdRFCReply MaxConnectionReply;
    TIdReuseSocket ReuseSocket = rsOSDependent;
    int TerminateWaitTime = 5000;
    TIdPeerThreadClass ThreadClass = &MakePeerThread<TIdPeerThread>;

    std::function<void(TIdPeerThread*)> OnConnect;
    std::function<void(TIdPeerThread*)> OnExecute;
    std::function<void(TIdPeerThread*)> OnDisconnect;
    std::function<void(TIdPeerThread*, const std::exception&)> OnException;
    std::function<void(const std::exception&)> OnListenException;

protected:
    // Stops the server and waits for every connection thread. A class that
    // adds members its connection threads read calls this in its own
    // destructor: once that has run, those members are gone and the
    // threads' calls would reach a half-destroyed object.
    void StopForDestruction();

private:
    friend class TIdPeerThread;
    struct Listener;

    void Activate();
    void Deactivate();
    void StopListeners();
    void ListenLoop(Listener* listener);
    void Accepted(sock::Handle client);
    void ThreadEnded(TIdPeerThread* thread);

    bool active_ = false;
    std::vector<std::unique_ptr<Listener>> listeners_;
    sock::WakeEvent listenerStop_;
    sock::WakeEvent connectionStop_;

    mutable std::mutex threadsLock_;
    std::condition_variable threadsEmpty_;
    std::list<TIdPeerThread*> threads_;
};
