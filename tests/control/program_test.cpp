// The POSIX program, black box: the built tarnwick with a private store,
// configured with the built tarnwick-reg, driven by signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <unistd.h>

#include "child_process.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Greets;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

class ProgramTest : public StoreTest {
protected:
    void Reg(const std::vector<std::string>& args) {
        std::string err;
        ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, args, root_, nullptr, &err), 0) << err;
    }
    void SetPort(int port) {
        Reg({"add", ToolSettingsKey(), "/v", "ListenPort", "/d", std::to_string(port), "/f"});
    }
    // The upstream servers of these tests run on this machine, which the
    // proxy reaches only when told to.
    std::unique_ptr<ChildProcess> Start() {
        Reg({"add", ToolSettingsKey(), "/v", "TargetAllowList", "/d", "127.0.0.1 [::1]", "/f"});
        return std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{}, root_);
    }
    static std::string Running(int port) { return "Tarnwick running on port " + std::to_string(port); }
    // A line of the configuration file, as messages name it.
    std::string Conf(int line) const { return root_ + "/tarnwick.conf:" + std::to_string(line); }
};

TEST_F(ProgramTest, HangupAppliesStoredSettingsAndTermSavesAndEnds) {
    const int first = UnusedPort();
    SetPort(first);
    auto proxy = Start();
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(first)) << proxy->Err();
    EXPECT_TRUE(Greets(first));

    const int second = UnusedPort();
    SetPort(second);
    Reg({"add", ToolSettingsKey(), "/v", "UserHostSeparator", "/d", "%", "/f"});
    proxy->Signal(SIGHUP);
    ASSERT_EQ(proxy->WaitForLine("running"), Running(second)) << proxy->Out() << proxy->Err();
    EXPECT_TRUE(Greets(second));
    EXPECT_FALSE(Peer::Connect(first).Valid());

    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    EXPECT_NE(proxy->Out().find("Tarnwick stopping"), std::string::npos);
    EXPECT_EQ(WithoutConnectionLog(proxy->Err()), "");
    EXPECT_FALSE(Peer::Connect(second).Valid());
    // The way out writes nothing back: the store is the operator's.
    EXPECT_FALSE(Get("FormVersion"));
    EXPECT_EQ(Get("ListenPort")->data, std::to_string(second));
    EXPECT_EQ(Get("UserHostSeparator")->data, "%");
}

// An edit made while the proxy runs, and not applied, survives the stop:
// the next start runs with it.
TEST_F(ProgramTest, AnEditMadeWhileRunningSurvivesTheStop) {
    const int first = UnusedPort();
    SetPort(first);
    auto proxy = Start();
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(first)) << proxy->Err();
    const int second = UnusedPort();
    SetPort(second);
    Reg({"add", ToolSettingsKey(), "/v", "UserHostSeparator", "/d", "%", "/f"});
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    EXPECT_EQ(Get("ListenPort")->data, std::to_string(second));
    EXPECT_EQ(Get("UserHostSeparator")->data, "%");
    auto again = Start();
    EXPECT_EQ(again->WaitForLine("Tarnwick"), Running(second)) << again->Err();
    again->Signal(SIGTERM);
    EXPECT_EQ(again->Wait(), 0);
}

TEST_F(ProgramTest, InterruptEndsItAsTermDoes) {
    const int port = UnusedPort();
    SetPort(port);
    auto proxy = Start();
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(port));
    proxy->Signal(SIGINT);
    EXPECT_EQ(proxy->Wait(), 0);
    EXPECT_FALSE(Get("FormVersion"));
}

