// The server's contract over real loopback sockets: the per-connection
// hooks and their order, binding, MaxConnections, and deactivation waking
// threads wherever they block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/IdException.h"
#include "net/IdTCPServer.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::WaitUntil;

namespace {

std::atomic<int> g_cleanups{0};

class CountingThread : public TIdPeerThread {
public:
    using TIdPeerThread::TIdPeerThread;
    void CleanupConnection() override {
        ++g_cleanups;
        TIdPeerThread::CleanupConnection();
    }
};

// Greets, then answers each line with "echo <line>"; the line "flood"
// makes it write until the client's receive window is full and beyond.
class EchoServer : public TIdTCPServer {
public:
    EchoServer() {
        ThreadClass = &MakePeerThread<CountingThread>;
        Greeting.SetReply(200, "hello");
        OnException = [this](TIdPeerThread*, const std::exception& e) {
            std::lock_guard<std::mutex> lk(lock);
            failures.push_back(e.what());
        };
        g_cleanups = 0;
    }
    void StartConnection(TIdPeerThread* t) override {
        ++starts;  // before the greeting, which the tests wait for
        TIdTCPServer::StartConnection(t);
    }
    bool RelayPass(TIdPeerThread* t) override {
        std::string line = t->Connection->ReadLine();
        if (line == "peer") line = t->Connection->PeerAddress();
        if (line == "flood") {
            ++floods;
            const std::string block(1 << 20, 'f');
            for (int i = 0; i < 256; ++i) t->Connection->Write(block);
        }
        t->Connection->WriteLine("echo " + line);
        return true;
    }
    void EndConnection(TIdPeerThread* t) override {
        ++ends;
        if (endDelayMs > 0) sock::SleepMs(endDelayMs);
        TIdTCPServer::EndConnection(t);
    }

    int Port() const { return Bindings.at(0).BoundPort; }

    bool WaitForThreads(std::size_t n) {
        return WaitUntil([&] { return LiveThreadCount() == n; });
    }

