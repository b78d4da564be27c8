// The relay engine with a fixed upstream: events, binary-safe copying in
// both directions, directions that fill up independently, half-closes and
// resets from either side, wiped buffers, and the upstream refusing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/IdMappedPortNNTP.h"
#include "engine/IdMappedPortTCP.h"
#include "support/loopback.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::PeerListener;

namespace {

struct Relay {
    explicit Relay(int upstreamPort) {
        server.MappedHost = "127.0.0.1";
        server.MappedPort = upstreamPort;
        server.OnConnect = [this](TIdPeerThread*) { Log("connect"); };
        server.OnOutboundConnect = [this](TIdMappedPortThread*, const std::exception* e) {
            Log(e ? std::string("outbound-failed:") + FailureKind(*e) : "outbound");
        };
        server.OnDisconnect = [this](TIdPeerThread*) { Log("disconnect"); };
        server.OnOutboundDisconnect = [this](TIdMappedPortThread*) { Log("outbound-disconnect"); };
        server.SetActive(true);
    }

    int Port() const { return server.Bindings[0].BoundPort; }
    void Log(const std::string& s) {
        std::lock_guard<std::mutex> lk(lock);
        events.push_back(s);
    }
    std::vector<std::string> Events() {
        EXPECT_TRUE(testing_support::WaitUntil([&] { return server.LiveThreadCount() == 0; }));
        std::lock_guard<std::mutex> lk(lock);
        return events;
    }

    std::mutex lock;
    std::vector<std::string> events;
    // Last, so that it is freed, and so stopped, first: its threads log above.
    TIdServerInstance<TIdMappedPortTCP> server;
};

using Events = std::vector<std::string>;

TEST(Relay, CopiesEveryByteValueBothWaysAtOnce) {
    PeerListener upstream;
    Relay relay(upstream.Port());
    Peer client = Peer::Connect(relay.Port());
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Valid());

    // More than one receive buffer each way, written while the other way flows.
    const std::string up = testing_support::AllByteValues(1 << 20);
    const std::string down = testing_support::AllByteValues((1 << 20) + 12345).substr(7);
    std::string gotUp, gotDown;
    std::thread a([&] { gotUp = server.Recv(up.size(), 30000); });
    std::thread b([&] { gotDown = client.Recv(down.size(), 30000); });
    std::thread c([&] { EXPECT_TRUE(client.Send(up)); });
    EXPECT_TRUE(server.Send(down));
    c.join();
    a.join();
    b.join();
    EXPECT_TRUE(gotUp == up) << "client to upstream altered, " << gotUp.size() << " bytes";
    EXPECT_TRUE(gotDown == down) << "upstream to client altered, " << gotDown.size() << " bytes";

    client.Close();
    EXPECT_TRUE(server.WaitClosed());
    server.Close();
    EXPECT_EQ(relay.Events(), (Events{"connect", "outbound", "disconnect"}));
}

TEST(Relay, UpstreamDataBeforeItsCloseReachesTheClient) {
    PeerListener upstream;
    Relay relay(upstream.Port());
    Peer client = Peer::Connect(relay.Port());
    Peer server = upstream.Accept();
    const std::string last = testing_support::AllByteValues(200000);
    ASSERT_TRUE(server.Send(last));
    server.Close();
    EXPECT_TRUE(client.RecvUntilClosed(10000) == last);
    client.Close();
    EXPECT_EQ(relay.Events(), (Events{"connect", "outbound", "outbound-disconnect", "disconnect"}));
}

TEST(Relay, UnreachableUpstreamClosesTheClientAfterTheGreeting) {
    Relay relay(testing_support::UnusedPort());
    relay.server.SetActive(false);
    relay.server.Greeting = TIdRFCReply(200, {"relay"});
    relay.server.SetActive(true);
    Peer client = Peer::Connect(relay.Port());
    EXPECT_EQ(client.RecvUntilClosed(), "200 relay\r\n");
    EXPECT_EQ(relay.Events(), (Events{"connect", "outbound-failed:EIdSocketError", "disconnect"}));
}

