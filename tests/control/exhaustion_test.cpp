// The POSIX program out of descriptors: the built tarnwick runs with a
// limit of 64 open files and gets more connections than that. It must keep
// running, wait instead of spinning while it cannot accept, report a login
// it cannot serve, and serve normally once the connections are gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// UndefinedBehaviorSanitizer's vptr check probes memory through a pipe; with
// every descriptor in use that probe fails and it reports a false "invalid
// vptr" and aborts the program. The test runs in the other builds.
constexpr bool kRunsHere = false;
#else
constexpr bool kRunsHere = true;
#endif

constexpr int kLimit = 64;

// Open descriptors of a process numbered below `below` (the limit bounds
// the numbers; a descriptor inherited from the test runner may lie above).
int Descriptors(pid_t pid, int below = 1 << 30) { return testing_support::OpenDescriptors(pid, below); }

// User plus system time of a process, in seconds; negative when it is gone.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 3 && field == "Z") return -1;
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class ExhaustionTest : public StoreTest {};

TEST_F(ExhaustionTest, OutOfDescriptorsItWaitsReportsAndRecovers) {
    if (!kRunsHere) GTEST_SKIP() << "the sanitizer runtime cannot run out of descriptors";
    const int port = UnusedPort();
    ASSERT_NO_FATAL_FAILURE(RegAdd(root_, "ListenPort", std::to_string(port)));
    // The upstream runs on this machine, which the proxy reaches only when told to.
    ASSERT_NO_FATAL_FAILURE(RegAdd(root_, "TargetAllowList", "127.0.0.1"));
    // The shell lowers the limit, names its process and becomes the program.
    auto proxy = std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", "ulimit -n " + std::to_string(kLimit) + " && echo \"pid $$\" && exec \"$0\"", TARNWICK_EXE},
        root_);
    const std::string pidLine = proxy->WaitForLine("pid ");
    ASSERT_FALSE(pidLine.empty()) << proxy->Err();
    const pid_t pid = static_cast<pid_t>(std::strtol(pidLine.c_str() + 4, nullptr, 10));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), "Tarnwick running on port " + std::to_string(port))
        << proxy->Err();
    const int idleFds = Descriptors(pid);

    PeerListener upstream;
    const std::string login = "AUTHINFO USER #127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n";

    // Clients are greeted until the program has used every descriptor it
    // may have; the next one is not. Then queue some more.
    std::vector<Peer> served, waiting;
    while (Descriptors(pid, kLimit) < kLimit) {
        ASSERT_LT(served.size(), 2u * kLimit) << "the program never ran out of descriptors";
        Peer p = Peer::Connect(port);
        ASSERT_TRUE(p.Valid()) << "connect " << served.size();
        ASSERT_TRUE(Expect(p, kGreeting))
            << "client " << served.size() << " not greeted while descriptors were free";
        served.push_back(std::move(p));
    }
    waiting.push_back(Peer::Connect(port));
    ASSERT_TRUE(waiting.back().Valid());
    EXPECT_TRUE(waiting.back().Silent(2000)) << "a client beyond the limit was greeted";
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(Peer::Connect(port));
        ASSERT_TRUE(waiting.back().Valid()) << "the backlog takes them";
    }
    EXPECT_EQ(Descriptors(pid, kLimit), kLimit) << "every descriptor in use";

    // While clients wait that it cannot accept, it sleeps between attempts:
    // its CPU time over a two-second window of observation stays small.
    const double cpu0 = CpuSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu1 = CpuSeconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(cpu0, 0);
    ASSERT_GE(cpu1, 0) << "the program ended";
    const double share = (cpu1 - cpu0) / wall;
    EXPECT_LT(share, 0.2) << "it spins while it cannot accept";
    for (auto& p : waiting) EXPECT_TRUE(p.Silent(0)) << "a client beyond the limit was served";

    // A login needs an upstream socket, which it cannot open now: the
    // newsreader is told, and its dialogue goes on.
    ASSERT_TRUE(served[0].Send(login));
    EXPECT_TRUE(Expect(served[0], "-ERR [EIdSocketError] Socket Error # 10024\r\nToo many open files.\r\n"));

    std::printf(
        "[ figures  ] limit %d: %zu clients served, %zu waiting, %d descriptors open (idle %d), "
        "CPU %.1f%% of a core over %.1f s\n",
        kLimit, served.size(), waiting.size(), Descriptors(pid), idleFds, 100 * share, wall);

    // Release everything but the first client: the queued ones are taken
    // (and end), and the descriptors come back.
    served.erase(served.begin() + 1, served.end());
    waiting.clear();
    long fds =
        testing_support::SettlesAtOrBelow([&] { return static_cast<long>(Descriptors(pid)); }, idleFds + 1);
    EXPECT_EQ(fds, idleFds + 1);

    // The same newsreader logs in now, and a new one is served in full.
    struct Client {
        Peer reader;
        bool fresh;
    };
    Client clients[] = {{std::move(served[0]), false}, {Peer::Connect(port), true}};
    int tag = 0;
    for (auto& c : clients) {
        SCOPED_TRACE(c.fresh ? "new client" : "client that was refused an upstream");
        if (c.fresh) {
            ASSERT_TRUE(Expect(c.reader, kGreeting));
        }
        ASSERT_TRUE(c.reader.Send(login));
        Peer server = upstream.Accept(10000);
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 news ready\r\n"));
        ASSERT_TRUE(Expect(c.reader, "281 Accepted\r\n"));
        const std::string command = "GROUP g" + std::to_string(++tag) + "\r\n";
        ASSERT_TRUE(c.reader.Send(command));
        EXPECT_TRUE(Expect(server, command));
        ASSERT_TRUE(server.Send("211 0 0 0 g\r\n"));
        EXPECT_TRUE(Expect(c.reader, "211 0 0 0 g\r\n"));
        c.reader.Close();
        EXPECT_TRUE(server.WaitClosed());
    }
    fds = testing_support::SettlesAtOrBelow([&] { return static_cast<long>(Descriptors(pid)); }, idleFds);
    EXPECT_EQ(fds, idleFds);

    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    // The failed accepts were reported, one line each, a burst of them
    // thinned; nothing else went to standard error.
    const std::string refused = "Tarnwick: listener error: [EIdSocketError] Too many open files.";
    std::istringstream lines(WithoutConnectionLog(proxy->Err()));
    int reported = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == refused)
            ++reported;
        else
            EXPECT_NE(line.find("more server errors were not reported"), std::string::npos) << line;
    }
    EXPECT_GE(reported, 1) << proxy->Err();
}

}  // namespace
