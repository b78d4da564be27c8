// Host texts to addresses, and the name lookup on a thread of its own that a
// waiting connection thread can abandon, one per connection at a time and
// counted for its server until the thread ends.
#include "net/HostLookup.h"

#include <atomic>
#include <memory>

#include "base/AsciiText.h"
#include "net/AddressLiteral.h"
#include "net/IdException.h"
#include "net/IdTCPConnection.h"

namespace {

// The name lookup in use: the system's unless a test replaced it.
std::atomic<Resolver> resolver{&sock::Lookup};

// getaddrinfo and the name-service modules behind it need more stack than a
// connection thread's usual reservation.
std::size_t LookupStack() {
    const std::size_t least = 256u << 10;
    const std::size_t connection = sock::ConnectionThreadStack();
    return connection > least ? connection : least;
}

}  // namespace

// What a lookup thread and its waiter share. The waiter may leave before the
// answer; whichever of them lets go of it last frees it.
struct TIdHostLookup::State {
    std::string host;
    Resolver lookup = nullptr;
    sock::WakeEvent answered;  // set once `error` and `addresses` are final
    std::atomic<bool> finished{false};
    int error = 0;
    std::vector<sock::Address> addresses;
    // The place the lookup holds in its server's count, given back as the
    // lookup thread ends (none: not counted).
    std::shared_ptr<TIdLookupCount> count;
};

namespace {

using LookupState = TIdHostLookup::State;

void RunLookup(LookupState& state) {
    std::vector<sock::Address> found;
    int err = 0;
    try {
        err = state.lookup(state.host, found);
    } catch (...) {
        err = sock::kNO_RECOVERY;
    }
    if (err == 0 && found.empty()) err = sock::kHOST_NOT_FOUND;
    state.error = err;
    state.addresses = std::move(found);
    state.finished.store(true, std::memory_order_release);
    state.answered.Set();
}

// The lookup thread: holds one reference to the state until it is done,
// and its place in the count until the very end.
void LookupThread(void* arg) {
    std::unique_ptr<std::shared_ptr<LookupState>> hold(static_cast<std::shared_ptr<LookupState>*>(arg));
    RunLookup(**hold);
    const std::shared_ptr<TIdLookupCount> count = std::move((*hold)->count);
    hold.reset();
    if (count) count->Give();
}

// The host texts that never go to the name service; false when `host` must
// be looked up. Throws for texts no lookup could answer.
bool Direct(const std::string& host, std::vector<sock::Address>& out) {
    sock::Address address;
    if (ParseHostAddress(host, address)) {
        out.assign(1, address);
        return true;
    }
    if (host.empty() || host.find('\0') != std::string::npos || host.find(':') != std::string::npos)
        throw EIdSocketError(sock::kHOST_NOT_FOUND);
    // The system's lookup would read it as it likes, octal or decimal.
    if (IsAmbiguousDottedQuad(host)) throw EIdException("Host " + host + ": " + AmbiguousAddressRule());
    return false;
}

std::vector<sock::Address> Answer(int err, std::vector<sock::Address>& addresses) {
    if (err != 0) throw EIdSocketError(err);
    if (addresses.empty()) throw EIdSocketError(sock::kHOST_NOT_FOUND);
    return std::move(addresses);
}

// Waits until the lookup has answered. Raises EIdSocketError(10004) when
// the stop request is meant for this thread, and EIdConnectTimeout with
// `timedOut` at the deadline.
void Await(const LookupState& state, const TIdStopRequest* stop, const TIdDeadline& deadline,
           const char* timedOut) {
    const sock::WakeEvent* events[2] = {&state.answered, stop ? stop->event : nullptr};
    const int count = events[1] ? 2 : 1;
    for (;;) {
        const int rc = sock::WaitEvents(events, count, MillisecondsLeft(deadline));
        if (rc == 0) break;
        if (rc == 1) {  // the second event: there is a stop request
            if (stop == nullptr || stop->WokenForThisThread()) throw EIdSocketError(sock::kEINTR);
            if (MillisecondsLeft(deadline) == 0) throw EIdConnectTimeout(timedOut);
            continue;
        }
        if (rc == -1) throw EIdConnectTimeout(timedOut);
        throw EIdSocketError(sock::kEINTR);
    }
    if (!state.finished.load(std::memory_order_acquire)) throw EIdSocketError(sock::kEINTR);
}

constexpr const char* kMsgEarlierLookup =
    "Connect timed out: the name lookup of an earlier login has not ended.";

}  // namespace

int MillisecondsLeft(const TIdDeadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TIdClock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

bool ParseHostAddress(const std::string& host, sock::Address& address) {
    if (ascii::EqualsIgnoringCase(host, "LOCALHOST")) {
        address = sock::Address::Loopback(sock::Family::kIPv4);
        return true;
    }
    return ParseAddressLiteral(host, address);
}

Resolver SetResolverForTesting(Resolver replacement) {
    return resolver.exchange(replacement ? replacement : &sock::Lookup);
}

std::vector<sock::Address> ResolveHost(const std::string& host) {
    std::vector<sock::Address> addresses;
    if (Direct(host, addresses)) return addresses;
    const int err = resolver.load()(host, addresses);
    return Answer(err, addresses);
}

bool TIdLookupCount::TryTake(int limit) {
    int now = running_.load(std::memory_order_relaxed);
    do {
        if (limit > 0 && now >= limit) return false;
    } while (!running_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    return true;
}

void TIdLookupCount::Give() { running_.fetch_sub(1, std::memory_order_acq_rel); }

std::string LookupLimitMessage(int limit) {
    return "Too many name lookups are running (" + std::to_string(limit) +
           " at most); try again later, or log in with an address";
}

TIdHostLookup::TIdHostLookup() = default;

// A lookup still running goes on by itself; its thread frees the state.
TIdHostLookup::~TIdHostLookup() = default;

bool TIdHostLookup::Running() const { return last_ && !last_->finished.load(std::memory_order_acquire); }

std::vector<sock::Address> TIdHostLookup::Resolve(const std::string& host, const TIdStopRequest* stop,
                                                  const TIdDeadline& deadline) {
    std::vector<sock::Address> direct;
    if (Direct(host, direct)) return direct;

    if (Running()) {
        if (ascii::EqualsIgnoringCase(last_->host, host)) {
            // The same name again: its lookup's answer is this one's too.
            const std::shared_ptr<State> state = last_;
            Await(*state, stop, deadline, kMsgConnectTimeout);
            last_.reset();
            return Answer(state->error, state->addresses);
        }
        Await(*last_, stop, deadline, kMsgEarlierLookup);
    }
    last_.reset();

    auto state = std::make_shared<State>();
    state->host = host;
    state->lookup = resolver.load();
    if (Count) {
        if (!Count->TryTake(Limit)) throw EIdException(LookupLimitMessage(Limit));
        state->count = Count;
    }
    auto* threadRef = new std::shared_ptr<State>(state);
    if (!sock::StartThread(&LookupThread, threadRef, LookupStack())) {
        // No thread to spare: look the name up here, unabandonable but answered.
        delete threadRef;
        RunLookup(*state);
        if (state->count) {
            state->count->Give();
            state->count.reset();
        }
    }
    last_ = state;
    Await(*state, stop, deadline, kMsgConnectTimeout);
    last_.reset();
    return Answer(state->error, state->addresses);
}
