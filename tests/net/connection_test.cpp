// The connection contract over real loopback sockets: line and chunk input,
// closes, writes, and the outbound connect with its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/IdException.h"
#include "net/IdTCPConnection.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::PeerListener;

namespace {

// A connected client under test and the raw peer at the other end.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.Host = "127.0.0.1";
        client.Port = listener.Port();
        client.Connect();
        peer = listener.Accept();
        ASSERT_TRUE(peer.Valid());
    }

    PeerListener listener;
    TIdTCPClient client;
    Peer peer;
};

TEST_F(ConnectionTest, ReadLineEndsAtLfAndDropsOneCr) {
    ASSERT_TRUE(peer.Send("first\r\nsecond\nthird\r\r\nfourth\r\nrest"));
    EXPECT_EQ(client.ReadLine(), "first");
    EXPECT_EQ(client.ReadLine(), "second");
    EXPECT_EQ(client.ReadLine(), "third\r");
    EXPECT_EQ(client.ReadLine(), "fourth");
    // Bytes after the last LF stay buffered for the next read of any kind.
    EXPECT_EQ(client.ReadAvailable(), "rest");
}

TEST_F(ConnectionTest, LineLimitIs16384BytesBeforeTheLf) {
    const std::string longest(16383, 'a');
    ASSERT_TRUE(peer.Send(longest + "\r\n"));  // 16384 with the CR
    EXPECT_EQ(client.ReadLine(), longest);

    ASSERT_TRUE(peer.Send(std::string(16385, 'b') + "\nnext\r\n"));
    try {
        client.ReadLine();
        FAIL() << "an over-long line was accepted";
    } catch (const EIdReadLnMaxLineLengthExceeded& e) {
        EXPECT_EQ(e.Kind(), "EIdReadLnMaxLineLengthExceeded");
        EXPECT_EQ(e.Message(), "Max line length exceeded.");
    }
    // The over-long line is not offered again.
    EXPECT_EQ(client.ReadLine(), "next");
}

TEST_F(ConnectionTest, OverLongLineWithoutLfIsDiscardedUpToItsLf) {
    std::string big(40000, 'c');
    ASSERT_TRUE(peer.Send(big));
    EXPECT_THROW(client.ReadLine(), EIdReadLnMaxLineLengthExceeded);
    ASSERT_TRUE(peer.Send(std::string(5000, 'c') + "\nafter\n"));
    EXPECT_EQ(client.ReadLine(), "after");
}

TEST_F(ConnectionTest, CloseAfterPartialLineGivesEmptyLineThenClosedGracefully) {
    ASSERT_TRUE(peer.Send("no line end"));
    peer.Close();
    EXPECT_EQ(client.ReadLine(), "");
    try {
        client.ReadLine();
        FAIL() << "read after close succeeded";
    } catch (const EIdConnClosedGracefully& e) {
        EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
    }
    EXPECT_FALSE(client.Connected());
}

TEST_F(ConnectionTest, CloseWithNothingBufferedFailsTheRead) {
    peer.Close();
    EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.Write("x"), EIdConnClosedGracefully);
}

TEST_F(ConnectionTest, ReadAvailableReportsOrderlyCloseWithoutRaising) {
    ASSERT_TRUE(peer.Send("tail"));
    std::string got;
    while (got.size() < 4) got += client.ReadAvailable();
    EXPECT_EQ(got, "tail");
    peer.Close();
    EXPECT_EQ(client.ReadAvailable(), "");
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.ReadAvailable(), "");  // no receive once closed
}

TEST_F(ConnectionTest, ReadAvailableTakesAtMostOneBufferPerReceive) {
    const std::string data = testing_support::AllByteValues(100000);
    ASSERT_TRUE(peer.Send(data));
    std::string got;
    while (got.size() < data.size()) {
        std::string chunk = client.ReadAvailable();
        ASSERT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), 32768u);
        got += chunk;
    }
    EXPECT_EQ(got, data);
}

