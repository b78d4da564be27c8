// The relay engine with a fixed upstream: events, binary-safe copying in
// both directions, closes from either side, and the upstream refusing.
#include <gtest/gtest.h>

#include <atomic>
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
    EXPECT_EQ(relay.Events(),
              (Events{"connect", "outbound", "outbound-disconnect", "disconnect"}));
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

}  // namespace
