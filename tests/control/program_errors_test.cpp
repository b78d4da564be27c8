// The POSIX program, black box: a failure inside its running server (a
// newsreader resetting its connection in the middle of the relay) is
// written to standard error as one line, and the program goes on serving;
// the connection log's line of each session goes there too, without the
// password the session relayed.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>

#include "child_process.h"
#include "store_fixture.h"
#include "support/loopback.h"

using namespace control_test;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

const std::string kKey = "HKLM\\Software\\Brindlecote\\Tarnwick\\Settings";

class ProgramErrorsTest : public StoreTest {};

TEST_F(ProgramErrorsTest, ConnectionResetInTheRelayGivesOneLineOnStandardError) {
    const int port = UnusedPort();
    std::string err;
    ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, {"add", kKey, "/v", "ListenPort", "/d", std::to_string(port), "/f"}, root_,
                       nullptr, &err),
              0)
        << err;
    // The upstream runs on this machine, which the proxy reaches only when told to.
    ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, {"add", kKey, "/v", "TargetAllowList", "/d", "127.0.0.1", "/f"}, root_,
                       nullptr, &err),
              0)
        << err;
    auto proxy = std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{}, root_);
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), "Tarnwick running on port " + std::to_string(port)) << proxy->Err();

    PeerListener upstream;
    const std::string login = "AUTHINFO USER alice#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer reader = Peer::Connect(port);
        ASSERT_EQ(reader.RecvLine(), "200 +OK Tarnwick ready\r\n");
        ASSERT_TRUE(reader.Send(login));
        Peer server = upstream.Accept(10000);
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 news ready\r\n"));
        ASSERT_EQ(server.RecvLine(), "AUTHINFO USER alice\r\n");
        ASSERT_TRUE(server.Send("381 more\r\n"));
        ASSERT_EQ(reader.RecvLine(), "381 more\r\n");
        ASSERT_TRUE(reader.Send("AUTHINFO PASS hunter2\r\n"));
        ASSERT_EQ(server.RecvLine(), "AUTHINFO PASS hunter2\r\n");
        reader.Reset();
        // The line is written before the relay closes its upstream side.
        EXPECT_TRUE(server.WaitClosed(30000));
    }

    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    const std::string line =
        "Tarnwick: connection error: [EIdSocketError] Socket Error # 10054 Connection reset by peer.\n";
    EXPECT_EQ(WithoutConnectionLog(proxy->Err()), line + line);
    EXPECT_EQ(proxy->Err().find("hunter2"), std::string::npos);
    // Each session also left its connection log line: the login's user
    // part, the server, what was relayed (the password line only as a
    // count) and the reset.
    std::istringstream lines(proxy->Err());
    int logged = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("Tarnwick: ", 0) == 0) continue;
        ++logged;
        const std::string target = "127.0.0.1:" + std::to_string(upstream.Port());
        EXPECT_NE(l.find(" user=\"alice\" target=\"" + target + "\" address=127.0.0.1 from_client=23 "
                         "to_client=10 duration="),
                  std::string::npos)
            << l;
        EXPECT_NE(l.find(" end=\"error: [EIdSocketError] Socket Error # 10054 Connection reset by peer.\""),
                  std::string::npos)
            << l;
    }
    EXPECT_EQ(logged, 2) << proxy->Err();
}

}  // namespace
