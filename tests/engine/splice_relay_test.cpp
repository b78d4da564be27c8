// The relay's properties on both of its paths: copying every chunk through
// memory, and moving chunks through a kernel pipe per direction where the
// system allows (Linux). Each case runs with splicing off and on: bytes
// arrive unchanged and counted, half-closes pass through, the directions
// fill up independently, a receiver that does not read holds its sender
// back, deactivation ends relays in full flow, and a direction whose chunks
// a hook sees keeps copying while the other splices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/IdMappedPortTCP.h"
#include "support/loopback.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::WaitUntil;

namespace {

#if defined(__linux__)
constexpr bool kSplices = true;
#else
constexpr bool kSplices = false;
#endif

// A relay to a test listener, with its two ends connected; what the relay
// reports of the ended session is kept.
struct Relayed {
    explicit Relayed(bool splice) {
        server.MappedHost = "127.0.0.1";
        server.MappedPort = upstream.Port();
        server.Splice = splice;
        server.OnDisconnect = [this](TIdPeerThread* thread) {
            auto& t = CheckedCast<TIdMappedPortThread>(thread);
            spliced = t.Relay.ToUpstream.Pipe.Moved() + t.Relay.ToClient.Pipe.Moved();
        };
        server.OnSessionEnd = [this](const TIdSessionRecord& r) {
            std::lock_guard<std::mutex> lk(lock);
            record = r;
            ended = true;
        };
        server.SetActive(true);
        client = Peer::Connect(server.Bindings[0].BoundPort);
        server_ = upstream.Accept();
    }

    // The session's record once its thread has gone.
    TIdSessionRecord Ended() {
        EXPECT_TRUE(WaitUntil([&] { return server.LiveThreadCount() == 0; }));
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_TRUE(ended);
        return record;
    }

    PeerListener upstream;
    Peer client;
    Peer server_;  // the upstream's end
    std::atomic<std::size_t> spliced{0};
    std::mutex lock;
    TIdSessionRecord record;
    bool ended = false;
    // Last, so that it is stopped first: its threads use the members above.
    TIdServerInstance<TIdMappedPortTCP> server;
};

// Sends `out` and receives `inSize` bytes at once on one socket; stops early
// on a close or error, or when nothing moves for a long time.
std::string Duplex(Peer& p, const std::string& out, std::size_t inSize) {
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
            long n = 0;
            while (sent < out.size() &&
                   (n = sock::Send(p.Handle(), out.data() + sent, out.size() - sent, err)) > 0)
                sent += static_cast<std::size_t>(n);
            if (n < 0 && err != sock::kEWOULDBLOCK) break;
        }
        if (item.ready & sock::kRead) {
            const long n = sock::Receive(p.Handle(), buffer.data(), buffer.size(), err);
            if (n == 0 || (n < 0 && err != sock::kEWOULDBLOCK)) break;
            if (n > 0) in.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    return in;
}

class BothPaths : public ::testing::TestWithParam<bool> {
protected:
    bool Splice() const { return GetParam(); }
    // Whether this run's relay moved bytes through its pipes.
    bool ExpectSpliced(const Relayed& r) const { return (r.spliced > 0) == (Splice() && kSplices); }
};

// Both directions full at once, every byte value, with the counts the
// connection log gets matching what went through.
TEST_P(BothPaths, BothDirectionsAtOnceUnchangedAndCounted) {
    Relayed r(Splice());
    ASSERT_TRUE(r.server_.Valid());
    const std::string up = testing_support::AllByteValues(24u << 20);
    const std::string down = testing_support::AllByteValues((24u << 20) + 777).substr(5);
    std::string gotUp;
    std::thread upstreamSide([&] { gotUp = Duplex(r.server_, down, up.size()); });
    const std::string gotDown = Duplex(r.client, up, down.size());
    upstreamSide.join();
    EXPECT_TRUE(gotUp == up) << "upstream got " << gotUp.size() << " bytes";
    EXPECT_TRUE(gotDown == down) << "client got " << gotDown.size() << " bytes";
    r.client.Close();
    EXPECT_TRUE(r.server_.WaitClosed());
    r.server_.Close();
    const TIdSessionRecord record = r.Ended();
    EXPECT_EQ(record.BytesFromClient.Get(), up.size());
    EXPECT_EQ(record.BytesToClient.Get(), down.size());
    EXPECT_TRUE(ExpectSpliced(r)) << r.spliced << " bytes spliced";
}

// A side that ends its sending still gets all the other side sends, and
// the end passes through as a half-close, either way round.
TEST_P(BothPaths, HalfClosePassesThroughEitherWay) {
    const std::string answer = testing_support::AllByteValues(3u << 20);
    for (bool clientEndsFirst : {true, false}) {
        SCOPED_TRACE(clientEndsFirst ? "client ends first" : "upstream ends first");
        Relayed r(Splice());
        Peer& first = clientEndsFirst ? r.client : r.server_;
        Peer& second = clientEndsFirst ? r.server_ : r.client;
        ASSERT_TRUE(first.Send("QUIT\r\n"));
        first.ShutdownSend();
        EXPECT_EQ(second.RecvUntilClosed(20000), "QUIT\r\n");
        ASSERT_TRUE(second.Send(answer));
        second.Close();
        EXPECT_TRUE(first.RecvUntilClosed(20000) == answer);
        first.Close();
        const TIdSessionRecord record = r.Ended();
        EXPECT_EQ(record.Ending, clientEndsFirst ? "closed by client" : "closed by server");
        EXPECT_EQ((clientEndsFirst ? record.BytesToClient : record.BytesFromClient).Get(), answer.size());
        EXPECT_TRUE(ExpectSpliced(r));
    }
}

// A client that does not read holds the upstream back, while the other
// direction still flows: the relay holds one chunk (or one pipe's worth)
// beyond what the sockets hold.
TEST_P(BothPaths, ReceiverThatDoesNotReadBlocksOnlyItsSender) {
    Relayed r(Splice());
    const std::string data = testing_support::AllByteValues(96u << 20);
    std::size_t pushed = 0;
    for (;;) {
        int err = 0;
        const long n = sock::Send(r.server_.Handle(), data.data() + pushed,
                                  std::min<std::size_t>(1 << 20, data.size() - pushed), err);
        if (n > 0) {
            pushed += static_cast<std::size_t>(n);
            if (pushed == data.size()) break;
            continue;
        }
        ASSERT_EQ(err, sock::kEWOULDBLOCK);
        sock::WaitItem item{&r.server_.Handle(), sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, 500) == 0) break;
    }
    EXPECT_LT(pushed, 64u << 20) << "the relay read ahead without limit";
    // The blocked direction does not hold up the other one.
    ASSERT_TRUE(r.client.Send("STAT\r\n"));
    EXPECT_EQ(r.server_.Recv(6, 20000), "STAT\r\n");
    EXPECT_TRUE(r.client.Recv(pushed, 60000) == data.substr(0, pushed));
    r.server_.Close();
    EXPECT_TRUE(r.client.WaitClosed());
    r.client.Close();
    EXPECT_EQ(r.Ended().BytesToClient.Get(), pushed);
    EXPECT_TRUE(ExpectSpliced(r));
}