// A bounded read receives no byte beyond those asked for, however many
// wait: what follows stays in the socket, for a reader that may not take it
// through this buffer (a TLS session). A close before the last byte fails it.
TEST_F(ConnectionTest, ReadExactlyLeavesWhatFollowsInTheSocket) {
    ASSERT_TRUE(peer.Send("headerAUTHINFO USER me\r\n"));
    EXPECT_EQ(client.ReadExactly(4), "head");
    EXPECT_EQ(client.InputBufferSize(), 0u);
    EXPECT_EQ(client.ReadExactly(2), "er");
    EXPECT_EQ(client.InputBufferSize(), 0u);
    EXPECT_EQ(client.ReadAvailable(), "AUTHINFO USER me\r\n");

    ASSERT_TRUE(peer.Send("ab"));
    peer.Close();
    EXPECT_THROW(client.ReadExactly(3), EIdConnClosedGracefully);
}

TEST_F(ConnectionTest, WriteSendsEverythingAndDisconnectCloses) {
    const std::string data = testing_support::AllByteValues(3 << 20);
    std::thread reader([&] { EXPECT_EQ(peer.Recv(data.size(), 20000), data); });
    client.Write(data);
    reader.join();
    client.WriteLine("end");
    EXPECT_EQ(peer.RecvLine(), "end\r\n");
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(peer.WaitClosed());
    client.Disconnect();  // harmless again
    EXPECT_THROW(client.Write("x"), EIdNotConnected);
}

TEST_F(ConnectionTest, ConnectOnConnectedClientFails) {
    try {
        client.Connect();
        FAIL();
    } catch (const EIdAlreadyConnected& e) {
        EXPECT_EQ(e.Message(), "Already connected.");
    }
}

// A password line taken from the input buffer does not stay in its
// storage, whichever way the buffer lets go of it.
class StorageView : public TIdTCPClient {
public:
    // True when the whole storage (its capacity, not only the bytes in use)
    // still holds the text.
    bool Holds(std::string_view text) const {
        const std::string& s = InputStorage();
        return std::string_view(s.data(), s.capacity()).find(text) != std::string_view::npos;
    }
};

TEST(InputBuffer, TakenPasswordLinesAreWiped) {
    PeerListener listener;
    StorageView client;
    client.Host = "127.0.0.1";
    client.Port = listener.Port();
    client.Connect();
    Peer peer = listener.Accept();
    ASSERT_TRUE(peer.Valid());
    const std::string secret = "hunter2-hunter2";

    // Lines dropped from the front when more arrives behind them.
    ASSERT_TRUE(peer.Send("AUTHINFO PASS " + secret + "\r\nGR"));
    EXPECT_EQ(client.ReadLine(), "AUTHINFO PASS " + secret);
    ASSERT_TRUE(peer.Send("OUP x\r\nNEXT"));
    EXPECT_EQ(client.ReadLine(), "GROUP x");
    EXPECT_FALSE(client.Holds(secret)) << "after dropping taken lines";

    // The buffer emptied by the last line.
    ASSERT_TRUE(peer.Send(" AUTHINFO PASS " + secret + "\r\n"));
    EXPECT_EQ(client.ReadLine(), "NEXT AUTHINFO PASS " + secret);
    EXPECT_FALSE(client.Holds(secret)) << "after the buffer was emptied";

    // The rest handed over by ReadAvailable.
    ASSERT_TRUE(peer.Send("AUTHINFO PASS " + secret + "\r\npartial"));
    EXPECT_EQ(client.ReadLine(), "AUTHINFO PASS " + secret);
    std::string text;
    client.ReadAvailable(text);
    EXPECT_EQ(text, "partial");
    EXPECT_FALSE(client.Holds(secret)) << "after the buffer was handed over";
}

TEST(Connect, RefusedGivesSocketError10061) {
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = testing_support::UnusedPort();
    try {
        client.Connect();
        FAIL() << "connect to a closed port succeeded";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), 10061);
        EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
    }
    EXPECT_FALSE(client.Connected());
}

