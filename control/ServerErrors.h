// Failures inside the running proxy server, made fit for a log line: a
// connection thread's error or a failed accept becomes one short line of
// printable text ("connection error: [EIdSocketError] Socket Error # 10054
// Connection reset by peer."), and a burst of them is thinned so that a
// flood of failing connections cannot flood the log with it; the same
// thinning per client address keeps the connection log's refusal lines in
// bounds. A listener that cannot be opened is told to the operator with its
// address and port in the system's words ("cannot listen on
// 192.0.2.1:119: Cannot assign requested address"), without the socket
// error's number.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "control/StandardErrorLog.h"
#include "net/IdException.h"

// What failed, as the line names it.
inline constexpr const char* kConnectionError = "connection error";
inline constexpr const char* kListenerError = "listener error";

// The priority of a server error line: one connection's failure is a
// warning, any other (a listener's, the server's) an error.
TLogPriority ServerErrorPriority(const std::string& line);

// A listener of the proxy that could not be opened: the address and port
// it was for (an empty address: every address) and the server's failure,
// whose kind and message it keeps, so that what() reads as the server's
// own failure did.
class EListenFailure : public EIdException {
public:
    EListenFailure(const std::string& address, int port, const std::exception& cause);
    // "cannot listen on ADDRESS:PORT: reason"; "*" stands for every
    // address, and a socket error's reason is the system's text alone.
    const std::string& OperatorText() const noexcept { return operatorText_; }
    // The listener that failed: its address (empty for every address) and port.
    const std::string& Address() const noexcept { return address_; }
    int Port() const noexcept { return port_; }

private:
    std::string operatorText_;
    std::string address_;
    int port_;
};

// The text an operator reads for a failure: a listen failure's
// OperatorText, any other's message on one line.
std::string OperatorText(const std::exception& e);

// Longest failure text a line carries; a longer one is cut with "...".
inline constexpr std::size_t kServerErrorTextMax = 200;

// Whether lines for the operator name a socket error by its number: on
// Windows the number is the system's own; elsewhere it is borrowed from
// Windows, and the system's text alone is told. The platform's answer.
bool SocketErrorNumbersInMessages();

// "where: [Kind] message" for a failure of the TCP layer, "where: message"
// for any other; line breaks, tabs and other control bytes become single
// blanks, so the line is one line. A socket error's message is its text
// alone where the numbers are not the system's ("connection error:
// [EIdSocketError] Connection reset by peer.").
std::string ServerErrorLine(const char* where, const std::exception& e);

// At most `burst` lines in each window of `window` length; the rest of a
// window's lines are counted and the count is told once the next window
// lets a line through. Not synchronised: the owner holds a lock.
class TErrorRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit TErrorRateLimit(int burst = 20, Clock::duration window = std::chrono::seconds(10))
        : burst_(burst), window_(window) {}

    // Whether a line may go out at `now`. When it may and lines were
    // dropped before, `dropped` is their number (else 0).
    bool Allow(Clock::time_point now, std::size_t& dropped);
    // Nothing to remember at `now`: its window has passed and no dropped
    // line waits to be told.
    bool Idle(Clock::time_point now) const;

private:
    int burst_;
    Clock::duration window_;
    Clock::time_point windowStart_{};
    bool started_ = false;
    int sent_ = 0;
    std::size_t dropped_ = 0;
};

// The same limit for each source of lines (a client address), so that one
// source's flood thins only its own lines. Up to kMaxSources sources are
// told apart at once; one idle at a new source's arrival is forgotten, and
// while every place is taken the further sources share one limit.
// Synchronised.
class TSourceRateLimit {
public:
    using Clock = TErrorRateLimit::Clock;
    static constexpr std::size_t kMaxSources = 1024;

    explicit TSourceRateLimit(int burst = 20, Clock::duration window = std::chrono::seconds(10))
        : burst_(burst), window_(window), others_(burst, window) {}

    bool Allow(const std::string& source, Clock::time_point now, std::size_t& dropped);

private:
    int burst_;
    Clock::duration window_;
    std::mutex lock_;
    std::map<std::string, TErrorRateLimit> sources_;
    TErrorRateLimit others_;
};