TEST_F(ProgramTest, TakenPortIsReportedAndAHangupAfterItIsFreedStartsTheProxy) {
    auto blocker = std::make_unique<PeerListener>();
    const int port = blocker->Port();
    SetPort(port);
    auto proxy = Start();
    EXPECT_EQ(proxy->WaitForLine("Tarnwick"),
              "Tarnwick error binding socket: Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(proxy->Err(), "Tarnwick: Could not bind socket. Address and port are already in use.\n");

    blocker.reset();
    proxy->Signal(SIGHUP);
    EXPECT_EQ(proxy->WaitForLine("running"), Running(port));
    EXPECT_TRUE(Greets(port));
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
}

// The configuration file holds text only: the tool refuses a value of
// another type, and the file stays as it was.
TEST_F(ProgramTest, NumberTypedPortIsRefusedByTheToolAndNothingIsWritten) {
    SetPort(8119);
    std::string err;
    EXPECT_EQ(RunToEnd(TARNWICK_REG_EXE,
                       {"add", ToolSettingsKey(), "/v", "ListenPort", "/t", "REG_DWORD", "/d", "8120", "/f"},
                       root_, nullptr, &err),
              1);
    EXPECT_EQ(err, "ERROR: " + root_ +
                       "/tarnwick.conf: The configuration file holds only text values on one "
                       "line each.\n");
    EXPECT_EQ(Get("ListenPort")->data, "8119");
    EXPECT_EQ(Get("ListenPort")->type, reg::kSz);
}

// One line of the file that is not of its form stops the start with a
// message naming the file and the line; the proxy does not fall back to
// listening on the default port for every client, and nothing is written
// over the damaged file.
TEST_F(ProgramTest, CorruptFileStopsTheStartNamingTheFileAndLine) {
    const int port = UnusedPort();
    SetPort(port);
    Reg({"add", ToolSettingsKey(), "/v", "ClientAllowList", "/d", "192.0.2.0/24", "/f"});
    const std::string file = root_ + "/tarnwick.conf";
    { std::ofstream(file, std::ios::app) << "ListenAddress 127.0.0.1\n"; }
    std::string before;
    {
        std::ifstream in(file);
        before.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto proxy = std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{}, root_);
    const std::string message = "The settings store cannot be read: " + file +
                                ": line 3 is not Name = value: ListenAddress 127.0.0.1";
    EXPECT_EQ(proxy->Wait(), 1);
    EXPECT_FALSE(Peer::Connect(port).Valid());
    EXPECT_EQ(proxy->Err(), "Tarnwick: " + message + ".\n");
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

// A configuration file that is a symbolic link is not read through: the
// start stops naming it, and nothing is written where the link leads.
TEST_F(ProgramTest, LinkedConfigurationFileStopsTheStart) {
    const int port = UnusedPort();
    SetPort(port);
    const std::string file = root_ + "/tarnwick.conf";
    const std::string outside = root_ + "/outside.conf";
    ASSERT_EQ(std::rename(file.c_str(), outside.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), file.c_str()), 0);
    std::string before;
    {
        std::ifstream in(outside);
        before.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto proxy = std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{}, root_);
    EXPECT_EQ(proxy->Wait(), 1);
    EXPECT_EQ(proxy->Err(), "Tarnwick: The settings store cannot be read: " + file +
                                ": A key folder or values file is a symbolic link, which the settings store "
                                "never follows.\n");
    EXPECT_FALSE(Peer::Connect(port).Valid()) << "read through the link";
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST_F(ProgramTest, PortOutsideTheRangeIsNotBound) {
    Reg({"add", ToolSettingsKey(), "/v", "ListenPort", "/d", "0", "/f"});
    auto proxy = Start();
    EXPECT_EQ(proxy->Wait(), 1);
    EXPECT_EQ(proxy->Err(),
              "Tarnwick: " + Conf(1) + ": Invalid ListenPort 0: the port must be from 1 to 65535.\n");
}

// A login to a server that never answers the connect (and whose attempt
// would take minutes to fail) does not keep a reload or a stop waiting: the
// reload listens again at once and says so truthfully, and the stop ends
// the process within the server's wait for its threads.
TEST_F(ProgramTest, ReloadKeepsAndStopDoesNotWaitForAConnectInProgress) {
    testing_support::BlackHole hole;
    if (!hole.Works()) GTEST_SKIP() << "this system refuses connects to a full backlog";
    const int port = UnusedPort();
    SetPort(port);
    auto proxy = Start();
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(port)) << proxy->Err();

    auto connecting = [&] {
        Peer reader = Peer::Connect(port);
        EXPECT_TRUE(testing_support::Expect(reader, testing_support::kGreeting));
        EXPECT_TRUE(reader.Send("AUTHINFO USER u#127.0.0.1:" + std::to_string(hole.Port()) + "\r\n"));
        EXPECT_TRUE(reader.Silent(300)) << "the connect is in progress";
        return reader;
    };
    Peer first = connecting();
    proxy->Signal(SIGHUP);
    EXPECT_EQ(proxy->WaitForLine("running"), Running(port)) << proxy->Out() << proxy->Err();
    EXPECT_TRUE(first.Silent(300)) << "the reload keeps the session, its connect still in progress";
    EXPECT_TRUE(Greets(port)) << "it listens after the reload";

    Peer second = connecting();
    const auto before = testing_support::Clock::now();
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    // The server waits at most five seconds for its threads; a connect
    // that held the stop would take minutes. The bound is loose on purpose.
    EXPECT_LT(testing_support::Clock::now() - before, std::chrono::seconds(60));
    EXPECT_EQ(WithoutConnectionLog(proxy->Err()), "");
}

// Standard error that nobody reads (a stalled journal, a paused pipe) holds
// up neither the listener nor a connection: clients are still greeted after
// thousands of sessions, each of which logs a line. Once standard error is
// read again, the lines that found no room are counted on lines of their
// own, and every session is either logged or counted.
TEST_F(ProgramTest, StalledStandardErrorHoldsUpNoClientAndDroppedLinesAreCounted) {
    const int port = UnusedPort();
    SetPort(port);
    // A connection whose line could not be written would keep its place.
    Reg({"add", ToolSettingsKey(), "/v", "MaxConnections", "/d", "50", "/f"});
    auto proxy = Start();
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(port)) << proxy->Err();
    proxy->HoldErr(true);
    // Far more lines than the pipe and the program's queue hold together.
    const int sessions = 4000;
    for (int i = 0; i < sessions; ++i) {
        Peer reader = Peer::Connect(port);
        ASSERT_TRUE(testing_support::Expect(reader, testing_support::kGreeting)) << "client " << i;
    }

    proxy->HoldErr(false);
    const std::string notice = "Tarnwick: ";
    const std::string dropped = " log lines dropped: the log did not take them in time";
    long logged = 0, counted = 0;
    auto tally = [&](const std::string& err) {
        logged = counted = 0;
        std::size_t start = 0;
        for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = err.substr(start, end - start);
            if (line.find(" end=\"closed by client\"") != std::string::npos) {
                ++logged;
            } else if (line.rfind(notice, 0) == 0 && line.size() > notice.size() + dropped.size() &&
                       line.compare(line.size() - dropped.size(), dropped.size(), dropped) == 0) {
                counted += std::stol(line.substr(notice.size()));
            }
        }
        return logged + counted == sessions;
    };
    EXPECT_TRUE(proxy->WaitForErr(tally)) << logged << " logged, " << counted << " counted";
    EXPECT_GT(counted, 0) << "nothing was dropped: the test did not fill the log";
    EXPECT_GT(logged, 0);

    // The log works again.
    {
        Peer reader = Peer::Connect(port);
        EXPECT_TRUE(testing_support::Expect(reader, testing_support::kGreeting));
    }
    EXPECT_TRUE(proxy->WaitForErr([&](const std::string& err) {
        tally(err);
        return logged + counted == sessions + 1;
    }));
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
}

