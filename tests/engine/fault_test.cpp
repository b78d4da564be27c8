// Real faults on real loopback sockets: resets and half-closes from either
// side, a slow receiver, and many sessions in a row. After each, nothing
// relayed before the fault may be lost, reordered or altered, and every
// connection thread and descriptor must be released.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::WaitUntil;

namespace {

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.DefaultPort = 0;
        proxy.SetActive(true);
        baseline = testing_support::OpenDescriptors();
    }
    void TearDown() override { proxy.SetActive(false); }

    // A logged-in pair: the newsreader and the upstream's end.
    std::pair<Peer, Peer> Relayed() {
        Peer reader = Peer::Connect(proxy.Bindings[0].BoundPort);
        EXPECT_EQ(reader.RecvLine(), kGreeting);
        EXPECT_TRUE(reader.Send("AUTHINFO USER #127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n"));
        Peer server = upstream.Accept();
        EXPECT_TRUE(server.Send("200 hello\r\n"));
        EXPECT_EQ(reader.RecvLine(), "281 Accepted\r\n");
        return {std::move(reader), std::move(server)};
    }

    // Every thread gone and descriptors back to the baseline (the test's own
    // listener and peers excepted: they are closed before this is called).
    void ExpectReleased() {
        EXPECT_TRUE(WaitUntil([&] { return proxy.LiveThreadCount() == 0; }));
        EXPECT_EQ(proxy.LiveThreadCount(), 0u);
        if (baseline >= 0) {
            auto descriptors = [] { return long{testing_support::OpenDescriptors()}; };
            EXPECT_LE(testing_support::SettlesAtOrBelow(descriptors, baseline), baseline);
        }
    }

    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
    int baseline = -1;
};

TEST_F(Faults, UpstreamResetMidTransfer) {
    auto [reader, server] = Relayed();
    const std::string data = testing_support::AllByteValues(1 << 20);
    constexpr std::size_t kBeforeReset = 64 << 10;
    // A promise, not an atomic wait: the atomic wait of the Windows C++
    // runtime can miss its notification and leave the sender waiting.
    std::promise<void> reset;
    std::thread t([&, &server = server, resetNow = reset.get_future()] {
        server.Send(data);
        // The reset comes once the newsreader holds the first part.
        resetNow.wait();
        server.Reset();
    });
    std::string got = reader.Recv(kBeforeReset, 20000);
    reset.set_value();
    // What the reset overtakes may be lost; nothing may be altered or reordered.
    got += reader.RecvUntilClosed(20000);
    t.join();
    EXPECT_TRUE(reader.WaitClosed(0)) << "the newsreader's connection stayed open";
    EXPECT_GE(got.size(), kBeforeReset);
    EXPECT_TRUE(got.size() <= data.size() && data.compare(0, got.size(), got) == 0)
        << "relayed bytes altered or reordered";
    reader.Close();
    ExpectReleased();
}

TEST_F(Faults, ReaderResetWhileUpstreamStreams) {
    auto [reader, server] = Relayed();
    std::atomic<bool> stop{false};
    std::thread t([&, &server = server] {
        const std::string block(64 << 10, 'z');
        while (!stop && server.Send(block)) {
        }
    });
    EXPECT_EQ(reader.Recv(1000), std::string(1000, 'z'));
    reader.Reset();
    EXPECT_TRUE(server.WaitClosed(10000));
    stop = true;
    t.join();
    server.Close();
    ExpectReleased();
}

