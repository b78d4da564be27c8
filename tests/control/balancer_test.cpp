// The proxy behind a load balancer, with real sockets: the balancer's
// PROXY header names the newsreader for the client list, the per-client
// limit and the connection log; a missing, broken or slow header closes
// the connection with a log line; a balancer's own connection (UNKNOWN,
// LOCAL) is served as the balancer; from a peer not trusted a PROXY line is
// a line of the dialogue. Also the cap on sessions per account, with
// sessions ending in each way.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/proxy_header_bytes.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::BinaryProxyHeader;
using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::ProxyHeaderBytes;

namespace {

class BalancerTest : public StoreTest {
protected:
    void StartProxy() {
        port_ = testing_support::UnusedPort();
        PutString("ListenPort", std::to_string(port_));
        PutString("TargetAllowList", "127.0.0.1");
        proxy_ = std::make_unique<TestProxy>(platform_);
        proxy_->SetConnectionLogWriter([this](const std::string& line) {
            std::lock_guard<std::mutex> lk(lock_);
            logged_.push_back(line);
        });
        proxy_->DataModuleCreate();
        ASSERT_TRUE(proxy_->ServerActive());
    }
    void TearDown() override {
        proxy_.reset();
        StoreTest::TearDown();
    }
    // Waits for a log line holding every one of `parts`.
    bool Logged(const std::vector<std::string>& parts) {
        return testing_support::WaitUntil([&] {
            std::lock_guard<std::mutex> lk(lock_);
            for (const std::string& line : logged_) {
                bool all = true;
                for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
                if (all) return true;
            }
            return false;
        });
    }
    std::string Log() {
        std::lock_guard<std::mutex> lk(lock_);
        std::string all;
        for (const std::string& line : logged_) all += line + "\n";
        return all;
    }
    Peer FromBalancer() { return Peer::Connect(port_); }

