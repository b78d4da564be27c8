// Waiting in tests without guessing how long something takes: a predicate
// polled until it holds or a generous deadline passes, and the time left to
// a deadline for calls that take a timeout. A loaded machine makes a wait
// longer; only a fault makes it fail, and then as an assertion, not a hang.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

using Clock = std::chrono::steady_clock;

// How long a test waits for something that takes milliseconds when the
// machine is idle: far beyond any scheduling delay, short of the run's limit.
constexpr int kSettleMs = 30000;

// Milliseconds until the deadline, 0 once it has passed.
inline int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

inline Clock::time_point DeadlineIn(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// True as soon as pred() holds; false when it still does not at the deadline.
template <class Pred>
bool WaitUntil(Pred pred, Clock::time_point deadline) {
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = kSettleMs) {
    return WaitUntil(pred, DeadlineIn(timeoutMs));
}

// Waits until value() is at most `limit`; returns the last value seen.
template <class F>
long SettlesAtOrBelow(F value, long limit, int timeoutMs = kSettleMs) {
    long v = value();
    WaitUntil([&] { return (v = value()) <= limit; }, timeoutMs);
    return v;
}

}  // namespace testing_support