    std::atomic<int> starts{0}, ends{0}, floods{0};
    int endDelayMs = 0;
    std::mutex lock;
    std::vector<std::string> failures;

protected:
    ~EchoServer() override = default;
};

using Echo = TIdServerInstance<EchoServer>;

TEST(Server, RunsHooksInOrderForEachClient) {
    Echo server;
    server.SetActive(true);
    ASSERT_TRUE(server.Active());

    Peer peer = Peer::Connect(server.Port());
    ASSERT_TRUE(peer.Valid());
    EXPECT_EQ(peer.RecvLine(), "200 hello\r\n");
    ASSERT_TRUE(peer.Send("one\r\ntwo\n"));
    EXPECT_EQ(peer.RecvLine(), "echo one\r\n");
    EXPECT_EQ(peer.RecvLine(), "echo two\r\n");
    peer.Close();

    ASSERT_TRUE(server.WaitForThreads(0));
    EXPECT_EQ(server.starts, 1);
    EXPECT_EQ(server.ends, 1);
    EXPECT_EQ(g_cleanups, 1);
}

// A binding without an IP takes IPv4 and IPv6 clients on one port; a
// binding's IP may be either form. Each client is known by its own address,
// an IPv4 one as plain IPv4.
TEST(Server, ListensOnIPv4AndIPv6AndKnowsEachPeer) {
    const bool v6 = testing_support::HasIPv6Loopback();
    const sock::Address v4Loopback = sock::Address::Loopback(sock::Family::kIPv4);
    const sock::Address v6Loopback = sock::Address::Loopback(sock::Family::kIPv6);
    struct Case {
        std::string ip;
        std::vector<sock::Address> clients;
    };
    std::vector<Case> cases = {{"", {v4Loopback}}, {"127.0.0.1", {v4Loopback}}};
    if (v6) {
        cases[0].clients.push_back(v6Loopback);
        cases.push_back({"::1", {v6Loopback}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE("binding IP \"" + c.ip + "\"");
        Echo server;
        TIdSocketHandle binding;
        binding.IP = c.ip;
        server.Bindings.push_back(binding);
        server.SetActive(true);
        ASSERT_NE(server.Port(), 0);
        for (const auto& address : c.clients) {
            Peer peer = Peer::Connect(address, server.Port());
            ASSERT_TRUE(peer.Valid()) << sock::ToText(address);
            EXPECT_EQ(peer.RecvLine(), "200 hello\r\n");
            ASSERT_TRUE(peer.Send("peer\r\n"));
            EXPECT_EQ(peer.RecvLine(), "echo " + sock::ToText(address) + "\r\n");
        }
    }
    if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine: IPv4 only checked";
}

TEST(Server, BindFailureLeavesItInactive) {
    Echo first;
    first.SetActive(true);
    Echo second;
    second.DefaultPort = first.Port();
    try {
        second.SetActive(true);
        FAIL() << "two servers bound one port";
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());
    // The first one is unaffected.
    Peer peer = Peer::Connect(first.Port());
    EXPECT_EQ(peer.RecvLine(), "200 hello\r\n");
}

TEST(Server, MaxConnectionsRefusesWithItsReply) {
    Echo server;
    server.MaxConnections = 1;
    server.MaxConnectionReply = TIdRFCReply(0, {"-ERR too many connections"});
    server.SetActive(true);

    Peer first = Peer::Connect(server.Port());
    EXPECT_EQ(first.RecvLine(), "200 hello\r\n");
    ASSERT_TRUE(server.WaitForThreads(1));

    Peer second = Peer::Connect(server.Port());
    EXPECT_EQ(second.RecvUntilClosed(), "-ERR too many connections\r\n");
    EXPECT_EQ(server.starts, 1);

    first.Close();
    ASSERT_TRUE(server.WaitForThreads(0));
    Peer third = Peer::Connect(server.Port());
    EXPECT_EQ(third.RecvLine(), "200 hello\r\n");
}

TEST(Server, DeactivationWakesThreadsWhereverTheyBlock) {
    Echo server;
    server.SetActive(true);

    std::vector<Peer> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(Peer::Connect(server.Port()));
        EXPECT_EQ(idle.back().RecvLine(), "200 hello\r\n");  // the thread now waits for a line
    }
    // This client never reads: its thread blocks in a send.
    Peer flooded = Peer::Connect(server.Port());
    EXPECT_EQ(flooded.RecvLine(), "200 hello\r\n");
    ASSERT_TRUE(flooded.Send("flood\n"));
    ASSERT_TRUE(server.WaitForThreads(6));
    // The flood is under way once its bytes reach the client; with 256 MiB
    // to write and nobody reading, its thread then blocks in a send.
    ASSERT_TRUE(WaitUntil([&] { return server.floods == 1 && sock::Pending(flooded.Handle()) > 0; }));

    auto start = std::chrono::steady_clock::now();
    server.SetActive(false);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.LiveThreadCount(), 0u);
    // Woken, not timed out: a thread that did not wake would hold the
    // deactivation for the whole TerminateWaitTime and then raise.
    EXPECT_LT(took, std::chrono::milliseconds(server.TerminateWaitTime));
    EXPECT_EQ(server.ends, 6);
    EXPECT_EQ(g_cleanups, 6);
    for (auto& p : idle) EXPECT_TRUE(p.WaitClosed());
    EXPECT_TRUE(flooded.WaitClosed(10000));
    EXPECT_FALSE(Peer::Connect(server.Bindings[0].BoundPort).Valid()) << "still listening";
}

TEST(Server, TerminateThreadTimeoutKeepsItActive) {
    // Counted once a thread has run: a runtime's helper thread (a
    // sanitizer's) starts with the first thread and stays.
    std::thread([] {}).join();
    const long threadsBefore = testing_support::ThreadsOfThisProcess();
    Echo server;
    server.TerminateWaitTime = 500;
    server.endDelayMs = 1500;  // a thread that takes long to end
    server.SetActive(true);
    const int port = server.Port();
    Peer peer = Peer::Connect(port);
    EXPECT_EQ(peer.RecvLine(), "200 hello\r\n");
    ASSERT_TRUE(server.WaitForThreads(1));

    try {
        server.SetActive(false);
        FAIL() << "deactivation did not time out";
    } catch (const EIdTerminateThreadTimeout& e) {
        EXPECT_EQ(e.Message(), "Terminate Thread Timeout");
    }
    EXPECT_TRUE(server.Active());
    server.SetActive(true);  // does nothing: still marked active
    EXPECT_FALSE(Peer::Connect(port).Valid()) << "the listener should be gone";

    server.TerminateWaitTime = 60000;  // now long enough for the slow end
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.LiveThreadCount(), 0u);
    // The slow thread's system thread ends too, not only its connection.
    // (Waiting for it also keeps the process from exiting in the instant
    // that thread exits, a moment in which Wine at times crashes the
    // process after the test has passed.)
    if (threadsBefore >= 0) {
        EXPECT_EQ(testing_support::SettlesAtOrBelow(testing_support::ThreadsOfThisProcess, threadsBefore),
                  threadsBefore);
    }
}

