// The connections a proxy holds at once, in total and by client address,
// as MaxConnections and MaxConnectionsPerClient count them. One count may
// be shared by several server objects: a server that replaced another for
// new settings counts the sessions the old one still serves, so a limit
// holds across the change.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class TIdConnectionCounts {
public:
    enum class TLimit { kNone, kTotal, kPerClient };

    // Which limit a new connection from `clientKey` would pass (0: no
    // limit; an empty key is counted only in the total).
    TLimit Reached(const std::string& clientKey, int maxTotal, int maxPerClient) const;
    // The same, and when no limit is reached the connection is counted.
    TLimit Admit(const std::string& clientKey, int maxTotal, int maxPerClient);
    // Counts a connection already in the total for its client as well,
    // unless that client has maxPerClient connections already (0: no
    // limit); false then. An empty key is not counted.
    bool AdmitClient(const std::string& clientKey, int maxPerClient);
    // A connection leaves in two steps, as its thread does: off its
    // client's count, then (once its objects are freed) off the total.
    void ClientLeft(const std::string& clientKey);
    void Left();

    std::size_t Total() const;

private:
    TLimit ReachedLocked(const std::string& clientKey, int maxTotal, int maxPerClient) const;

    mutable std::mutex lock_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> perClient_;
};
