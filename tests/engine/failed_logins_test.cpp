// The limit on failed logins per newsreader connection, in both forms of
// the dialogue: each failed login gets its usual line, and the fifth one is
// followed by one closing line and the end of the connection, which the
// session's record names. A failed login is one whose server was named
// (host and port understood) but not reached: a refused connect, a name
// that does not resolve, a target the operator's rules refuse. Lines that
// name no server, and the login that reaches its server, are not counted.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/wait.h"

using testing_support::Expect;
using testing_support::Peer;
using testing_support::PeerListener;

namespace {

const std::string kTooMany = "400 Tarnwick: too many failed logins\r\n";

class FailedLogins : public ::testing::Test {
protected:
    void Start(bool standard) {
        proxy.SetActive(false);
        proxy.DefaultPort = 0;
        proxy.StandardReplies = standard;
        // A rule of the operator's: port 25 is no news server.
        proxy.TargetFilter = [](const std::string&, const sock::Address&, int port) {
            return port == 25 ? std::string("port 25 is not allowed") : std::string();
        };
        proxy.OnSessionEnd = [this](const TIdSessionRecord& r) {
            std::lock_guard<std::mutex> hold(lock);
            records.push_back(r);
        };
        proxy.SetActive(true);
    }
    void TearDown() override { proxy.SetActive(false); }

    Peer Reader() {
        Peer p = Peer::Connect(proxy.Bindings[0].BoundPort);
        EXPECT_EQ(p.RecvLine().substr(0, 4), "200 ");
        return p;
    }

    struct Login {
        std::string target;
        std::string shortReply;
        std::string standardReply;  // after "481 Could not log in at <target>: "
    };
    // Logins that fail, each in its own way.
    std::vector<Login> Failing() const {
        const std::string dead = "127.0.0.1:" + std::to_string(unused);
        return {
            {dead, "-ERR [EIdSocketError] Socket Error # 10061\r\nConnection refused.\r\n",
             "Connection refused. (socket error 10061)\r\n"},
            {"nowhere.test:119", "-ERR [EIdSocketError] Socket Error # 11001\r\nHost not found.\r\n",
             "Host not found. (socket error 11001)\r\n"},
            {"127.0.0.1:25", "-ERR [EIdTargetRefused] port 25 is not allowed\r\n",
             "port 25 is not allowed\r\n"},
        };
    }
    static std::string Reply(const Login& l, bool standard) {
        return standard ? "481 Could not log in at " + l.target + ": " + l.standardReply : l.shortReply;
    }
    std::vector<TIdSessionRecord> Records() {
        std::lock_guard<std::mutex> hold(lock);
        return records;
    }

    const int unused = testing_support::UnusedPort();
    testing_support::FakeResolver names;
    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
    std::mutex lock;
    std::vector<TIdSessionRecord> records;
};

// Four failed logins keep their usual lines and the dialogue goes on; the
// fifth has its line, then the closing line, and the connection ends.
TEST_F(FailedLogins, FifthFailureClosesTheConnection) {
    for (const bool standard : {false, true}) {
        SCOPED_TRACE(standard ? "standard" : "short");
        Start(standard);
        records.clear();
        const std::vector<Login> failing = Failing();
        {
            Peer reader = Reader();
            for (int n = 1; n <= 4; ++n) {
                const Login& l = failing[n % failing.size()];
                SCOPED_TRACE(n);
                ASSERT_TRUE(reader.Send("AUTHINFO USER reader#" + l.target + "\r\n"));
                ASSERT_TRUE(Expect(reader, Reply(l, standard)));
            }
            const Login& last = failing[0];
            ASSERT_TRUE(reader.Send("AUTHINFO USER reader#" + last.target + "\r\nMODE READER\r\n"));
            EXPECT_EQ(reader.RecvUntilClosed(), Reply(last, standard) + kTooMany)
                << "nothing after the closing line, and the connection ends";
        }
        ASSERT_TRUE(testing_support::WaitUntil([&] { return Records().size() == 1; }));
        const TIdSessionRecord r = Records().front();
        EXPECT_EQ(r.Ending, "refused: too many failed logins");
        EXPECT_EQ(r.LoginFailure, "[EIdSocketError] Socket Error # 10061 Connection refused.");
        EXPECT_FALSE(upstream.Accept(50).Valid());
    }
}

// Login lines that name no server, or no valid port, are not counted:
// after four failed logins and any number of those, a login still reaches
// its server as it always did.
TEST_F(FailedLogins, LinesNamingNoServerAreNotCounted) {
    for (const bool standard : {false, true}) {
        SCOPED_TRACE(standard ? "standard" : "short");
        Start(standard);
        const std::vector<Login> failing = Failing();
        Peer reader = Reader();
        for (int n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            const Login& l = failing[n % failing.size()];
            ASSERT_TRUE(reader.Send("AUTHINFO USER reader#" + l.target + "\r\n"));
            ASSERT_TRUE(Expect(reader, Reply(l, standard)));
            ASSERT_TRUE(reader.Send("AUTHINFO USER reader\r\n"));
            ASSERT_TRUE(Expect(reader, standard ? "481 No news server named: log in with AUTHINFO USER "
                                                  "user#host[:port]\r\n"
                                                : "-ERR [EIdException] Host is empty\r\n"));
            ASSERT_TRUE(reader.Send("AUTHINFO USER reader#127.0.0.1:70000\r\n"));
            ASSERT_TRUE(
                Expect(reader, standard ? "481 Could not log in at 127.0.0.1:70000: Port 70000 is out of "
                                          "range (1 to 65535)\r\n"
                                        : "-ERR [EIdException] Port 70000 is out of range (1 to 65535)\r\n"));
        }
        ASSERT_TRUE(
            reader.Send("AUTHINFO USER reader#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n"));
        Peer server = upstream.Accept();
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 news ready\r\n"));
        ASSERT_TRUE(Expect(server, "AUTHINFO USER reader\r\n"));
        ASSERT_TRUE(server.Send("381 password please\r\n"));
        EXPECT_TRUE(Expect(reader, "381 password please\r\n"));
    }
}

}  // namespace
