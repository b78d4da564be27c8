// The servers that applied settings replaced, until their last session ends.
#include "control/RetiredServers.h"

// Keeps replaced servers in a list until they drain, and frees them on a reaper thread that sleeps
// until Wake sets a flag. The reaper must end before the list is cleared, since both change it and
// no owner's lock is taken here. Clearing in the body, rather than leaving it to member
// destruction, frees the servers while the mutex and condition variable that Wake uses still
// exist.
TRetiredServers::~TRetiredServers() {
    StopReaper();
    servers_.clear();
}

void TRetiredServers::Add(std::unique_ptr<TServer> server) {
    servers_.push_back(std::move(server));
    if (reaper_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(reaperLock_);
        // Left set by an earlier StopReaper, this flag would end the new thread at once.
        // reaperDue_ is not reset, so a Wake that came before the thread started still counts.
        reaperCancel_ = false;
    }
    reaper_ = std::thread([this] { ReapLoop(); });
}

std::size_t TRetiredServers::LiveSessions() const {
    std::size_t live = 0;
    for (const auto& server : servers_) live += server->LiveThreadCount();
    return live;
}

void TRetiredServers::EndSessions(const std::function<bool(TIdPeerThread&)>& refuse, const char* ending,
                                  std::size_t& live, std::size_t& ended) {
    for (auto& server : servers_) {
        // Both totals are added to, not set, so the caller chooses where they start. The count is
        // taken before the sessions are asked to end.
        live += server->LiveThreadCount();
        ended += server->EndSessions(refuse, ending);
    }
}

void TRetiredServers::RequestStop() {
    for (auto& server : servers_) server->RequestStop();
}

bool TRetiredServers::WaitNoThreads(std::chrono::steady_clock::time_point deadline) const {
    bool ended = true;
    // The wait stands left of && so that every server is waited for, even after one has missed the
    // shared deadline.
    for (const auto& server : servers_) ended = server->WaitNoThreads(deadline) && ended;
    return ended;
}

void TRetiredServers::ReapDrained() {
    std::erase_if(servers_, [](const std::unique_ptr<TServer>& server) { return server->Drained(); });
}

void TRetiredServers::Wake() {
    std::lock_guard<std::mutex> lk(reaperLock_);
    reaperDue_ = true;
    reaperWake_.notify_one();
}

void TRetiredServers::StopReaper() {
    if (!reaper_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(reaperLock_);
        reaperCancel_ = true;
    }
    reaperWake_.notify_one();
    // The reaper may be waiting for the owner's lock just now; a caller holding that lock would
    // wait here for ever.
    reaper_.join();
}

void TRetiredServers::ReapLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(reaperLock_);
            reaperWake_.wait(lk, [this] { return reaperDue_ || reaperCancel_; });
            // Cancelling wins over a pending wake, so servers drained by then stay listed.
            if (reaperCancel_) return;
            reaperDue_ = false;
        }
        // A drained server may be freed at once: it has no listener, so no
        // thread can join it any more.
        std::lock_guard<std::recursive_mutex> owner(ownerLock_);
        // reaperLock_ is already released here, so Wake need not wait while servers are freed.
        // Several wakes before this pass are served by one, as it looks at the whole list.
        ReapDrained();
    }
}
