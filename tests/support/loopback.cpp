// Loopback test peers built on the platform socket interface.
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "support/wait.h"

namespace testing_support {

// Sockets are opened, connected and read here under deadlines, so that a step which never
// completes ends as an invalid peer, a false or a short string. Both ways of connecting end in
// Connected, and every receive helper goes through ReceiveInto, which alone notes the end of a
// connection in closed_ and reset_. WasReset therefore tells something only after a receive has
// run into that end, which is why the probe for resets reads until the close before asking. The
// probes for resets and for IPv6 run once per process and keep their answer in a static.
bool AbortResets() {
    static const bool resets = [] {
        PeerListener listener;
        Peer near = Peer::Connect(listener.Port());
        Peer far = listener.Accept();
        if (!near.Valid() || !far.Valid()) return false;
        far.Reset();
        near.RecvUntilClosed();
        return near.WasReset();
    }();
    return resets;
}

// Closes the socket held so far, which would leak otherwise, and empties `other` so that its
// destructor does not close the handle taken over. Without the self check an assignment to itself
// would close its own socket.
Peer& Peer::operator=(Peer&& other) noexcept {
    if (this != &other) {
        Close();
        h_ = other.h_;
        closed_ = other.closed_;
        reset_ = other.reset_;
        other.h_ = sock::Handle{};
    }
    return *this;
}

Peer Peer::Connect(int port) { return Connect(sock::Address::Loopback(sock::Family::kIPv4), port); }

Peer Peer::Connect(const sock::Address& address, int port) {
    sock::Startup();
    sock::Handle h;
    if (sock::OpenTcp(address.family, h) != 0) return Peer();
    return Connected(h, address, port);
}

Peer Peer::ConnectFrom(const sock::Address& source, const sock::Address& address, int port) {
    sock::Startup();
    sock::Handle h;
    if (sock::OpenTcp(address.family, h) != 0) return Peer();
    // Port 0 leaves the source port to the system. The source must be of the same family as
    // `address`, since the socket was opened for that one.
    if (sock::Bind(h, source, 0) != 0) {
        sock::Close(h);
        return Peer();
    }
    return Connected(h, address, port);
}

// Owns `h` from here on: it is closed on each failure and handed to the returned peer on success.
Peer Peer::Connected(sock::Handle h, const sock::Address& address, int port) {
    int err = sock::StartConnect(h, address, port);
    if (err == sock::kEWOULDBLOCK) {
        sock::WaitItem item{&h, sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, kSettleMs) <= 0) {
            sock::Close(h);
            return Peer();
        }
        // Writable means only that the attempt has ended, in success or failure; the outcome has
        // to be asked for.
        err = sock::ConnectResult(h);
    }
    if (err != 0) {
        sock::Close(h);
        return Peer();
    }
    sock::SetNoDelay(h);
    return Peer(h);
}

bool Peer::Send(std::string_view data) {
    std::size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (done < data.size()) {
        int err = 0;
        long n = sock::Send(h_, data.data() + done, data.size() - done, err);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A full send buffer is no failure: wait until there is room and go on from `done`. The 30
        // seconds cover the whole of `data`, not each piece.
        if (n < 0 && err != sock::kEWOULDBLOCK) return false;
        sock::WaitItem item{&h_, sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, MsLeft(deadline)) <= 0) return false;
    }
    return true;
}

// Waits once and reads once, so callers that want more loop with what is left of their deadline.
// `out` is grown by `max` for the read, then cut back: with 10 bytes held, max 100 and 30 received
// it goes to 110 and ends at 40. After an end was seen, or on an invalid peer, it returns -1
// without touching the socket.
long Peer::ReceiveInto(std::string& out, std::size_t max, int timeoutMs) {
    if (closed_ || !h_.Valid()) return -1;
    sock::WaitItem item{&h_, sock::kRead, 0};
    int rc = sock::Wait(&item, 1, nullptr, timeoutMs);
    if (rc == 0) return 0;
    if (rc < 0) return -1;
    std::size_t old = out.size();
    out.resize(old + max);
    int err = 0;
    long n = sock::Receive(h_, out.data() + old, max, err);
    if (n > 0) {
        out.resize(old + static_cast<std::size_t>(n));
        return n;
    }
    out.resize(old);
    // Readiness without data counts as a timeout, not as an end; the callers try again while they
    // have time.
    if (n < 0 && err == sock::kEWOULDBLOCK) return 0;
    closed_ = true;
    reset_ = n < 0;
    return -1;
}

std::string Peer::Recv(std::size_t n, int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        long got = ReceiveInto(out, n - out.size(), MsLeft(deadline));
        if (got < 0 || (got == 0 && MsLeft(deadline) == 0)) break;
    }
    return out;
}

std::string Peer::RecvLine(int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.empty() || out.back() != '\n') {
        // One byte at a time, so that whatever follows the LF stays in the socket for the next
        // call.
        long got = ReceiveInto(out, 1, MsLeft(deadline));
        if (got < 0 || (got == 0 && MsLeft(deadline) == 0)) break;
    }
    return out;
}

std::string Peer::RecvUntilClosed(int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        long got = ReceiveInto(out, 65536, MsLeft(deadline));
        if (got < 0 || (got == 0 && MsLeft(deadline) == 0)) break;
    }
    return out;
}

std::string Peer::RecvSome(int timeoutMs) {
    std::string out;
    // The full timeout applies to the first piece only; after it, 50 ms without data end the read.
    long got = ReceiveInto(out, 65536, timeoutMs);
    while (got > 0) got = ReceiveInto(out, 65536, 50);
    return out;
}

