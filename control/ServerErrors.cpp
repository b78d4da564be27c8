// One-line texts of server failures, and their rate limit.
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