// The built program over IPv6: a newsreader reaches it on ::1 (its listener
// takes IPv6 as well as IPv4) and logs in to a server on ::1 named in the
// bracketed form; a port text that is no port is refused and never connects.
TEST_F(ProgramTest, IPv6LoginThroughTheProgram) {
    if (!testing_support::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const sock::Address v6 = sock::Address::Loopback(sock::Family::kIPv6);
    PeerListener upstream(v6);
    ASSERT_NE(upstream.Port(), 0);
    const int port = UnusedPort();
    SetPort(port);
    auto proxy = Start();
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(port)) << proxy->Err();

    Peer reader = Peer::Connect(v6, port);
    ASSERT_TRUE(reader.Valid());
    EXPECT_TRUE(testing_support::Expect(reader, testing_support::kGreeting));
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#[::1]:" + std::to_string(upstream.Port()) + "x\r\n"));
    EXPECT_EQ(reader.RecvLine(), "-ERR [EIdException] Port \"" + std::to_string(upstream.Port()) +
                                     "x\" is not a valid port number\r\n");
    EXPECT_FALSE(upstream.Accept(50).Valid()) << "a refused port text connected";
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#[::1]:" + std::to_string(upstream.Port()) + "\r\n"));
    Peer server = upstream.Accept(20000);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 news ready\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");
    ASSERT_TRUE(server.Send("381 more\r\n"));
    EXPECT_EQ(reader.RecvLine(), "381 more\r\n");

    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
}

}  // namespace