bool Peer::WaitClosed(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string sink;
    for (;;) {
        sink.clear();
        long got = ReceiveInto(sink, 65536, MsLeft(deadline));
        if (got < 0) return true;
        if (got == 0 && MsLeft(deadline) == 0) return false;
    }
}

// A single read: data that breaks the silence is consumed and lost to later calls.
bool Peer::Silent(int timeoutMs) {
    std::string sink;
    long got = ReceiveInto(sink, 65536, timeoutMs);
    return got <= 0;
}

PeerListener::PeerListener(int backlog)
    : PeerListener(sock::Address::Loopback(sock::Family::kIPv4), backlog) {}

PeerListener::PeerListener(const sock::Address& address, int backlog) {
    sock::Startup();
    if (sock::OpenTcp(address.family, h_) != 0) return;
    if (sock::Bind(h_, address, 0) != 0 || sock::Listen(h_, backlog) != 0) {
        sock::Close(h_);
        return;
    }
    // Bound to port 0, so the number the system chose has to be read back. It stays 0 when an
    // earlier step failed.
    port_ = sock::LocalPort(h_);
}

Peer PeerListener::Accept(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        sock::Handle client;
        // Tried before waiting, so a client already in the queue is returned even with a timeout
        // of 0.
        int err = sock::Accept(h_, client);
        if (err == 0) {
            sock::SetNoDelay(client);
            return Peer(client);
        }
        // A client that gave up before it was accepted is no reason to stop.
        if (err != sock::kEWOULDBLOCK && err != sock::kECONNABORTED && err != sock::kECONNRESET &&
            err != sock::kEINTR)
            return Peer();
        sock::WaitItem item{&h_, sock::kRead, 0};
        if (sock::Wait(&item, 1, nullptr, MsLeft(deadline)) <= 0) return Peer();
    }
}

int UnusedPort() {
    constexpr int kFirst = 20000;
    constexpr int kCount = 12000;
    static std::atomic<unsigned> next{static_cast<unsigned>(
        std::random_device{}() ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()))};
    sock::Startup();
    for (int tries = 0; tries < 200; ++tries) {
        // Ports 20000 to 31999. The step 7919 shares no factor with 12000, so successive calls
        // spread over the range instead of trying neighbours: from 5 come 20005, 27924, then
        // 23843. The atomic counter gives threads different values.
        const int port = kFirst + static_cast<int>(next.fetch_add(7919) % kCount);
        sock::Handle h;
        if (sock::OpenTcp(sock::Family::kIPv4, h) != 0) break;
        const bool free = sock::Bind(h, sock::Address::Any(sock::Family::kIPv4), port) == 0;
        sock::Close(h);
        if (free) return port;
    }
    // A crowded range: any port the system gives.
    PeerListener l;
    return l.Port();
}

// Reads no more than the length of `text`, so bytes after it remain for the next check.
bool Expect(Peer& p, std::string_view text, int timeoutMs) { return p.Recv(text.size(), timeoutMs) == text; }

bool Greets(int port) {
    Peer p = Peer::Connect(port);
    return p.Valid() && p.RecvLine() == kGreeting;
}

std::string AllByteValues(std::size_t length) {
    std::string out(length, '\0');
    // 7 is odd, so each full block of 256 holds every value once. The i / 256 shifts each block by
    // one (index 0 gives 0, index 256 gives 1), so data displaced by 256 bytes does not compare
    // equal.
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return out;
}

bool HasIPv6Loopback() {
    static const bool has = [] {
        PeerListener probe(sock::Address::Loopback(sock::Family::kIPv6));
        if (probe.Port() == 0) return false;
        // Connecting before Accept works on one thread, because the system completes the connect
        // into the backlog.
        Peer client = Peer::Connect(sock::Address::Loopback(sock::Family::kIPv6), probe.Port());
        return client.Valid() && probe.Accept().Valid();
    }();
    return has;
}

BlackHole::BlackHole() {
    // Connect until a connect no longer completes: the backlog is full from
    // then on, since nothing is ever accepted.
    for (int i = 0; i < 64 && !works_; ++i) {
        sock::Handle h;
        if (sock::OpenTcp(h) != 0) return;
        int err = sock::StartConnect(h, 0x7F000001u, listener_.Port());
        if (err == sock::kEWOULDBLOCK) {
            sock::WaitItem item{&h, sock::kWrite, 0};
            // Still pending after 300 ms: the backlog takes no more.
            if (sock::Wait(&item, 1, nullptr, 300) == 0) {
                works_ = true;  // this one waits: the hole is ready
                sock::Close(h);
                break;
            }
            err = sock::ConnectResult(h);
        }
        if (err != 0) {
            sock::Close(h);
            return;  // refused: this system does not leave connects waiting
        }
        // Kept open, since these connections are what fills the backlog.
        fillers_.push_back(h);
    }
}

BlackHole::~BlackHole() {
    for (auto& h : fillers_) sock::Close(h);
}

// The peers are passed by reference because ASSERT macros need a void function. They only leave
// this function, so the caller has to check for a fatal failure itself.
void LogInThroughProxy(int proxyPort, PeerListener& upstream, Peer& reader, Peer& server) {
    reader = Peer::Connect(proxyPort);
    ASSERT_EQ(reader.RecvLine(), kGreeting);
    ASSERT_TRUE(reader.Send("AUTHINFO USER alice#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n"));
    server = upstream.Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 news ready\r\n"));
    ASSERT_EQ(server.RecvLine(), "AUTHINFO USER alice\r\n");
    ASSERT_TRUE(server.Send("381 more\r\n"));
    ASSERT_EQ(reader.RecvLine(), "381 more\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO PASS hunter2\r\n"));
    ASSERT_EQ(server.RecvLine(), "AUTHINFO PASS hunter2\r\n");
}

}  // namespace testing_support
