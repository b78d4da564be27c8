// One-line texts of server failures, and their rate limits.
#include "control/ServerErrors.h"

#include "base/OneLine.h"
#include "net/IdException.h"

std::string ServerErrorLine(const char* where, const std::exception& e) {
    return std::string(where) + ": " + one_line::WithoutControls(FailureText(e), kServerErrorTextMax);
}

bool TErrorRateLimit::Allow(Clock::time_point now, std::size_t& dropped) {
    dropped = 0;
    if (!started_ || now - windowStart_ >= window_) {
        started_ = true;
        windowStart_ = now;
        sent_ = 0;
    }
    if (sent_ >= burst_) {
        ++dropped_;
        return false;
    }
    ++sent_;
    dropped = dropped_;
    dropped_ = 0;
    return true;
}

bool TErrorRateLimit::Idle(Clock::time_point now) const {
    return !started_ || (now - windowStart_ >= window_ && dropped_ == 0);
}

bool TSourceRateLimit::Allow(const std::string& source, Clock::time_point now, std::size_t& dropped) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        if (sources_.size() >= kMaxSources) {
            for (auto at = sources_.begin(); at != sources_.end();)
                at = at->second.Idle(now) ? sources_.erase(at) : std::next(at);
        }
        if (sources_.size() >= kMaxSources) return others_.Allow(now, dropped);
        it = sources_.emplace(source, TErrorRateLimit(burst_, window_)).first;
    }
    return it->second.Allow(now, dropped);
}
