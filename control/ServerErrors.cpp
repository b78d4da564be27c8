// One-line texts of server failures, and their rate limits.
#include "control/ServerErrors.h"

#include "base/HostPort.h"
#include "base/OneLine.h"
#include "net/IdException.h"

namespace {

// The system's text for a socket error, without the full stop that ends it.
std::string SystemWords(int code) {
    std::string text = SocketErrorText(code);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string ListenReason(const std::exception& cause) {
    if (const auto* socket = dynamic_cast<const EIdSocketError*>(&cause)) {
        // A socket error the system has no words for falls through to the checks below, so the
        // reason is not left blank.
        std::string words = SystemWords(socket->LastError());
        if (!words.empty()) return words;
    }
    // A bind failure that carries no socket error number is told in the words for an address in
    // use.
    if (dynamic_cast<const EIdCouldNotBindSocket*>(&cause)) return SystemWords(sock::kEADDRINUSE);
    return one_line::WithoutControls(FailureMessage(cause), kServerErrorTextMax);
}

}  // namespace

EListenFailure::EListenFailure(const std::string& address, int port, const std::exception& cause)
    : EIdException(FailureKind(cause), FailureMessage(cause)),
      operatorText_("cannot listen on " + HostPortText(address.empty() ? "*" : address, port) + ": " +
                    ListenReason(cause)),
      address_(address),
      port_(port) {}

TLogPriority ServerErrorPriority(const std::string& line) {
    // A match at position 0 is required: the same words later in the line, say inside a quoted
    // message, leave it an error.
    return line.rfind(kConnectionError, 0) == 0 ? TLogPriority::kWarning : TLogPriority::kError;
}

std::string OperatorText(const std::exception& e) {
    if (const auto* listen = dynamic_cast<const EListenFailure*>(&e)) return listen->OperatorText();
    return one_line::WithoutControls(e.what(), 4 * kServerErrorTextMax);
}

std::string ServerErrorLine(const char* where, const std::exception& e) {
    std::string text = FailureText(e);
    const auto* socket = dynamic_cast<const EIdSocketError*>(&e);
    // The text is replaced only if the system has words for the error; otherwise FailureText
    // stays, number and all.
    if (socket && !SocketErrorNumbersInMessages() && *SocketErrorText(socket->LastError()))
        text = "[" + socket->Kind() + "] " + SocketErrorText(socket->LastError());
    return std::string(where) + ": " + one_line::WithoutControls(text, kServerErrorTextMax);
}

bool TErrorRateLimit::Allow(Clock::time_point now, std::size_t& dropped) {
    dropped = 0;
    // Windows are not on a fixed grid: a new one opens with the first line asked about once
    // window_ has passed, exactly window_ later included.
    if (!started_ || now - windowStart_ >= window_) {
        started_ = true;
        windowStart_ = now;
        sent_ = 0;
    }
    // With a burst of 20, 25 lines in one window send 20 and count 5; the first line of the next
    // window goes out with dropped = 5.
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
    // A limit with an untold count is never idle, so the sweep of sources cannot lose that count.
    return !started_ || (now - windowStart_ >= window_ && dropped_ == 0);
}

bool TSourceRateLimit::Allow(const std::string& source, Clock::time_point now, std::size_t& dropped) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        if (sources_.size() >= kMaxSources) {
            // The sweep walks the whole map, so it runs only when a new source finds every place
            // taken.
            for (auto at = sources_.begin(); at != sources_.end();)
                at = at->second.Idle(now) ? sources_.erase(at) : std::next(at);
        }
        // The source is not entered in the map here, so it gets a limit of its own once a later
        // sweep frees a place. Until then, a dropped count it receives may include lines of other
        // sources sharing this limit.
        if (sources_.size() >= kMaxSources) return others_.Allow(now, dropped);
        it = sources_.emplace(source, TErrorRateLimit(burst_, window_)).first;
    }
    return it->second.Allow(now, dropped);
}