// A thread class the server's steps cannot drive ends each connection where
// the mismatch shows: a plain thread before the greeting, an NNTP thread
// (whose dialogue needs an NNTP server) right after it. No event fires.
TEST(Relay, ThreadClassThatDoesNotFitTheServerEndsTheConnection) {
    PeerListener upstream;
    Relay relay(upstream.Port());
    relay.server.SetActive(false);
    relay.server.Greeting = TIdRFCReply(200, {"relay"});
    const struct {
        TIdPeerThreadClass threadClass;
        std::string clientGets;
    } cases[] = {
        {&MakePeerThread<TIdPeerThread>, ""},
        {&MakePeerThread<TIdMappedNNTPThread>, "200 relay\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clientGets);
        relay.server.ThreadClass = c.threadClass;
        relay.server.SetActive(true);
        EXPECT_EQ(Peer::Connect(relay.Port()).RecvUntilClosed(), c.clientGets);
        EXPECT_FALSE(upstream.Accept(50).Valid());
        EXPECT_EQ(relay.Events(), Events{});
        relay.server.SetActive(false);
    }
}

TEST(Relay, ExecuteHandlerMayReplaceTheChunk) {
    PeerListener upstream;
    Relay relay(upstream.Port());
    std::atomic<int> chunks{0};
    relay.server.OnExecute = [&chunks](TIdPeerThread* thread) {
        std::string& text = CheckedCast<TIdMappedPortThread>(thread).RelayText;
        text = text == "drop" ? std::string() : "[" + text + "]";
        ++chunks;
    };
    Peer client = Peer::Connect(relay.Port());
    Peer server = upstream.Accept();
    ASSERT_TRUE(client.Send("drop"));
    // Sent as a chunk of its own only once the first one has been handled.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return chunks == 1; }));
    ASSERT_TRUE(client.Send("keep"));
    EXPECT_EQ(server.Recv(6), "[keep]");
}

// ---------------------------------------------------------------------------
// Both directions at once, half-closes and resets

// One peer that sends `out` and receives `inSize` bytes at the same time, in
// one thread, writing whenever its socket takes bytes; with `echo`, what
// arrives is sent back as well (buffered without limit, as a server that
// reads ahead would). Returns what arrived; stops early on a close or error,
// or when nothing moves for a long time.
std::string Duplex(Peer& p, std::string out, std::size_t inSize, bool echo = false) {
    std::string in;
    std::size_t sent = 0;
    std::vector<char> buffer(1 << 16);
    while (in.size() < inSize || sent < out.size()) {
        sock::WaitItem item{&p.Handle(), 0, 0};
        if (in.size() < inSize) item.interest |= sock::kRead;
        if (sent < out.size()) item.interest |= sock::kWrite;
        if (sock::Wait(&item, 1, nullptr, testing_support::kSettleMs) <= 0) break;
        int err = 0;
        if (item.ready & sock::kWrite) {
            // Until the socket refuses: Windows signals writability again
            // only after a refused send.
            long n = 0;
            while (sent < out.size() &&
                   (n = sock::Send(p.Handle(), out.data() + sent, out.size() - sent, err)) > 0)
                sent += static_cast<std::size_t>(n);
            if (n < 0 && err != sock::kEWOULDBLOCK) break;
        }
        if (item.ready & sock::kRead) {
            long n = sock::Receive(p.Handle(), buffer.data(), buffer.size(), err);
            if (n == 0 || (n < 0 && err != sock::kEWOULDBLOCK)) break;
            if (n > 0) {
                in.append(buffer.data(), static_cast<std::size_t>(n));
                if (echo) out.append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }
    return in;
}

// A relay with its two ends connected.
struct Pair {
    Pair() : relay(upstream.Port()), client(Peer::Connect(relay.Port())), server(upstream.Accept()) {}
    PeerListener upstream;
    Relay relay;
    Peer client;
    Peer server;
};

constexpr std::size_t kBig = 32u << 20;

// Each end writes everything before it reads anything while the other end
// reads ahead, or both write at once: a relay that blocks one direction
// while the other is full stalls for ever.
TEST(Relay, DirectionsFillUpIndependently) {
    const struct {
        const char* name;
        bool clientWritesFirst;  // then reads; the upstream echoes
        bool serverWritesFirst;  // then reads; the client echoes
    } cases[] = {
        {"client writes before reading, upstream echoes", true, false},
        {"upstream writes before reading, client echoes", false, true},
        {"both full at once", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_TRUE(p.server.Valid());
        const std::string up = testing_support::AllByteValues(kBig);
        const std::string down = testing_support::AllByteValues(kBig + 3).substr(3);
        std::string gotUp, gotDown;
        auto side = [](Peer& peer, const std::string& mine, bool writesFirst, bool otherWritesFirst) {
            if (writesFirst && !otherWritesFirst) {
                // Everything out first, then the echo back.
                if (!peer.Send(mine)) return std::string();
                return peer.Recv(mine.size(), 240000);  // 32 MiB on a busy machine
            }
            if (writesFirst) return Duplex(peer, mine, mine.size());  // both write
            return Duplex(peer, std::string(), kBig, true);           // echoes
        };
        std::thread server([&] { gotUp = side(p.server, down, c.serverWritesFirst, c.clientWritesFirst); });
        gotDown = side(p.client, up, c.clientWritesFirst, c.serverWritesFirst);
        server.join();
        if (c.clientWritesFirst && c.serverWritesFirst) {
            EXPECT_TRUE(gotUp == up) << "upstream got " << gotUp.size() << " bytes";
            EXPECT_TRUE(gotDown == down) << "client got " << gotDown.size() << " bytes";
        } else if (c.clientWritesFirst) {
            EXPECT_TRUE(gotDown == up) << "the echo reached the client with " << gotDown.size() << " bytes";
        } else {
            EXPECT_TRUE(gotUp == down) << "the echo reached the upstream with " << gotUp.size() << " bytes";
        }
        p.client.Close();
        EXPECT_TRUE(p.server.WaitClosed());
        p.server.Close();
        EXPECT_EQ(p.relay.Events(), (Events{"connect", "outbound", "disconnect"}));
    }
}

// A side that ends its sending still gets everything the other side sends
// until that side ends too; the close passes through as a half-close.
TEST(Relay, HalfClosePassesThroughEitherWay) {
    const std::string answer = testing_support::AllByteValues(3u << 20);
    {
        SCOPED_TRACE("the client ends first");
        Pair p;
        ASSERT_TRUE(p.client.Send("ARTICLE <last>\r\n"));
        p.client.ShutdownSend();
        // The upstream sees the command and then the end of the client's data ...
        EXPECT_EQ(p.server.RecvUntilClosed(20000), "ARTICLE <last>\r\n");
        // ... and its answer, however long, still reaches the client.
        ASSERT_TRUE(p.server.Send(answer));
        p.server.Close();
        EXPECT_TRUE(p.client.RecvUntilClosed(20000) == answer);
        EXPECT_EQ(p.relay.Events(), (Events{"connect", "outbound", "disconnect"}));
    }
    {
        SCOPED_TRACE("the upstream ends first");
        Pair p;
        ASSERT_TRUE(p.server.Send(answer));
        p.server.ShutdownSend();
        // The client gets all of it and then the end ...
        EXPECT_TRUE(p.client.RecvUntilClosed(20000) == answer);
        // ... and what it still sends reaches the upstream, until it closes.
        const std::string rest = testing_support::AllByteValues(1u << 20);
        ASSERT_TRUE(p.client.Send(rest));
        p.client.Close();
        EXPECT_TRUE(p.server.RecvUntilClosed(20000) == rest);
        EXPECT_EQ(p.relay.Events(), (Events{"connect", "outbound", "outbound-disconnect", "disconnect"}));
    }
}

// A client that does not read holds the upstream back: the relay takes at
// most a chunk beyond what the sockets hold, so the sender blocks long
// before a relay reading without limit would let it.
TEST(Relay, ReceiverThatDoesNotReadBlocksTheSender) {
    Pair p;
    const std::string data = testing_support::AllByteValues(96u << 20);
    std::size_t pushed = 0;
    for (;;) {
        int err = 0;
        long n = sock::Send(p.server.Handle(), data.data() + pushed,
                            std::min<std::size_t>(1 << 20, data.size() - pushed), err);
        if (n > 0) {
            pushed += static_cast<std::size_t>(n);
            if (pushed == data.size()) break;
            continue;
        }
        ASSERT_EQ(err, sock::kEWOULDBLOCK);
        // Blocked: it stays blocked unless the relay reads ahead.
        sock::WaitItem item{&p.server.Handle(), sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, 500) == 0) break;
    }
    // Loopback socket buffers hold some megabytes each; the relay adds one chunk.
    EXPECT_LT(pushed, 64u << 20) << "the relay read ahead without limit";
    // The client then takes every byte, unchanged.
    EXPECT_TRUE(p.client.Recv(pushed, 60000) == data.substr(0, pushed));
    p.server.Close();
    EXPECT_TRUE(p.client.WaitClosed());
    p.client.Close();
}

// A reset on either side mid-transfer ends the other side as well.
TEST(Relay, ResetMidTransferEndsBothSides) {
    for (bool clientResets : {true, false}) {
        SCOPED_TRACE(clientResets ? "client resets" : "upstream resets");
        Pair p;
        Peer& resetting = clientResets ? p.client : p.server;
        Peer& streaming = clientResets ? p.server : p.client;
        std::atomic<bool> stop{false};
        std::thread t([&] {
            const std::string block(64 << 10, 'z');
            while (!stop && streaming.Send(block)) {
            }
        });
        EXPECT_EQ(resetting.Recv(1000, 20000), std::string(1000, 'z'));
        resetting.Reset();
        EXPECT_TRUE(streaming.WaitClosed(20000));
        stop = true;
        t.join();
        streaming.Close();
        EXPECT_TRUE(testing_support::WaitUntil([&] { return p.relay.server.LiveThreadCount() == 0; }));
    }
}

// Every buffer the relayed bytes went through holds zeros by the time the
// connection ends: the password in them is not left to freed memory.
TEST(Relay, BuffersAreWipedAtTheEnd) {
    PeerListener upstream;
    Relay relay(upstream.Port());
    std::atomic<int> dirty{-1};
    auto zero = [](const std::string& s) {
        // The whole storage, not only the bytes in use.
        const char* p = s.data();
        return s.empty() && std::all_of(p, p + s.capacity(), [](char c) { return c == 0; });
    };
    relay.server.OnDisconnect = [&](TIdPeerThread* thread) {
        auto& t = CheckedCast<TIdMappedPortThread>(thread);
        dirty =
            !zero(t.RelayText) + !zero(t.Relay.ToUpstream.Chunk()) * 2 + !zero(t.Relay.ToClient.Chunk()) * 4;
    };
    Peer client = Peer::Connect(relay.Port());
    Peer server = upstream.Accept();
    ASSERT_TRUE(client.Send("AUTHINFO PASS hunter2\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO PASS hunter2\r\n");
    ASSERT_TRUE(server.Send("281 Authentication accepted\r\n"));
    EXPECT_EQ(client.RecvLine(), "281 Authentication accepted\r\n");
    client.Close();
    EXPECT_TRUE(server.WaitClosed());
    server.Close();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return relay.server.LiveThreadCount() == 0; }));
    EXPECT_EQ(dirty, 0) << "1: RelayText, 2: client-to-upstream chunk, 4: upstream-to-client chunk";
}

// A direction's receives grow from a small first one while they come back
// full, and never ask for more than the connection's receive size: one
// chunk is all a direction holds.
TEST(RelayDirection, ReceivesGrowWhileFullUpToTheLimit) {
    constexpr std::size_t kLimit = 32768;
    TIdRelayDirection d;
    const struct {
        std::size_t arrives;  // of what was asked; npos: all of it
        std::size_t asked;
    } steps[] = {
        {std::string::npos, 1024},  {std::string::npos, 2048},  {100, 4096},
        {std::string::npos, 4096},  {std::string::npos, 8192},  {std::string::npos, 16384},
        {std::string::npos, 32768}, {std::string::npos, 32768}, {1, 32768},
    };
    for (const auto& step : steps) {
        char* at = nullptr;
        const std::size_t asked = d.PrepareReceive(kLimit, at);
        EXPECT_EQ(asked, step.asked);
        const std::size_t n = std::min(step.arrives, asked);
        std::fill(at, at + n, 'x');
        d.Received(n);
        EXPECT_TRUE(d.Holding());
        EXPECT_FALSE(d.WantsInput()) << "a second chunk taken while one is held";
        EXPECT_EQ(d.Unsent().size(), n);
        d.Sent(n);
        EXPECT_TRUE(d.WantsInput());
    }
    // A smaller connection limit caps the receive at once.
    char* at = nullptr;
    EXPECT_EQ(d.PrepareReceive(512, at), 512u);
}

// A small receive taken outside the chunk leaves in it only what the sink
// did not take, still counts towards growth, and a direction with nothing
// held gives its chunk's storage back.
TEST(RelayDirection, SmallReceivesHoldOnlyTheRestAndIdleDirectionsHoldNoStorage) {
    constexpr std::size_t kLimit = 32768;
    const std::size_t noStorage = std::string().capacity();
    TIdRelayDirection d;
    ASSERT_TRUE(d.ReceivesIntoCallersBuffer());
    EXPECT_EQ(d.CallersBufferReceiveSize(kLimit), TIdRelayDirection::kFirstReceive);
    const std::string bytes = "AUTHINFO PASS hunter2\r\n";
    d.ReceivedIntoCallersBuffer(bytes.data(), bytes.size(), 9);
    EXPECT_EQ(d.Unsent(), bytes.substr(9));
    EXPECT_FALSE(d.WantsInput()) << "a second chunk taken while one is held";
    d.ReleaseStorage();
    EXPECT_EQ(d.Unsent(), bytes.substr(9)) << "held bytes given up";
    d.Sent(d.Unsent().size());
    d.ReleaseStorage();
    EXPECT_EQ(d.Chunk().capacity(), noStorage);
    EXPECT_TRUE(d.WantsInput());

    // A receive that came back full grows the next one past the outside buffer.
    std::string full(TIdRelayDirection::kFirstReceive, 'x');
    EXPECT_EQ(d.CallersBufferReceiveSize(kLimit), full.size());
    d.ReceivedIntoCallersBuffer(full.data(), full.size(), full.size());
    EXPECT_FALSE(d.Holding());
    EXPECT_EQ(d.NextReceive(), 2 * TIdRelayDirection::kFirstReceive);
    EXPECT_FALSE(d.ReceivesIntoCallersBuffer());
    char* at = nullptr;
    EXPECT_EQ(d.PrepareReceive(kLimit, at), 2 * TIdRelayDirection::kFirstReceive);
    d.Received(10);
    d.Sent(10);
    d.ReleaseStorage();
    EXPECT_EQ(d.Chunk().capacity(), noStorage);
}

// Bytes a line reader had buffered go out through the chunk; a small
// receive that the sink then takes whole must not make them count as held
// again (they would be sent a second time).
TEST(RelayDirection, ChunkSentBeforeASmallReceiveIsNotHeldAgain) {
    TIdRelayDirection d;
    d.Chunk() = "AUTHINFO PASS secret\r\n";
    d.Restart();
    d.Sent(d.Unsent().size());
    ASSERT_FALSE(d.Holding());
    ASSERT_TRUE(d.ReceivesIntoCallersBuffer());
    const std::string next = "GROUP misc\r\n";
    d.CallersBufferReceiveSize(32768);
    d.ReceivedIntoCallersBuffer(next.data(), next.size(), next.size());
    EXPECT_FALSE(d.Holding()) << "held again: " << d.Unsent();
    d.CallersBufferReceiveSize(32768);
    d.ReceivedIntoCallersBuffer(next.data(), next.size(), 6);
    EXPECT_EQ(d.Unsent(), next.substr(6));
}

}  // namespace
