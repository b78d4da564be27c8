// The connection contract over real loopback sockets: line and chunk input,
// closes, writes, and the outbound connect with its failures.
#include <gtest/gtest.h>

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
    // A listener whose accept queue is full drops further connection
    // requests, so a connect to it neither succeeds nor fails.
    sock::Handle full;
    ASSERT_EQ(sock::OpenTcp(full), 0);
    ASSERT_EQ(sock::Bind(full, 0x7F000001u, 0), 0);
    ASSERT_EQ(sock::Listen(full, 0), 0);
    const int port = sock::LocalPort(full);
    std::vector<sock::Handle> fillers(4);
    for (auto& f : fillers) {
        ASSERT_EQ(sock::OpenTcp(f), 0);
        sock::StartConnect(f, 0x7F000001u, port);
    }
    // The queue is full once one of them has been taken into it.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
        for (auto& f : fillers) {
            sock::WaitItem item{&f, sock::kWrite, 0};
            if (sock::Wait(&item, 1, nullptr, 0) > 0 && sock::ConnectResult(f) == 0) return true;
        }
        return false;
    }));

    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = port;
    auto start = std::chrono::steady_clock::now();
    try {
        client.Connect(300);
        FAIL() << "connect to a full listener succeeded";
    } catch (const EIdConnectTimeout& e) {
        EXPECT_EQ(e.Message(), "Connect timed out.");
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(10)) << "the bound was not kept";
    EXPECT_FALSE(client.Connected());
    for (auto& f : fillers) sock::Close(f);
    sock::Close(full);
}

}  // namespace