// Names go to the resolver (here the tests' own); dotted quads and
// LOCALHOST never do.
TEST(Connect, NamesAreLookedUpAndAnUnknownOneGivesHostNotFound) {
    PeerListener listener;
    testing_support::FakeResolver names({{"news.test", 0x7F000001u}});
    {
        TIdTCPClient client;
        client.Host = "no-such-host.test";
        client.Port = listener.Port();
        try {
            client.Connect();
            FAIL() << "an unknown name resolved";
        } catch (const EIdSocketError& e) {
            EXPECT_EQ(e.LastError(), 11001);
            EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
        }
        EXPECT_FALSE(client.Connected());
    }
    EXPECT_EQ(testing_support::FakeResolver::Lookups(), 1);
    {
        TIdTCPClient client;
        client.Host = "news.test";
        client.Port = listener.Port();
        client.Connect();
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(listener.Accept().Valid());
    }
    EXPECT_EQ(testing_support::FakeResolver::Lookups(), 2);
    for (const char* direct : {"127.0.0.1", "localhost"}) {
        TIdTCPClient client;
        client.Host = direct;
        client.Port = listener.Port();
        client.Connect();
        EXPECT_TRUE(listener.Accept().Valid()) << direct;
    }
    EXPECT_EQ(testing_support::FakeResolver::Lookups(), 2) << "an address went to the resolver";
}

TEST(Connect, LocalhostInAnyCaseIsLoopback) {
    for (const char* name : {"LOCALHOST", "localhost", "LocalHost"}) {
        PeerListener listener;
        TIdTCPClient client;
        client.Host = name;
        client.Port = listener.Port();
        client.Connect();
        EXPECT_TRUE(client.Connected()) << name;
        EXPECT_TRUE(listener.Accept().Valid()) << name;
    }
}

TEST(Connect, PortOutsideRangeIsRefusedBeforeConnecting) {
    for (int port : {0, -1, 65536}) {
        TIdTCPClient client;
        client.Host = "127.0.0.1";
        client.Port = port;
        try {
            client.Connect();
            FAIL() << port;
        } catch (const EIdException& e) {
            EXPECT_EQ(e.Kind(), "EIdException");
            EXPECT_NE(e.Message().find(std::to_string(port)), std::string::npos);
        }
    }
}

TEST(Connect, PositiveTimeoutBoundsTheAttempt) {
    testing_support::BlackHole hole;
    if (!hole.Works()) GTEST_SKIP() << "this system refuses a connect to a full backlog";

    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = hole.Port();
    const auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    try {
        client.Connect(300);
    } catch (const EIdConnectTimeout& e) {
        timedOut = true;
        EXPECT_EQ(e.Message(), "Connect timed out.");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(timedOut) << "connect to a full listener succeeded";
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(10)) << "the bound was not kept";
    EXPECT_FALSE(client.Connected());
}

// Which host texts are addresses in themselves and which go to the name
// service; texts no lookup could answer never reach it.
TEST(Connect, HostTextsToAddresses) {
    testing_support::FakeResolver names({{"news.test", 0xC0000207u}});
    struct Case {
        std::string host;
        std::string address;  // empty: unknown host (11001)
        bool lookedUp;
    };
    const Case cases[] = {
        {"LOCALHOST", "127.0.0.1", false},
        {"LocalHost", "127.0.0.1", false},
        {"192.0.2.7", "192.0.2.7", false},
        {"::1", "::1", false},
        {"2001:DB8:0:0::1", "2001:db8::1", false},
        {"::ffff:192.0.2.7", "192.0.2.7", false},
        {"news.test", "192.0.2.7", true},
        {"192.0.2", "", true},
        {"2001:db8::1::2", "", false},
        {"[::1]", "", false},
        {"", "", false},
        {std::string("news.test\0x", 11), "", false},
    };
    for (const auto& c : cases) {
        const int before = testing_support::FakeResolver::Lookups();
        try {
            const std::vector<sock::Address> got = ResolveHost(c.host);
            ASSERT_EQ(got.size(), 1u) << c.host;
            EXPECT_EQ(sock::ToText(got[0]), c.address) << c.host;
        } catch (const EIdSocketError& e) {
            EXPECT_EQ(c.address, "") << c.host;
            EXPECT_EQ(e.LastError(), 11001) << c.host;
        }
        EXPECT_EQ(testing_support::FakeResolver::Lookups() - before, c.lookedUp ? 1 : 0) << c.host;
    }
}

