// Loopback peers for tests: a plain socket on 127.0.0.1 (or another
// loopback address, such as ::1) with helpers that never wait longer than a
// given time, so a fault shows as a failed assertion rather than a hung
// test; and a listener that never answers a connect. The default time is
// the generous settle time: a busy machine only makes the wait longer, and
// a test that expects silence says for how long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/sock.h"
#include "support/wait.h"

namespace testing_support {

class Peer {
public:
    Peer() = default;
    explicit Peer(sock::Handle h) : h_(h) {}
    Peer(Peer&& other) noexcept : h_(other.h_) { other.h_ = sock::Handle{}; }
    Peer& operator=(Peer&& other) noexcept;
    ~Peer() { Close(); }

    // Connects to 127.0.0.1:port; an invalid peer on failure.
    static Peer Connect(int port);
    // Connects to address:port; an invalid peer on failure.
    static Peer Connect(const sock::Address& address, int port);
    // The same from a source address of the caller's choosing (an address
    // of this machine, such as 127.0.0.2).
    static Peer ConnectFrom(const sock::Address& source, const sock::Address& address, int port);

    bool Valid() const { return h_.Valid(); }
    // Sends everything; false when the connection failed.
    bool Send(std::string_view data);
    // Up to n bytes: fewer only when the peer closed or the time ran out.
    std::string Recv(std::size_t n, int timeoutMs = kSettleMs);
    // Through the next LF (included), or what came before a close/timeout.
    std::string RecvLine(int timeoutMs = kSettleMs);
    // Everything until the peer closes, or until the time runs out.
    std::string RecvUntilClosed(int timeoutMs = kSettleMs);
    // Whatever arrives within the time (returns at the first pause after data).
    std::string RecvSome(int timeoutMs = 200);
    // True when the peer closed (orderly or reset) within the time; data
    // that arrives meanwhile is discarded.
    bool WaitClosed(int timeoutMs = kSettleMs);
    // The connection ended with a reset (or another receive error) rather
    // than an orderly close; false while it has not ended.
    bool WasReset() const { return reset_; }
    // True when a close/reset is seen or the time passes with no data.
    bool Silent(int timeoutMs);
    void ShutdownSend() { sock::ShutdownSend(h_); }
    void Close() { sock::Close(h_); }
    void Reset() { sock::Abort(h_); }
    const sock::Handle& Handle() const { return h_; }

private:
    // Completes the connect of a socket just opened (and perhaps bound).
    static Peer Connected(sock::Handle h, const sock::Address& address, int port);
    // -1 closed/error, 0 timeout, >0 bytes appended.
    long ReceiveInto(std::string& out, std::size_t max, int timeoutMs);
    sock::Handle h_;
    bool closed_ = false;
    bool reset_ = false;
};

class PeerListener {
public:
    // Binds 127.0.0.1 on a free port, with room for `backlog` clients that
    // have connected but are not accepted yet.
    explicit PeerListener(int backlog = 128);
    // The same on another address (such as ::1); Port() is 0 when that failed.
    explicit PeerListener(const sock::Address& address, int backlog = 128);
    ~PeerListener() { sock::Close(h_); }
    int Port() const { return port_; }
    Peer Accept(int timeoutMs = kSettleMs);
    // Closes the listening socket: connects to the port are then refused.
    void Close() { sock::Close(h_); }

private:
    sock::Handle h_;
    int port_ = 0;
};

// A server that never answers a connect: a listener whose backlog is full
// of clients it never accepts, so that the next connect waits for a reply
// that does not come (the system drops its requests). Only some systems
// behave so (Linux does; Windows refuses instead): Works() says whether
// this one did.
class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    int Port() const { return listener_.Port(); }
    bool Works() const { return works_; }

private:
    PeerListener listener_{0};
    std::vector<sock::Handle> fillers_;
    bool works_ = false;
};

// A port on which nothing listens (bound once, then released), for a
// program that a test starts on it. It is taken below the systems' ranges
// of ports for outgoing connections (Linux from 32768, Windows from 49152),
// so that no connection of a test running beside it takes it meanwhile, and
// from a place that differs between processes.
int UnusedPort();

// Whether a socket closed with sock::Abort reaches its peer as a reset on
// this system. Linux and Windows reset; Wine (8.0) ends the connection in
// order instead, so a test of a reset can only check what else it knows.
bool AbortResets();

// Whether the machine has an IPv6 loopback (::1 can be bound); tests of
// IPv6 skip without one.
bool HasIPv6Loopback();

// What the proxy says first to every newsreader.
inline constexpr std::string_view kGreeting = "200 +OK Tarnwick ready\r\n";

// Exactly `text` arrives next (the timeout is generous: a loaded machine
// must not turn a slow answer into a failure).
bool Expect(Peer& p, std::string_view text, int timeoutMs = 20000);

// A newsreader connecting to the port is greeted by the proxy.
bool Greets(int port);

// Every byte value, repeated to the given length.
std::string AllByteValues(std::size_t length);

// A newsreader's login through the proxy on `proxyPort` to `upstream`, as
// far as the password: the reader is greeted and logs in as
// alice#127.0.0.1:<upstream>, the server greets the proxy and gets
// "AUTHINFO USER alice", its "381 more" reaches the reader, and the
// reader's "AUTHINFO PASS hunter2" reaches the server. A step that does not
// come fails the test (check with ASSERT_NO_FATAL_FAILURE).
void LogInThroughProxy(int proxyPort, PeerListener& upstream, Peer& reader, Peer& server);

}  // namespace testing_support