namespace {

struct CommandCase {
    std::vector<std::string> args;
    int exit;
    std::string out;  // a part of standard output; empty: none at all
    std::string err;  // a part of standard error; empty: none at all
};

// The arguments that do not start the proxy: each ends at once with its
// exit code and never listens, with good settings and with bad ones.
TEST_F(ProgramTest, CommandsOtherThanARunEndAtOnceAndNeverListen) {
    const int port = UnusedPort();
    SetPort(port);
    const std::vector<CommandCase> good = {
        {{"--help"}, 0, "Usage: tarnwick [OPTION]...", ""},
        {{"-h"}, 0, "--check-config", ""},
        {{"--version"}, 0, "tarnwick " TARNWICK_PROJECT_VERSION "\n", ""},
        {{"--check-config"}, 0, "tarnwick: the settings are valid\n", ""},
        {{"foo"}, 2, "", "tarnwick: unknown argument 'foo'\nUsage: tarnwick"},
        {{"--config"}, 2, "", "tarnwick: --config needs a FILE\nUsage:"},
    };
    const std::vector<CommandCase> bad = {
        {{"--check-config"},
         1,
         "",
         // Every problem, in the table's order.
         "tarnwick: " + Conf(3) +
             ": Invalid ClientAllowList entry \"10.99.1.300\": each entry must be an IPv4 or IPv6 "
             "address or block, such as 192.0.2.7, 192.0.2.0/24 or 2001:db8::/32\n"
             "tarnwick: " +
             Conf(2) +
             ": Invalid MaxConnections \"-1\": the value must be a whole number from 0 (no limit) to "
             "1000000\n"},
        {{"--version"}, 0, "tarnwick ", ""},
    };
    for (const auto* cases : {&good, &bad}) {
        if (cases == &bad) {
            Reg({"add", ToolSettingsKey(), "/v", "MaxConnections", "/d", "-1", "/f"});
            Reg({"add", ToolSettingsKey(), "/v", "ClientAllowList", "/d", "10.99.1.0/24 10.99.1.300", "/f"});
        }
        for (const CommandCase& c : *cases) {
            SCOPED_TRACE(c.args.front() + (cases == &bad ? " with bad settings" : ""));
            ChildProcess proxy(TARNWICK_EXE, c.args, root_);
            EXPECT_EQ(proxy.Wait(), c.exit);
            if (c.out.empty())
                EXPECT_EQ(proxy.Out(), "");
            else
                EXPECT_NE(proxy.Out().find(c.out), std::string::npos) << proxy.Out();
            if (c.err.empty())
                EXPECT_EQ(proxy.Err(), "");
            else
                EXPECT_NE(proxy.Err().find(c.err), std::string::npos) << proxy.Err();
            EXPECT_FALSE(Peer::Connect(port).Valid());
        }
    }
}

// A start names every bad setting, not just the first, and ends before
// anything listens.
TEST_F(ProgramTest, StartWithSeveralBadValuesNamesThemAllAndEnds) {
    const int port = UnusedPort();
    SetPort(port);
    Reg({"add", ToolSettingsKey(), "/v", "ConnectTimeout", "/d", "soon", "/f"});
    Reg({"add", ToolSettingsKey(), "/v", "UpstreamStartTls", "/d", "always", "/f"});
    auto proxy = Start();
    EXPECT_EQ(proxy->Wait(), 1);
    const std::string err = proxy->Err();
    EXPECT_NE(err.find("Tarnwick: " + Conf(2) + ": Invalid ConnectTimeout \"soon\""), std::string::npos)
        << err;
    EXPECT_NE(err.find("\nTarnwick: " + Conf(3) + ": Invalid UpstreamStartTls \"always\""), std::string::npos)
        << err;
    EXPECT_EQ(proxy->Out(), "");
    EXPECT_FALSE(Peer::Connect(port).Valid());
}

// A reload checks everything first: with a bad value it says so and keeps
// serving with the settings in force (the old port, the open session);
// once the value is mended, the next reload applies it all.
TEST_F(ProgramTest, ReloadWithABadValueKeepsServingWithTheSettingsInForce) {
    const int first = UnusedPort();
    SetPort(first);
    auto proxy = Start();
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(first)) << proxy->Err();
    Peer open = Peer::Connect(first);
    ASSERT_TRUE(open.Valid());
    ASSERT_FALSE(open.RecvLine().empty());