// Deactivation ends relays that are moving bytes both ways as it ends idle
// ones: the thread wakes from wherever it is, and both ends see the close.
TEST_P(BothPaths, DeactivationEndsRelaysInFullFlow) {
    Relayed r(Splice());
    std::atomic<bool> stop{false};
    auto pump = [&stop](Peer& p) {
        const std::string block(64 << 10, 'p');
        std::string sink;
        while (!stop) {
            sock::WaitItem item{&p.Handle(), sock::kRead | sock::kWrite, 0};
            if (sock::Wait(&item, 1, nullptr, 200) < 0) break;
            int err = 0;
            if ((item.ready & sock::kWrite) && sock::Send(p.Handle(), block.data(), block.size(), err) < 0 &&
                err != sock::kEWOULDBLOCK)
                break;
            if (item.ready & sock::kRead) {
                sink.resize(1 << 16);
                const long n = sock::Receive(p.Handle(), sink.data(), sink.size(), err);
                if (n == 0 || (n < 0 && err != sock::kEWOULDBLOCK)) break;
            }
        }
    };
    std::thread a([&] { pump(r.client); });
    std::thread b([&] { pump(r.server_); });
    // Under way once bytes have crossed both ways.
    EXPECT_EQ(r.client.Recv(1, 20000), "p");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(r.server.SetActive(false));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(r.server.TerminateWaitTime));
    EXPECT_EQ(r.server.LiveThreadCount(), 0u);
    stop = true;
    a.join();
    b.join();
    EXPECT_TRUE(r.client.WaitClosed(20000));
    EXPECT_TRUE(r.server_.WaitClosed(20000));
}

INSTANTIATE_TEST_SUITE_P(Relay, BothPaths, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Splicing" : "Copying";
});

// A hook that looks at one direction's chunks keeps that direction copying
// (it sees every byte, in order); the other direction may still splice.
TEST(SpliceRelay, HookedDirectionCopiesTheOtherSplices) {
    const std::string up = testing_support::AllByteValues(2u << 20);
    const std::string down = testing_support::AllByteValues(3u << 20);
    for (bool hookUpstreamData : {true, false}) {
        SCOPED_TRACE(hookUpstreamData ? "OnOutboundData" : "OnExecute");
        std::mutex lock;
        std::string seen;
        std::atomic<std::size_t> pipedUp{0}, pipedDown{0};
        auto hook = [&](TIdMappedPortThread* t) {
            std::lock_guard<std::mutex> lk(lock);
            seen += t->RelayText;
        };
        Relayed r(true);
        r.server.SetActive(false);
        if (hookUpstreamData)
            r.server.OnOutboundData = hook;
        else
            r.server.OnExecute = [&](TIdPeerThread* t) { hook(&CheckedCast<TIdMappedPortThread>(t)); };
        r.server.OnDisconnect = [&](TIdPeerThread* thread) {
            auto& t = CheckedCast<TIdMappedPortThread>(thread);
            pipedUp = t.Relay.ToUpstream.Pipe.Moved();
            pipedDown = t.Relay.ToClient.Pipe.Moved();
        };
        r.server.SetActive(true);
        Peer client = Peer::Connect(r.server.Bindings[0].BoundPort);
        Peer server = r.upstream.Accept();
        std::thread t([&] { EXPECT_TRUE(client.Send(up)); });
        ASSERT_TRUE(server.Send(down));
        EXPECT_TRUE(server.Recv(up.size(), 30000) == up);
        EXPECT_TRUE(client.Recv(down.size(), 30000) == down);
        t.join();
        client.Close();
        EXPECT_TRUE(server.WaitClosed());
        server.Close();
        ASSERT_TRUE(WaitUntil([&] { return r.server.LiveThreadCount() == 0; }));
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_TRUE(seen == (hookUpstreamData ? down : up)) << "the hook saw " << seen.size() << " bytes";
        EXPECT_EQ(hookUpstreamData ? pipedDown.load() : pipedUp.load(), 0u);
        EXPECT_EQ((hookUpstreamData ? pipedUp.load() : pipedDown.load()) > 0, kSplices);
    }
}

}  // namespace
