// A login that asks for TLS (UpstreamStartTls require or prefer) and fails
// before TLS is up, against a news server scripted by the test over plain
// loopback: whatever the failure (an over-long line as the greeting, in the
// capability list or as the reply to STARTTLS, a refused STARTTLS, a
// handshake that never starts, a server that never greets), the proxy closes
// the server's connection, the newsreader gets its one error line and
// nothing the server sent, and nothing the newsreader sends afterwards
// reaches that server in clear. Both forms of the dialogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/wait.h"

using testing_support::Expect;
using testing_support::Peer;
using testing_support::PeerListener;
using Mode = TIdMappedNNTP::TStartTls;

namespace {

// One step of the server's script: a line it waits for (empty: none), then
// what it sends (empty: nothing); `close` ends its side after that.
struct Step {
    std::string expect;
    std::string send;
    bool close = false;
};

struct Fault {
    const char* name;
    std::vector<Step> script;
    int connectTimeoutMs;
    std::string shortLine;     // how the short form's error line begins
    std::string standardLine;  // how the standard form's 481 line goes on after the target
};

const std::string kLong(20000, 'x');  // beyond the line limit

std::vector<Fault> Faults() {
    const std::string tooLong = "Max line length exceeded.";
    const std::string tooLongLine = "-ERR [EIdReadLnMaxLineLengthExceeded] " + tooLong + "\r\n";
    return {
        {"long greeting", {{"", "200 " + kLong + "\r\n"}}, 30000, tooLongLine, tooLong + "\r\n"},
        {"long capability answer",
         {{"", "200 news\r\n"},
          {"CAPABILITIES", "101 " + kLong + "\r\nVERSION 2\r\nSTARTTLS\r\nREADER\r\n.\r\n"}},
         30000,
         tooLongLine,
         tooLong + "\r\n"},
        {"long line in the capability list",
         {{"", "200 news\r\n"},
          {"CAPABILITIES", "101 caps\r\nVERSION 2\r\n" + kLong + "\r\nSTARTTLS\r\nREADER\r\n.\r\n"}},
         30000,
         tooLongLine,
         tooLong + "\r\n"},
        {"long reply to STARTTLS",
         {{"", "200 news\r\n"},
          {"CAPABILITIES", "101 caps\r\nSTARTTLS\r\n.\r\n"},
          {"STARTTLS", "382 " + kLong + "\r\n"}},
         30000,
         tooLongLine,
         tooLong + "\r\n"},
        {"server closes in the capability list",
         {{"", "200 news\r\n"}, {"CAPABILITIES", "101 caps\r\nVERSION 2\r\n", true}},
         30000,
         "-ERR [EIdConnClosedGracefully] Connection Closed Gracefully.\r\n",
         "Connection Closed Gracefully.\r\n"},
        {"STARTTLS refused",
         {{"", "200 news\r\n"},
          {"CAPABILITIES", "101 caps\r\nSTARTTLS\r\n.\r\n"},
          {"STARTTLS", "580 not now\r\n"}},
         30000,
         "-ERR [EIdTlsError] 127.0.0.1 refused STARTTLS: \"580 not now\"",
         "127.0.0.1 refused STARTTLS: \"580 not now\""},
        {"no handshake after 382",
         {{"", "200 news\r\n"},
          {"CAPABILITIES", "101 caps\r\nSTARTTLS\r\n.\r\n"},
          {"STARTTLS", "382 go ahead\r\n", true}},
         30000,
         "-ERR [EIdTlsError] TLS handshake with 127.0.0.1 failed",
         "TLS handshake with 127.0.0.1 failed"},
        // The server never greets: the connect timeout.
        {"silent server",
         {},
         500,
         "-ERR [EIdConnectTimeout] Connect timed out.\r\n",
         "Connect timed out.\r\n"},
    };
}

class TlsRequired : public ::testing::Test {
protected:
    void Start(Mode mode, bool standard, int connectTimeoutMs) {
        proxy.SetActive(false);
        proxy.DefaultPort = 0;
        proxy.UpstreamStartTls = mode;
        proxy.StandardReplies = standard;
        proxy.ConnectTimeoutMs = connectTimeoutMs;
        proxy.SetActive(true);
    }
    void TearDown() override { proxy.SetActive(false); }

    testing_support::FakeResolver names;
    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
};

TEST_F(TlsRequired, FailureBeforeTlsClosesTheServerAndRelaysNothing) {
    const std::string target = "127.0.0.1:" + std::to_string(upstream.Port());
    for (const Mode mode : {Mode::kRequire, Mode::kPrefer}) {
        for (const bool standard : {false, true}) {
            for (const Fault& f : Faults()) {
                SCOPED_TRACE(std::string(f.name) + (standard ? ", standard" : ", short") +
                             (mode == Mode::kRequire ? ", require" : ", prefer"));
                Start(mode, standard, f.connectTimeoutMs);
                Peer reader = Peer::Connect(proxy.Bindings[0].BoundPort);
                ASSERT_EQ(reader.RecvLine().substr(0, 4), "200 ");
                ASSERT_TRUE(reader.Send("AUTHINFO USER reader#" + target + "\r\n"));

                Peer server = upstream.Accept();
                ASSERT_TRUE(server.Valid());
                for (const Step& step : f.script) {
                    if (!step.expect.empty()) {
                        ASSERT_TRUE(Expect(server, step.expect + "\r\n"));
                    }
                    if (!step.send.empty()) {
                        ASSERT_TRUE(server.Send(step.send));
                    }
                    if (step.close) server.ShutdownSend();
                }

                const std::string line = reader.RecvLine();
                const std::string expected =
                    standard ? "481 Could not log in at " + target + ": " + f.standardLine : f.shortLine;
                EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
                EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

                // The newsreader goes on as if it were logged in.
                ASSERT_TRUE(reader.Send("AUTHINFO PASS secret\r\nQUIT\r\n"));
                const std::string rest = reader.RecvUntilClosed();
                EXPECT_EQ(rest, standard ? "482 Authentication commands issued out of sequence\r\n"
                                           "205 Tarnwick signing off\r\n"
                                         : "+OK Tarnwick signing off\r\n");

                const std::string got = server.RecvUntilClosed();
                EXPECT_EQ(got.find("AUTHINFO"), std::string::npos) << "sent in clear: " << got;
                EXPECT_TRUE(server.WaitClosed()) << "the server's connection stayed open";
            }
        }
    }
}

}  // namespace
