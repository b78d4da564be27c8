// The standard form of the login dialogue over real loopback sockets: what
// a newsreader gets for each line before the login, the login's failures as
// 481 lines after which the dialogue goes on, and the short form left as it
// was when the setting is off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "engine/StandardReplies.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/wait.h"

using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;

namespace {

class StandardDialogue : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.DefaultPort = 0;
        proxy.StandardReplies = true;
        proxy.SetActive(true);
    }
    void TearDown() override { proxy.SetActive(false); }

    Peer Reader() {
        Peer p = Peer::Connect(proxy.Bindings[0].BoundPort);
        EXPECT_TRUE(Expect(p, kGreeting));
        return p;
    }
    std::string Login(const std::string& user = "reader") const {
        return "AUTHINFO USER " + user + "#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n";
    }

    testing_support::FakeResolver names;
    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
};

const std::string kRequired = "480 Authentication required: log in with AUTHINFO USER user#host[:port]\r\n";
const std::string kCapabilities =
    "101 Capability list:\r\nVERSION 2\r\nMODE-READER\r\nAUTHINFO USER\r\n"
    "IMPLEMENTATION Tarnwick " TARNWICK_TEST_VERSION "\r\n.\r\n";

// Every line before the login gets its reply, in order, on one connection:
// nothing is ever left unanswered, also after failed logins.
TEST_F(StandardDialogue, EveryLineGetsItsReply) {
    const int unused = testing_support::UnusedPort();
    struct Case {
        std::string line;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"CAPABILITIES", kCapabilities},
        {"capabilities AUTHINFO", kCapabilities},
        {"LIST", kRequired},
        {"GROUP misc.test", kRequired},
        {"ARTICLE <a@b>", kRequired},
        {"", kRequired},
        {"MODEREADER", kRequired},
        {"AUTHINFO PASS secret", "482 Authentication commands issued out of sequence\r\n"},
        {"AUTHINFO SASL PLAIN", "503 SASL is not supported: log in with AUTHINFO USER\r\n"},
        {"AUTHINFO GENERIC x", "501 Unknown AUTHINFO form: log in with AUTHINFO USER\r\n"},
        {"AUTHINFO", "501 Unknown AUTHINFO form: log in with AUTHINFO USER\r\n"},
        {"STARTTLS", "580 Can not initiate TLS negotiation\r\n"},
        {"AUTHINFO USER reader", "481 No news server named: log in with AUTHINFO USER user#host[:port]\r\n"},
        {"AUTHINFO USER reader#", "481 No news server named: log in with AUTHINFO USER user#host[:port]\r\n"},
        {"AUTHINFO USER reader#nowhere.test",
         "481 Could not log in at nowhere.test:119: Host not found. (socket error 11001)\r\n"},
        {"AUTHINFO USER reader#127.0.0.1:" + std::to_string(unused),
         "481 Could not log in at 127.0.0.1:" + std::to_string(unused) +
             ": Connection refused. (socket error 10061)\r\n"},
        // A login without a port keeps the port of the one before.
        {"AUTHINFO USER reader#nowhere.test",
         "481 Could not log in at nowhere.test:" + std::to_string(unused) +
             ": Host not found. (socket error 11001)\r\n"},
        {"AUTHINFO USER reader#127.0.0.1:70000",
         "481 Could not log in at 127.0.0.1:70000: Port 70000 is out of range (1 to 65535)\r\n"},
        {"GROUP misc.test", kRequired},
        {"MODE READER", "200 OK\r\n"},
        {"CAPABILITIES",
         "101 Capability list:\r\nVERSION 2\r\nREADER\r\nAUTHINFO USER\r\n"
         "IMPLEMENTATION Tarnwick " TARNWICK_TEST_VERSION "\r\n.\r\n"},
        {std::string(20000, 'x'), "501 Line too long\r\n"},
        {"mode reader", "200 OK\r\n"},
    };
    Peer reader = Reader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        ASSERT_TRUE(reader.Send(c.line + "\r\n"));
        EXPECT_EQ(reader.Recv(c.reply.size(), 20000), c.reply);
    }
    ASSERT_TRUE(reader.Send("QUIT\r\n"));
    EXPECT_TRUE(Expect(reader, "205 Tarnwick signing off\r\n"));
    EXPECT_TRUE(reader.WaitClosed());
}

// An upstream that answers with something other than a greeting of 200 or
// 201 gets no login; the newsreader hears why and may try again, and the
// next login goes through with MODE READER replayed.
TEST_F(StandardDialogue, UnwelcomingServerGetsNoLoginAndTheNextLoginWorks) {
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("MODE READER\r\n" + Login()));
    EXPECT_TRUE(Expect(reader, "200 OK\r\n"));
    {
        Peer server = upstream.Accept(testing_support::kSettleMs);
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("502 you are not welcome\r\n"));
        EXPECT_TRUE(Expect(reader, "481 Could not log in at 127.0.0.1:" + std::to_string(upstream.Port()) +
                                       ": the server greeted with \"502 you are not welcome\"\r\n"));
        EXPECT_TRUE(server.WaitClosed()) << "the login never went there";
    }
    ASSERT_TRUE(reader.Send(Login("second")));
    Peer server = upstream.Accept(testing_support::kSettleMs);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("201 news ready, no posting\r\n200 reader\r\n"));
    EXPECT_TRUE(Expect(server, "MODE READER\r\nAUTHINFO USER second\r\n"));
    ASSERT_TRUE(server.Send("381 password please\r\n"));
    EXPECT_TRUE(Expect(reader, "381 password please\r\n"));
    // From here the relay carries everything, untouched.
    ASSERT_TRUE(reader.Send("AUTHINFO PASS pw\r\nLIST\r\n"));
    EXPECT_TRUE(Expect(server, "AUTHINFO PASS pw\r\nLIST\r\n"));
}

// The text rules on their own: which command a line is.
TEST(StandardReplyText, CommandsByTheirFirstWords) {
    using standard_replies::Classify;
    using C = standard_replies::Command;
    const std::pair<const char*, C> cases[] = {
        {"CAPABILITIES", C::Capabilities},
        {"Capabilities x", C::Capabilities},
        {"MODE READER", C::ModeReader},
        {"mode\treader", C::ModeReader},
        {"MODE STREAM", C::Other},
        {"MODE", C::Other},
        {"QUIT", C::Quit},
        {"QUITX", C::Other},
        {"AUTHINFO USER a#b", C::AuthinfoUser},
        {"authinfo user", C::AuthinfoUser},
        {"AUTHINFO USERNAME a", C::AuthinfoOther},
        {"AUTHINFO PASS x", C::AuthinfoPass},
        {"AUTHINFO SASL", C::AuthinfoSasl},
        {"AUTHINFO", C::AuthinfoOther},
        {"STARTTLS", C::StartTls},
        {"", C::Other},
        {"HELP", C::Other},
    };
    for (const auto& [line, command] : cases) EXPECT_EQ(Classify(line), command) << line;
}

// A failure's text becomes one printable line, however it reads.
TEST(StandardReplyText, FailureBecomesOneLine) {
    EXPECT_EQ(standard_replies::LoginFailed("h:1", EIdSocketError(10060)),
              "481 Could not log in at h:1: Connection timed out. (socket error 10060)");
    EXPECT_EQ(standard_replies::LoginFailed("h\r\n:1", EIdException("two\r\nlines\x01 here")),
              "481 Could not log in at h :1: two lines here");
    EXPECT_EQ(standard_replies::LoginFailed("h:1", EIdSocketError(1)),
              "481 Could not log in at h:1: (socket error 1)");
}

}  // namespace