// A name's addresses are tried in order: refused or unusable ones give way
// to the next. When none answers, the refusal is what is reported, not an
// address family the machine may lack.
TEST(Connect, AddressesOfANameAreTriedInOrder) {
    PeerListener listener;  // on 127.0.0.1 only
    const sock::Address v6 = sock::Address::Loopback(sock::Family::kIPv6);
    const sock::Address refusing = sock::Address::IPv4(0x7F000002u);  // 127.0.0.2: nothing there
    const sock::Address live = sock::Address::Loopback(sock::Family::kIPv4);
    testing_support::FakeResolver names;
    names.Add("pair.test", {refusing, live});
    names.Add("three.test", {v6, refusing, live});
    names.Add("dead.test", {refusing, v6});
    for (const char* name : {"pair.test", "three.test"}) {
        TIdTCPClient client;
        client.Host = name;
        client.Port = listener.Port();
        client.Connect(20000);
        EXPECT_TRUE(client.Connected()) << name;
        EXPECT_EQ(client.PeerAddress(), "127.0.0.1") << name;
        EXPECT_TRUE(listener.Accept().Valid()) << name;
    }
    TIdTCPClient client;
    client.Host = "dead.test";
    client.Port = listener.Port();
    try {
        client.Connect(20000);
        FAIL() << "no address answers, yet it connected";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), 10061);
    }
}

TEST(Connect, IPv6Literal) {
    if (!testing_support::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    PeerListener listener(sock::Address::Loopback(sock::Family::kIPv6));
    ASSERT_NE(listener.Port(), 0);
    TIdTCPClient client;
    client.Host = "::1";
    client.Port = listener.Port();
    client.Connect();
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.PeerAddress(), "::1");
    Peer server = listener.Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("hello\r\n"));
    EXPECT_EQ(client.ReadLine(), "hello");
}

// A connect that cannot finish (a lookup that never answers, a server that
// never answers) is left when the stop request meant for its thread comes,
// or when its bound passes; a wake meant for other threads is not enough.
TEST(Connect, PendingLookupOrConnectIsAbandoned) {
    testing_support::FakeResolver names;
    names.Hang("hang.test");
    testing_support::BlackHole hole;
    struct Case {
        const char* host;
        bool stop;  // ended by the stop request, else by the bound
    };
    for (const Case c : {Case{"hang.test", true}, Case{"127.0.0.1", true}, Case{"hang.test", false},
                         Case{"127.0.0.1", false}}) {
        SCOPED_TRACE(std::string(c.host) + (c.stop ? " / stop" : " / bound"));
        const bool lookup = std::string(c.host) == "hang.test";
        if (!lookup && !hole.Works()) continue;  // no server that never answers here
        sock::WakeEvent wake;
        TIdStopRequest stop;
        stop.event = &wake;
        TIdTCPClient client;
        client.SetStopRequest(&stop);
        client.Host = c.host;
        client.Port = hole.Port();
        const int hanging = testing_support::FakeResolver::Hanging();

        std::atomic<int> outcome{0};  // 1 interrupted, 2 timed out, 3 anything else
        std::thread connecting([&] {
            try {
                client.Connect(c.stop ? -1 : 300);
                outcome = 3;
            } catch (const EIdConnectTimeout& e) {
                outcome = e.Message() == "Connect timed out." ? 2 : 3;
            } catch (const EIdSocketError& e) {
                outcome = e.LastError() == 10004 ? 1 : 3;
            } catch (...) {
                outcome = 3;
            }
        });
        if (lookup) {
            ASSERT_TRUE(testing_support::WaitUntil(
                [&] { return testing_support::FakeResolver::Hanging() == hanging + 1; }));
        }
        if (c.stop) stop.requested = true;
        // Without the request the server's event is meant for other threads:
        // the bound still decides.
        wake.Set();
        ASSERT_TRUE(testing_support::WaitUntil([&] { return outcome != 0; }));
        connecting.join();
        EXPECT_EQ(outcome.load(), c.stop ? 1 : 2);
        EXPECT_FALSE(client.Connected());
        // The lookup was walked away from, not answered.
        if (lookup) {
            EXPECT_EQ(testing_support::FakeResolver::Hanging(), hanging + 1);
        }
    }
    names.Release();
    EXPECT_TRUE(testing_support::WaitUntil([] { return testing_support::FakeResolver::Hanging() == 0; }));
}

}  // namespace