    FakePlatform platform_;
    std::unique_ptr<TDMProxy> proxy_;
    int port_ = 0;
    std::mutex lock_;
    std::vector<std::string> logged_;
};

TEST_F(BalancerTest, HeaderFormsFromATrustedBalancer) {
    PutString("TrustedProxies", "127.0.0.1");
    PutString("ClientAllowList", "192.0.2.0/24, 2001:db8::/32, 127.0.0.1");
    PutString("LoginTimeout", "1");
    StartProxy();

    const std::string ipv4 = ProxyHeaderBytes({192, 0, 2, 7, 198, 51, 100, 1, 0xC8, 0x22, 0, 119});
    const std::string ipv6 = ProxyHeaderBytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,  //
                                               0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                               0x01, 0xBB, 0,    119});
    struct Case {
        const char* what;
        std::string header;
        bool served;         // greeted; else closed (with `reply` first, if any)
        const char* reply;   // the refusal line, or "" for none
        const char* client;  // as the log shows it
        const char* ending;  // part of the log's end=
    };
    const Case cases[] = {
        {"text IPv4", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 119\r\n", true, "", "192.0.2.7:51234", "QUIT"},
        {"text IPv6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 119\r\n", true, "", "[2001:db8::7]:443",
         "QUIT"},
        {"binary IPv4", BinaryProxyHeader(0x21, 0x11, ipv4), true, "", "192.0.2.7:51234", "QUIT"},
        {"binary IPv6", BinaryProxyHeader(0x21, 0x21, ipv6), true, "", "[2001:db8::8]:443", "QUIT"},
        {"text UNKNOWN", "PROXY UNKNOWN\r\n", true, "", "127.0.0.1:", "QUIT"},
        {"binary LOCAL", BinaryProxyHeader(0x20, 0x00, ""), true, "", "127.0.0.1:", "QUIT"},
        {"a client not listed", "PROXY TCP4 198.51.100.9 198.51.100.1 4000 119\r\n", false,
         "502 Access denied\r\n", "198.51.100.9:4000", "refused: not in ClientAllowList"},
        {"malformed", "PROXY TCP4 192.0.2.7 news 1 119\r\n", false, "", "127.0.0.1:",
         "refused: a PROXY line with an address that is not TCP4 from the load balancer 127.0.0.1"},
        {"not TCP", BinaryProxyHeader(0x21, 0x12, ipv4), false, "",
         "127.0.0.1:", "refused: a binary PROXY header for a connection that is not TCP"},
        {"missing", "MODE READER\r\n", false, "", "127.0.0.1:", "refused: no PROXY header from"},
        {"too slow", "PROXY TCP4 192.0.2.7", false, "",
         "127.0.0.1:", "refused: no PROXY header within 1000 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer balancer = FromBalancer();
        ASSERT_TRUE(balancer.Valid());
        ASSERT_TRUE(balancer.Send(c.header));
        if (c.served) {
            ASSERT_TRUE(Expect(balancer, kGreeting));
            ASSERT_TRUE(balancer.Send("QUIT\r\n"));
            EXPECT_TRUE(balancer.WaitClosed());
        } else {
            EXPECT_EQ(balancer.RecvUntilClosed(), c.reply);
        }
        EXPECT_TRUE(Logged({" client=" + std::string(c.client), std::string(" end=\"") + c.ending})) << Log();
    }
}

// From a peer not listed, a PROXY line is the newsreader's own line: the
// dialogue answers it, and the log names the peer.
TEST_F(BalancerTest, APeerNotTrustedSpeaksTheDialogue) {
    PutString("TrustedProxies", "127.0.0.1");
    PutString("ClientAllowList", "127.0.0.0/8");
    StartProxy();
    Peer reader = Peer::ConnectFrom(sock::Address::IPv4(0x7F000002),
                                    sock::Address::Loopback(sock::Family::kIPv4), port_);
    ASSERT_TRUE(reader.Valid());
    ASSERT_TRUE(Expect(reader, kGreeting));
    ASSERT_TRUE(reader.Send("PROXY TCP4 192.0.2.7 198.51.100.1 51234 119\r\n"));
    EXPECT_EQ(reader.RecvLine(), "-ERR command must be either USER or QUIT\r\n");
    ASSERT_TRUE(reader.Send("QUIT\r\n"));
    EXPECT_TRUE(reader.WaitClosed());
    EXPECT_TRUE(Logged({" client=127.0.0.2:", " end=\"QUIT\""})) << Log();
}

// The newsreader's first lines, sent with the header in one piece, stay
// for the dialogue: the login reaches the server. The per-client limit
// counts the newsreaders the balancer names, not the balancer.
TEST_F(BalancerTest, DialogueBytesBehindTheHeaderAndThePerClientLimit) {
    PutString("TrustedProxies", "127.0.0.0/8");
    PutString("ClientAllowList", "192.0.2.0/24");
    PutString("MaxConnectionsPerClient", "1");
    StartProxy();
    PeerListener news;

    Peer first = FromBalancer();
    ASSERT_TRUE(first.Send(
        "PROXY TCP4 192.0.2.7 198.51.100.1 5000 119\r\nMODE READER\r\nAUTHINFO USER me#127.0.0.1:" +
        std::to_string(news.Port()) + "\r\n"));
    Peer server = news.Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 news ready\r\n"));
    EXPECT_EQ(server.RecvLine(), "MODE READER\r\n");
    ASSERT_TRUE(server.Send("200 reading\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER me\r\n");

    // The same newsreader again: over its limit. Another one: served.
    Peer again = FromBalancer();
    ASSERT_TRUE(again.Send("PROXY TCP4 192.0.2.7 198.51.100.1 5001 119\r\n"));
    EXPECT_EQ(again.RecvUntilClosed(),
              "400 Tarnwick: too many connections from your address, try again later\r\n");
    Peer other = FromBalancer();
    ASSERT_TRUE(other.Send("PROXY TCP4 192.0.2.8 198.51.100.1 5002 119\r\n"));
    EXPECT_TRUE(Expect(other, kGreeting));
    EXPECT_TRUE(Logged({" client=192.0.2.7:5001", "MaxConnectionsPerClient reached"})) << Log();

    // Once the first session has ended, the newsreader has its place back.
    server.Close();
    first.Close();
    EXPECT_TRUE(Logged({" client=192.0.2.7:5000", " user=\"me\""})) << Log();
    Peer later = FromBalancer();
    ASSERT_TRUE(later.Send("PROXY TCP4 192.0.2.7 198.51.100.1 5003 119\r\n"));
    EXPECT_TRUE(Expect(later, kGreeting));
}

}  // namespace

namespace {

class AccountCapTest : public BalancerTest {
protected:
    // Logs `reader` in as `user` at the news server, which greets and takes the login.
    ::testing::AssertionResult LogIn(Peer& reader, const std::string& user, Peer& server) {
        if (!reader.Send("AUTHINFO USER " + user + "#127.0.0.1:" + std::to_string(news_.Port()) + "\r\n"))
            return ::testing::AssertionFailure() << "send failed";
        server = news_.Accept();
        if (!server.Valid()) return ::testing::AssertionFailure() << "nothing connected";
        server.Send("200 news ready\r\n");
        const std::string login = server.RecvLine();
        if (login != "AUTHINFO USER " + user + "\r\n") return ::testing::AssertionFailure() << login;
        return ::testing::AssertionSuccess();
    }
    Peer Reader() {
        Peer reader = Peer::Connect(port_);
        EXPECT_TRUE(Expect(reader, kGreeting));
        return reader;
    }
    bool SessionsAre(std::size_t n) {
        return testing_support::WaitUntil([&] {
            return proxy_->Accounts().Sessions({"me", "127.0.0.1"}) == n;
        });
    }
    std::string LoginLine(const std::string& user) {
        return "AUTHINFO USER " + user + "#127.0.0.1:" + std::to_string(news_.Port()) + "\r\n";
    }
    PeerListener news_;
};

// With a cap of one, a second login of the account (in other letter case)
// is refused and connects nothing, whichever way the first session ends it
// gives its place back, and the refused newsreader then logs in.
TEST_F(AccountCapTest, OnePlacePerAccountGivenBackHoweverTheSessionEnds) {
    PutString("MaxConnectionsPerAccount", "1");
    PutString("ClientAllowList", "127.0.0.1");
    StartProxy();
    struct Ending {
        const char* what;
        void (*end)(Peer& reader, Peer& server);
    };
    const Ending endings[] = {
        {"the newsreader closes, then the server",
         [](Peer& reader, Peer& server) {
             reader.Close();
             server.WaitClosed();
             server.Close();
         }},
        // Where a reset arrives as an orderly close (Wine), the other side
        // then ends its own direction as well.
        {"the newsreader resets",
         [](Peer& reader, Peer& server) {
             reader.Reset();
             if (testing_support::AbortResets()) return;
             server.WaitClosed();
             server.Close();
         }},
        {"the server resets",
         [](Peer& reader, Peer& server) {
             server.Reset();
             if (testing_support::AbortResets()) return;
             reader.WaitClosed();
             reader.Close();
         }},
        {"the server closes, then the newsreader",
         [](Peer& reader, Peer& server) {
             server.Close();
             reader.WaitClosed();
             reader.Close();
         }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        Peer first = Reader();
        Peer server;
        ASSERT_TRUE(LogIn(first, "me", server));
        EXPECT_TRUE(SessionsAre(1));

        Peer second = Reader();
        ASSERT_TRUE(second.Send(LoginLine("ME")));
        EXPECT_EQ(
            second.RecvLine(),
            "-ERR [EIdException] MaxConnectionsPerAccount (1) reached: this account has as many sessions at "
            "127.0.0.1 already\r\n");
        EXPECT_FALSE(news_.Accept(200).Valid()) << "a login over the cap was connected";
        // Another account is not held back.
        Peer other = Reader();
        Peer otherServer;
        EXPECT_TRUE(LogIn(other, "you", otherServer));

        e.end(first, server);
        EXPECT_TRUE(SessionsAre(0));
        Peer secondServer;
        EXPECT_TRUE(LogIn(second, "ME", secondServer));
        EXPECT_TRUE(SessionsAre(1));
        second.Close();
        secondServer.Close();
        EXPECT_TRUE(SessionsAre(0));
    }
}

// A login that fails gives its place back at once; new settings keep the
// sessions, and their places, until they end; the standard dialogue names
// the cap in its 481 line.
TEST_F(AccountCapTest, FailedLoginsNewSettingsAndTheStandardDialogue) {
    PutString("MaxConnectionsPerAccount", "1");
    PutString("ClientAllowList", "127.0.0.1");
    StartProxy();

    Peer reader = Reader();
    ASSERT_TRUE(reader.Send(LoginLine("me")));
    Peer server = news_.Accept();
    ASSERT_TRUE(server.Valid());
    server.Close();  // no greeting: the login fails
    EXPECT_EQ(reader.RecvLine().rfind("-ERR ", 0), 0u);
    EXPECT_TRUE(SessionsAre(0));
    ASSERT_TRUE(LogIn(reader, "me", server));
    EXPECT_TRUE(SessionsAre(1));

    PutString("StandardReplies", "1");
    proxy_->ApplySettings();
    EXPECT_TRUE(SessionsAre(1)) << "the apply keeps the session and its place";
    reader.Close();
    server.Close();
    EXPECT_TRUE(SessionsAre(0));

    Peer first = Reader();
    ASSERT_TRUE(LogIn(first, "me", server));
    Peer second = Reader();
    ASSERT_TRUE(second.Send(LoginLine("me")));
    EXPECT_EQ(second.RecvLine(),
              "481 Could not log in at 127.0.0.1:" + std::to_string(news_.Port()) +
                  ": MaxConnectionsPerAccount (1) reached: this account has as many sessions "
                  "at 127.0.0.1 already\r\n");
    EXPECT_FALSE(news_.Accept(200).Valid());
}

}  // namespace