    const int second = UnusedPort();
    SetPort(second);
    Reg({"add", ToolSettingsKey(), "/v", "ClientAllowList", "/d", "10.99.1.0/24 10.99.1.300", "/f"});
    proxy->Signal(SIGHUP);
    ASSERT_EQ(proxy->WaitForLine("running"), Running(first)) << proxy->Err();
    EXPECT_NE(proxy->Err().find("Tarnwick: " + Conf(3) + ": Invalid ClientAllowList entry \"10.99.1.300\""),
              std::string::npos)
        << proxy->Err();
    EXPECT_NE(proxy->Err().find("Tarnwick: the settings were not applied; the proxy keeps running with "
                                "those in force.\n"),
              std::string::npos);
    EXPECT_TRUE(Greets(first));
    EXPECT_FALSE(Peer::Connect(second).Valid());
    // The session opened before the reload still gets its answers.
    ASSERT_TRUE(open.Send("MODE READER\r\n"));
    EXPECT_FALSE(open.RecvLine().empty());
    EXPECT_FALSE(open.WasReset());

    Reg({"add", ToolSettingsKey(), "/v", "ClientAllowList", "/d", "127.0.0.0/8 ::1", "/f"});
    proxy->Signal(SIGHUP);
    ASSERT_EQ(proxy->WaitForLine("running"), Running(second)) << proxy->Err();
    EXPECT_TRUE(Greets(second));

    // A file that is no longer of its form is refused the same way.
    const int third = UnusedPort();
    SetPort(third);
    { std::ofstream(root_ + "/tarnwick.conf", std::ios::app) << "Listen Port = 9\n"; }
    proxy->Signal(SIGHUP);
    ASSERT_EQ(proxy->WaitForLine("running"), Running(second)) << proxy->Err();
    EXPECT_NE(
        proxy->Err().find("Tarnwick: The settings store cannot be read: " + root_ +
                          "/tarnwick.conf: line 4 does not begin with a setting's name: Listen Port = 9.\n"),
        std::string::npos)
        << proxy->Err();
    EXPECT_TRUE(Greets(second));
    EXPECT_FALSE(Peer::Connect(third).Valid());
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
}

}  // namespace

namespace {

// The file written by hand: comments, a quoted value, a name that is no
// setting (a warning naming the line, the start goes on), and --config
// naming another file, which must exist.
TEST_F(ProgramTest, AHandWrittenFileAndAnotherFileNamedOnTheCommandLine) {
    const int port = UnusedPort();
    const std::string file = root_ + "/tarnwick.conf";
    std::ofstream(file)
        << "# written by hand\n\nListenPort = " << port
        << "\nTargetAllowList = 127.0.0.1 [::1]\nUserHostSeparator = \"%\"\nClientAlowList = *\n";
    auto proxy = std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{}, root_);
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), Running(port)) << proxy->Err();
    const std::string warning =
        "Tarnwick: warning: " + Conf(6) + ": ClientAlowList is no setting; the line is ignored\n";
    EXPECT_TRUE(
        proxy->WaitForErr([&](const std::string& err) { return err.find(warning) != std::string::npos; }));
    EXPECT_EQ(WithoutConnectionLog(proxy->Err()), warning);
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);

    const int other = UnusedPort();
    const std::string elsewhere = root_ + "/elsewhere.conf";
    std::ofstream(elsewhere) << "ListenPort = " << other << "\n";
    auto named =
        std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{"--config", elsewhere}, root_);
    ASSERT_EQ(named->WaitForLine("Tarnwick"), Running(other)) << named->Err();
    named->Signal(SIGTERM);
    EXPECT_EQ(named->Wait(), 0);

    std::string out, err;
    EXPECT_EQ(RunToEnd(TARNWICK_EXE, {"--config", root_ + "/missing.conf"}, root_, &out, &err), 1);
    EXPECT_EQ(err, "Tarnwick: " + root_ + "/missing.conf: No such file or directory.\n");
    EXPECT_EQ(RunToEnd(TARNWICK_EXE, {"--check-config", "-c", root_ + "/missing.conf"}, root_, &out, &err),
              1);
    EXPECT_EQ(err, "tarnwick: " + root_ + "/missing.conf: No such file or directory\n");
}

}  // namespace
