// The shared connection counts behind the connection limits.
#include "net/ConnectionCounts.h"

TIdConnectionCounts::TLimit TIdConnectionCounts::ReachedLocked(const std::string& clientKey, int maxTotal,
                                                               int maxPerClient) const {
    if (maxTotal > 0 && total_ >= static_cast<std::size_t>(maxTotal)) return TLimit::kTotal;
    if (maxPerClient > 0 && !clientKey.empty()) {
        const auto it = perClient_.find(clientKey);
        if (it != perClient_.end() && it->second >= static_cast<std::size_t>(maxPerClient))
            return TLimit::kPerClient;
    }
    return TLimit::kNone;
}

TIdConnectionCounts::TLimit TIdConnectionCounts::Reached(const std::string& clientKey, int maxTotal,
                                                         int maxPerClient) const {
    std::lock_guard<std::mutex> lk(lock_);
    return ReachedLocked(clientKey, maxTotal, maxPerClient);
}

TIdConnectionCounts::TLimit TIdConnectionCounts::Admit(const std::string& clientKey, int maxTotal,
                                                       int maxPerClient) {
    std::lock_guard<std::mutex> lk(lock_);
    const TLimit limit = ReachedLocked(clientKey, maxTotal, maxPerClient);
    if (limit != TLimit::kNone) return limit;
    ++total_;
    if (!clientKey.empty()) ++perClient_[clientKey];
    return limit;
}

bool TIdConnectionCounts::AdmitClient(const std::string& clientKey, int maxPerClient) {
    if (clientKey.empty()) return true;
    std::lock_guard<std::mutex> lk(lock_);
    if (ReachedLocked(clientKey, 0, maxPerClient) != TLimit::kNone) return false;
    ++perClient_[clientKey];
    return true;
}

void TIdConnectionCounts::ClientLeft(const std::string& clientKey) {
    if (clientKey.empty()) return;
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = perClient_.find(clientKey);
    if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
}

void TIdConnectionCounts::Left() {
    std::lock_guard<std::mutex> lk(lock_);
    if (total_ > 0) --total_;
}

std::size_t TIdConnectionCounts::Total() const {
    std::lock_guard<std::mutex> lk(lock_);
    return total_;
}
