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
using testing_support::LogInThroughProxy;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

class ProgramErrorsTest : public StoreTest {};

TEST_F(ProgramErrorsTest, ConnectionResetInTheRelayGivesOneLineOnStandardError) {
    const int port = UnusedPort();
    ASSERT_NO_FATAL_FAILURE(RegAdd(root_, "ListenPort", std::to_string(port)));
    // The upstream runs on this machine, which the proxy reaches only when told to.
    ASSERT_NO_FATAL_FAILURE(RegAdd(root_, "TargetAllowList", "127.0.0.1"));
    auto proxy = std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{}, root_);
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), "Tarnwick running on port " + std::to_string(port))
        << proxy->Err();

    PeerListener upstream;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer reader, server;
        ASSERT_NO_FATAL_FAILURE(LogInThroughProxy(port, upstream, reader, server));
        reader.Reset();
        // The line is written before the relay closes its upstream side.
        EXPECT_TRUE(server.WaitClosed(30000));
    }

    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    const std::string line = "Tarnwick: connection error: [EIdSocketError] Connection reset by peer.\n";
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
        EXPECT_NE(l.find(" user=\"alice\" target=\"" + target +
                         "\" address=127.0.0.1 from_client=23 "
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