TEST(Server, ReactivatesOnTheEarlierPortAfterLiveConnectionsWereClosed) {
    Echo server;
    const int port = testing_support::UnusedPort();
    server.DefaultPort = port;
    server.SetActive(true);
    {
        Peer peer = Peer::Connect(port);
        EXPECT_EQ(peer.RecvLine(), "200 hello\r\n");
        ASSERT_TRUE(server.WaitForThreads(1));
        server.SetActive(false);  // the server closes first: its side lingers
    }
    server.DefaultPort = testing_support::UnusedPort();  // no effect: Bindings kept
    server.SetActive(true);
    EXPECT_EQ(server.Bindings.size(), 1u);
    Peer again = Peer::Connect(port);
    EXPECT_EQ(again.RecvLine(), "200 hello\r\n");
}

// Freed while active, with one thread waiting for a line and one blocked
// sending: the server is stopped before any of it is destroyed (its hooks
// use its members until each thread has ended).
TEST(Server, FreeingAnActiveServerStopsItFirst) {
    auto server = std::make_unique<Echo>();
    server->SetActive(true);
    Peer idle = Peer::Connect(server->Port());
    EXPECT_EQ(idle.RecvLine(), "200 hello\r\n");
    Peer flooded = Peer::Connect(server->Port());
    EXPECT_EQ(flooded.RecvLine(), "200 hello\r\n");
    ASSERT_TRUE(flooded.Send("flood\n"));
    ASSERT_TRUE(server->WaitForThreads(2));

    server.reset();
    EXPECT_EQ(g_cleanups, 2);
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(flooded.WaitClosed(10000));
}

// A server and thread class made for each other: the hooks receive the
// thread, and the thread its server, as their own classes.
class TaggedServer;

class TaggedThread : public TIdPeerThreadOf<TaggedServer> {
public:
    using TIdPeerThreadOf::TIdPeerThreadOf;
    std::string tag = "thread";
};

class TaggedServer : public TIdTCPServerOf<TaggedThread> {
public:
    std::string tag = "server";

protected:
    ~TaggedServer() override = default;
    void Start(TaggedThread& t) override {
        t.Connection->WriteLine(t.tag + " of " + t.Server()->tag);
        t.Stop();
    }
};

TEST(Server, TypedHooksReceiveTheirThreadClass) {
    TIdServerInstance<TaggedServer> server;
    server.SetActive(true);
    EXPECT_EQ(Peer::Connect(server.Bindings[0].BoundPort).RecvUntilClosed(), "thread of server\r\n");
}

TEST(Server, PassWithoutExecuteHandlerEndsTheConnection) {
    TIdServerInstance<TIdTCPServer> server;
    std::atomic<int> reported{0};
    std::string message;
    server.OnException = [&](TIdPeerThread*, const std::exception& e) {
        message = e.what();
        ++reported;
    };
    server.SetActive(true);
    Peer peer = Peer::Connect(server.Bindings[0].BoundPort);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return server.LiveThreadCount() == 0; }));
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(message, "No execute handler found.");
    server.SetActive(false);
}

}  // namespace
