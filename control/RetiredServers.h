// The servers that applied settings replaced: each serves its live sessions
// to the end, and a thread of its own frees it once its last one has gone
// (woken by the server's OnDrained). The owner's lock guards the list: the
// owner holds it at every call but Wake and StopReaper, and the reaper
// takes it before it frees a server, so a server is never freed while the
// owner looks at it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/IdMappedPortNNTP.h"

class TRetiredServers {
public:
    using TServer = TIdServerInstance<TIdMappedNNTP>;

    explicit TRetiredServers(std::recursive_mutex& ownerLock) : ownerLock_(ownerLock) {}
    ~TRetiredServers();
    TRetiredServers(const TRetiredServers&) = delete;
    TRetiredServers& operator=(const TRetiredServers&) = delete;

    // Takes a replaced server; the first one starts the reaper.
    void Add(std::unique_ptr<TServer> server);
    std::size_t Count() const { return servers_.size(); }
    std::size_t LiveSessions() const;
    // Asks the sessions of every server for which `refuse` holds to end,
    // recorded with `ending`; `live` gets the sessions they had before,
    // `ended` those that were asked to end.
    void EndSessions(const std::function<bool(TIdPeerThread&)>& refuse, const char* ending, std::size_t& live,
                     std::size_t& ended);
    // The first half of a stop for every server (TIdTCPServer::RequestStop).
    void RequestStop();
    // Whether every server's threads ended by `deadline`.
    bool WaitNoThreads(std::chrono::steady_clock::time_point deadline) const;
    // Frees the servers that have no session left.
    void ReapDrained();
    // Frees them all (each stops first).
    void Clear() { servers_.clear(); }

    // From any thread: a server drained, the reaper should look.
    void Wake();
    // Ends the reaper thread; without the owner's lock.
    void StopReaper();

private:
    void ReapLoop();

    std::recursive_mutex& ownerLock_;
    std::vector<std::unique_ptr<TServer>> servers_;  // under ownerLock_
    std::thread reaper_;
    std::mutex reaperLock_;
    std::condition_variable reaperWake_;
    bool reaperDue_ = false;
    bool reaperCancel_ = false;
};
