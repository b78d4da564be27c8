// The bounds of the login dialogue over real loopback sockets: a newsreader
// that never logs in is let go after LoginTimeout, an upstream that accepts
// but never greets costs a login ConnectTimeout and then an error line, and
// neither keeps a deactivation waiting. The bounds are set short; the
// assertions only say that the bound ends the wait, never how fast.
#include <gtest/gtest.h>

#include <string>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/wait.h"

using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;

namespace {

class Deadline : public ::testing::Test {
protected:
    void Start(int loginMs, int connectMs) {
        proxy.DefaultPort = 0;
        proxy.LoginTimeoutMs = loginMs;
        proxy.ConnectTimeoutMs = connectMs;
        proxy.SetActive(true);
    }
    void TearDown() override { proxy.SetActive(false); }

    Peer Reader() {
        Peer p = Peer::Connect(proxy.Bindings[0].BoundPort);
        EXPECT_TRUE(Expect(p, kGreeting));
        return p;
    }
    std::string LoginTo(const PeerListener& l) const {
        return "AUTHINFO USER reader#127.0.0.1:" + std::to_string(l.Port()) + "\r\n";
    }

    TIdServerInstance<TIdMappedNNTP> proxy;
};

constexpr const char* kTimedOut = "-ERR [EIdConnectTimeout] Connect timed out.\r\n";

// Ways a newsreader can fail to log in; each ends with the connection closed
// by the proxy once LoginTimeout has passed, and its thread gone.
TEST_F(Deadline, NewsreaderThatNeverLogsInIsLetGo) {
    Start(300, 30000);
    struct Case {
        const char* name;
        std::string sends;  // before going quiet; "*" keeps sending lines
    };
    const Case cases[] = {
        {"says nothing", ""},
        {"half a line", "AUTHINFO USER rea"},
        {"only unknown commands", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer reader = Reader();
        if (c.sends == "*") {
            // Lines that keep coming do not extend the time.
            bool closed = false;
            for (int i = 0; i < 100000 && !closed; ++i) {
                if (!reader.Send("LIST\r\n")) break;
                closed = reader.RecvSome(20).empty() && reader.WaitClosed(1);
            }
        } else {
            ASSERT_TRUE(reader.Send(c.sends));
        }
        EXPECT_TRUE(reader.WaitClosed(testing_support::kSettleMs));
    }
    EXPECT_TRUE(testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 0; }));
}

// An upstream that accepts the connection but never greets (it never even
// accepts: the connection waits in its backlog) costs the login
// ConnectTimeout; the newsreader gets the error line and may log in again.
TEST_F(Deadline, SilentUpstreamGivesTheErrorLineAndTheDialogueGoesOn) {
    Start(180000, 300);
    PeerListener silent;
    PeerListener live;
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send(LoginTo(silent)));
    EXPECT_TRUE(Expect(reader, kTimedOut));

    // A replayed MODE READER whose reply never comes counts the same.
    ASSERT_TRUE(reader.Send("MODE READER\r\n" + LoginTo(live)));
    EXPECT_TRUE(Expect(reader, "200 OK\r\n"));
    Peer server = live.Accept(testing_support::kSettleMs);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 news ready\r\n"));
    EXPECT_TRUE(Expect(server, "MODE READER\r\n"));
    EXPECT_TRUE(Expect(reader, kTimedOut));

    // The next login reaches a server that answers in time, and the session
    // then has no time limit of its own.
    ASSERT_TRUE(reader.Send(LoginTo(live)));
    Peer second = live.Accept(testing_support::kSettleMs);
    ASSERT_TRUE(second.Valid());
    ASSERT_TRUE(second.Send("200 news ready\r\n200 reader\r\n"));
    EXPECT_TRUE(Expect(second, "MODE READER\r\n"));
    EXPECT_TRUE(Expect(second, "AUTHINFO USER reader\r\n"));
    EXPECT_TRUE(reader.Silent(600)) << "nothing more for the newsreader, and no timeout";
    ASSERT_TRUE(second.Send("381 password\r\n"));
    EXPECT_TRUE(Expect(reader, "381 password\r\n")) << "the replayed reply stays upstream";
}

// The login time runs on while the proxy connects: a login sent late is cut
// short by it rather than given the whole ConnectTimeout.
TEST_F(Deadline, LoginTimeoutAlsoBoundsTheConnect) {
    Start(400, 60000);
    PeerListener silent;
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send(LoginTo(silent)));
    EXPECT_TRUE(Expect(reader, kTimedOut));
    EXPECT_TRUE(reader.WaitClosed(testing_support::kSettleMs));
}

// A deactivation does not wait for a dialogue's bounds: every wait of the
// dialogue watches the stop.
TEST_F(Deadline, DeactivationDoesNotWaitForTheBounds) {
    Start(180000, 180000);
    PeerListener silent;
    Peer waiting = Reader();
    Peer connecting = Reader();
    ASSERT_TRUE(connecting.Send(LoginTo(silent)));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 2; }));
    proxy.TerminateWaitTime = 60000;
    const auto before = testing_support::Clock::now();
    proxy.SetActive(false);
    EXPECT_LT(testing_support::Clock::now() - before, std::chrono::seconds(50));
    EXPECT_TRUE(waiting.WaitClosed());
    EXPECT_TRUE(connecting.WaitClosed());
}

}  // namespace