TEST_F(Faults, HalfClosesPassThroughAndTheRelayEndsWhenBothSidesHave) {
    {
        // Upstream stops sending: what it sent arrives, then the end; the
        // reader's last command still reaches upstream, then both close.
        auto [reader, server] = Relayed();
        ASSERT_TRUE(server.Send("223 last words\r\n"));
        server.ShutdownSend();
        EXPECT_EQ(reader.RecvUntilClosed(), "223 last words\r\n");
        ASSERT_TRUE(reader.Send("QUIT\r\n"));
        reader.Close();
        EXPECT_EQ(server.RecvUntilClosed(), "QUIT\r\n");
    }
    {
        // The reader stops sending: its last bytes reach upstream, then the
        // end; the answer still reaches the reader, then both close.
        auto [reader, server] = Relayed();
        ASSERT_TRUE(reader.Send("QUIT\r\n"));
        reader.ShutdownSend();
        EXPECT_EQ(server.RecvUntilClosed(), "QUIT\r\n");
        ASSERT_TRUE(server.Send("205 bye\r\n"));
        server.Close();
        EXPECT_EQ(reader.RecvUntilClosed(), "205 bye\r\n");
    }
    ExpectReleased();
}

TEST_F(Faults, SlowReceiverDoesNotHoldUpOthers) {
    auto [slow, slowServer] = Relayed();
    const std::string data = testing_support::AllByteValues(16 << 20);
    const long rssBefore = testing_support::ResidentKiB();
    std::atomic<std::size_t> fed{0};
    std::thread feeder([&, &s = slowServer] {
        for (std::size_t at = 0; at < data.size(); at += 64 << 10) {
            if (!s.Send(std::string_view(data).substr(at, 64 << 10))) return;
            fed = at + (64 << 10);
        }
    });
    // Once a megabyte has gone in and the newsreader's socket holds some of
    // it, the relay is backed up; it holds at most one chunk of what waits
    // in the sockets, so this process's memory barely moves.
    ASSERT_TRUE(WaitUntil([&, &s = slow] { return fed >= (1u << 20) && sock::Pending(s.Handle()) > 0; }))
        << fed << " bytes fed";
    if (rssBefore >= 0 && !testing_support::kThreadSanitizer) {
        EXPECT_LT(testing_support::ResidentKiB() - rssBefore, 2048);
    }

    // Another relay keeps its pace while the slow one is backed up: one
    // waiting behind the slow one would not answer before the slow reader
    // reads, which it does only after these exchanges.
    auto [fast, fastServer] = Relayed();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(fast.Send("STAT\r\n"));
        ASSERT_EQ(fastServer.Recv(6), "STAT\r\n");
        ASSERT_TRUE(fastServer.Send("223 0 <x>\r\n"));
        ASSERT_EQ(fast.RecvLine(), "223 0 <x>\r\n");
    }

    // The slow reader then takes it all, unchanged.
    std::string got;
    while (got.size() < data.size()) {
        std::string part = slow.Recv(std::min<std::size_t>(data.size() - got.size(), 1 << 16), 20000);
        if (part.empty()) break;
        got += part;
        if (got.size() < (256u << 10)) sock::SleepMs(1);  // slow at first
    }
    feeder.join();
    EXPECT_TRUE(got == data);
}

TEST_F(Faults, ManySequentialSessionsLeaveNothingBehind) {
    upstream.Close();
    PeerListener fresh;
    const std::string login = "AUTHINFO USER u#127.0.0.1:" + std::to_string(fresh.Port()) + "\r\n";
#if defined(_WIN32)
    const int sessions = 100;  // sockets under Wine are an order of magnitude slower
#else
    const int sessions = 300;
#endif
    for (int i = 0; i < sessions; ++i) {
        Peer reader = Peer::Connect(proxy.Bindings[0].BoundPort);
        ASSERT_EQ(reader.RecvLine(), kGreeting);
        ASSERT_TRUE(reader.Send(login));
        Peer server = fresh.Accept(20000);  // generous: other suites may load the machine
        ASSERT_TRUE(server.Valid()) << "session " << i;
        ASSERT_TRUE(server.Send("200 hi\r\n"));
        ASSERT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");
        ASSERT_TRUE(server.Send("281 ok\r\n"));
        ASSERT_EQ(reader.RecvLine(), "281 ok\r\n");
        if (i % 2)
            reader.Close();
        else
            server.Close();
    }
    ExpectReleased();
}

}  // namespace
