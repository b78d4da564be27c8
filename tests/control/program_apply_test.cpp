// The POSIX program applying settings while it carries traffic, black box:
// relays stream and a newsreader opens sessions all along while SIGHUP
// applies a harmless change, a new port and a shorter ClientAllowList. No
// relay loses a byte, no connect is refused or reset, and only the
// sessions of the removed client end, each with its log line.
//
// The soak (scripts/soak.sh) runs the same traffic at scale through
// ApplySoak, which is skipped unless TARNWICK_APPLY_SOAK_APPLIES is set.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "apply_load.h"
#include "child_process.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Greets;
using testing_support::Peer;
using testing_support::UnusedPort;

namespace {

class ProgramApplyTest : public StoreTest {
protected:
    void Set(const std::string& name, const std::string& text) {
        std::string err;
        ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, {"add", ToolSettingsKey(), "/v", name, "/d", text, "/f"}, root_,
                           nullptr, &err),
                  0)
            << err;
    }
    std::unique_ptr<ChildProcess> Start(int port) {
        Set("ListenPort", std::to_string(port));
        Set("TargetAllowList", "127.0.0.1");
        Set("ClientAllowList", "127.0.0.0/8");
        return std::make_unique<ChildProcess>(TARNWICK_EXE, std::vector<std::string>{}, root_);
    }
    // Sends SIGHUP; the line the program says what it applied with.
    static std::string Apply(ChildProcess& proxy) {
        proxy.Signal(SIGHUP);
        return proxy.WaitForLine("applied the settings");
    }
    // What an apply line says: the settings changed, and the sessions kept
    // and ended. Sessions the opener has just opened count among the kept.
    struct Applied {
        std::string changed;
        long kept = -1, ended = -1;
    };
    static Applied Parse(const std::string& line) {
        Applied a;
        const std::string head = "Tarnwick applied the settings: ";
        const auto semicolon = line.find("; ");
        if (line.rfind(head, 0) != 0 || semicolon == std::string::npos) return a;
        a.changed = line.substr(head.size(), semicolon - head.size());
        // "; N sessions kept, M ended"
        char* end = nullptr;
        a.kept = std::strtol(line.c_str() + semicolon + 2, &end, 10);
        const std::string middle = a.kept == 1 ? " session kept, " : " sessions kept, ";
        if (std::string(end).rfind(middle, 0) != 0) return Applied{};
        a.ended = std::strtol(end + middle.size(), &end, 10);
        if (std::string(end) != " ended") return Applied{};
        return a;
    }
    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    static sock::Address Address(const char* text) {
        sock::Address a;
        EXPECT_TRUE(sock::ParseAddress(text, a));
        return a;
    }
};

TEST_F(ProgramApplyTest, RelaysAndNewSessionsGoOnThroughAppliesAndOnlyRemovedClientsEnd) {
    const int first = UnusedPort();
    EchoNewsServer news;
    auto proxy = Start(first);
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), "Tarnwick running on port " + std::to_string(first))
        << proxy->Err();

    std::vector<std::unique_ptr<StreamingReader>> kept, removed;
    for (unsigned i = 0; i < 6; ++i)
        kept.push_back(std::make_unique<StreamingReader>(Address("127.0.0.1"), first, news.Port(), i));
    for (unsigned i = 0; i < 3; ++i)
        removed.push_back(
            std::make_unique<StreamingReader>(Address("127.0.0.2"), first, news.Port(), 10 + i));
    if (!removed[0]->StartFailure().empty()) GTEST_SKIP() << "127.0.0.2 is not an address of this machine";
    for (auto* group : {&kept, &removed})
        for (auto& r : *group) ASSERT_EQ(r->StartFailure(), "") << proxy->Err();
    SessionOpener opener(first);
    ASSERT_TRUE(opener.Opens(20));

    // A harmless change: every session goes on.
    Set("LoginTimeout", "170");
    Applied a = Parse(Apply(*proxy));
    EXPECT_EQ(a.changed, "LoginTimeout changed");
    EXPECT_GE(a.kept, 9);
    EXPECT_EQ(a.ended, 0);
    ASSERT_TRUE(opener.Opens(20));
    for (auto* group : {&kept, &removed})
        for (auto& r : *group) EXPECT_TRUE(r->Progresses());

    // A new port: bound before the old one closes; the relays on the old
    // one go on, new sessions come in on the new one.
    const int second = UnusedPort();
    opener.Pause();
    Set("ListenPort", std::to_string(second));
    a = Parse(Apply(*proxy));
    EXPECT_EQ(a.changed, "ListenPort changed");
    EXPECT_GE(a.kept, 9);
    EXPECT_EQ(a.ended, 0);
    EXPECT_EQ(proxy->WaitForLine("running"), "Tarnwick running on port " + std::to_string(second));
    EXPECT_FALSE(Peer::Connect(first).Valid()) << "the old port still listens";
    opener.Resume(second);
    ASSERT_TRUE(opener.Opens(20));
    for (auto& r : kept) EXPECT_TRUE(r->Progresses());

    // 127.0.0.2 is no longer a client: its sessions end, the others go on.
    Set("ClientAllowList", "127.0.0.1");
    a = Parse(Apply(*proxy));
    EXPECT_EQ(a.changed, "ClientAllowList changed");
    EXPECT_GE(a.kept, 6);
    EXPECT_EQ(a.ended, 3);
    for (auto& r : removed) EXPECT_TRUE(testing_support::WaitUntil([&] { return r->Ended(); }));
    ASSERT_TRUE(opener.Opens(20));
    for (auto& r : kept) EXPECT_TRUE(r->Progresses());
    EXPECT_TRUE(proxy->WaitForErr(
        [&](const std::string& err) { return Count(err, "end=\"refused after apply\"") == 3; }));
    EXPECT_EQ(Count(proxy->Err(), "client=127.0.0.2:"), 3u) << proxy->Err();

    opener.Stop();
    EXPECT_EQ(opener.Refused(), 0);
    EXPECT_EQ(opener.Reset(), 0);
    for (auto* group : {&kept, &removed})
        for (auto& r : *group) {
            r->Stop();
            EXPECT_FALSE(r->Corrupted()) << "a byte came back wrong";
        }
    for (auto& r : kept) EXPECT_FALSE(r->Ended()) << "a session of a kept client ended";

    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    EXPECT_EQ(WithoutConnectionLog(proxy->Err()), "");
}

// A setting the check refuses changes nothing: the proxy goes on on the
// settings it has, every session with it.
TEST_F(ProgramApplyTest, ABadSettingChangesNothing) {
    const int port = UnusedPort();
    EchoNewsServer news;
    auto proxy = Start(port);
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), "Tarnwick running on port " + std::to_string(port));
    StreamingReader reader(Address("127.0.0.1"), port, news.Port(), 1);
    ASSERT_EQ(reader.StartFailure(), "");

    Set("ListenPort", "70000");
    Set("ClientAllowList", "192.0.2.0/24");
    proxy->Signal(SIGHUP);
    EXPECT_EQ(proxy->WaitForLine("running"), "Tarnwick running on port " + std::to_string(port));
    EXPECT_NE(proxy->Err().find("70000"), std::string::npos) << proxy->Err();
    EXPECT_TRUE(reader.Progresses());
    EXPECT_TRUE(Greets(port)) << "the ClientAllowList that came with the bad port was not taken";

    reader.Stop();
    EXPECT_FALSE(reader.Corrupted());
    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
}

// ---- the soak -------------------------------------------------------------

long EnvCount(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Applies, a client opening sessions at a steady rate and relays streaming
// all along; the apply changes a setting each time (alternately), and the
// figures of the program after the first and the last apply are compared.
TEST_F(ProgramApplyTest, ApplySoak) {
    const long applies = EnvCount("TARNWICK_APPLY_SOAK_APPLIES", 0);
    if (applies <= 0) GTEST_SKIP() << "a soak: run by scripts/soak.sh (TARNWICK_APPLY_SOAK_APPLIES)";
    const long relays = EnvCount("TARNWICK_APPLY_SOAK_RELAYS", 300);
    const long rate = EnvCount("TARNWICK_APPLY_SOAK_RATE", 200);
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }

    const int port = UnusedPort();
    EchoNewsServer news;
    auto proxy = Start(port);
    ASSERT_EQ(proxy->WaitForLine("Tarnwick"), "Tarnwick running on port " + std::to_string(port));
    Set("ConnectionLog", "0");  // a thousand applies' worth of sessions say nothing new
    Set("MaxConnections", "0");
    std::vector<std::unique_ptr<StreamingReader>> readers;
    for (long i = 0; i < relays; ++i) {
        readers.push_back(std::make_unique<StreamingReader>(Address("127.0.0.1"), port, news.Port(),
                                                            static_cast<unsigned>(i), 20));
        ASSERT_EQ(readers.back()->StartFailure(), "") << i;
    }
    SessionOpener opener(port, static_cast<int>(rate));

    long threadsFirst = 0, rssFirst = 0, fdsFirst = 0;
    const auto start = testing_support::Clock::now();
    for (long i = 1; i <= applies; ++i) {
        Set("LoginTimeout", std::to_string(100 + i % 2));
        const std::string line = Apply(*proxy);
        const Applied a = Parse(line);
        ASSERT_TRUE(a.kept >= relays && a.ended == 0) << i << ": " << line;
        if (i == 1) {
            threadsFirst = testing_support::StatusField("Threads", proxy->Pid());
            rssFirst = testing_support::StatusField("VmRSS", proxy->Pid());
            fdsFirst = testing_support::OpenDescriptors(proxy->Pid());
        }
    }
    const double seconds = std::chrono::duration<double>(testing_support::Clock::now() - start).count();
    // The replaced servers go once their last session has: give the
    // sessions that began under the last ones time to end.
    ASSERT_TRUE(opener.Opens(rate));
    const long threadsLast = testing_support::StatusField("Threads", proxy->Pid());
    const long rssLast = testing_support::StatusField("VmRSS", proxy->Pid());
    const long fdsLast = testing_support::OpenDescriptors(proxy->Pid());
    opener.Stop();
    std::uint64_t bytes = 0;
    long lost = 0, corrupted = 0;
    for (auto& reader : readers) {
        reader->Stop();
        bytes += reader->Verified();
        lost += reader->Ended() ? 1 : 0;
        corrupted += reader->Corrupted() ? 1 : 0;
    }
    std::printf(
        "apply soak: %ld applies in %.1f s; %ld sessions opened, %ld refused, %ld reset; "
        "%ld relays, %ld lost, %ld corrupted, %.1f MiB relayed intact; "
        "after the first apply and the last: threads %ld, %ld; descriptors %ld, %ld; "
        "RSS %ld KiB, %ld KiB\n",
        applies, seconds, opener.Greeted(), opener.Refused(), opener.Reset(), relays, lost, corrupted,
        static_cast<double>(bytes) / (1 << 20), threadsFirst, threadsLast, fdsFirst, fdsLast, rssFirst,
        rssLast);
    std::fflush(stdout);
    EXPECT_EQ(opener.Refused(), 0);
    EXPECT_EQ(opener.Reset(), 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(corrupted, 0);
    EXPECT_LE(threadsLast, threadsFirst + threadsFirst / 20);
    EXPECT_LE(fdsLast, fdsFirst + fdsFirst / 20);
    // Under a sanitizer resident memory is mostly the sanitizer's own (the
    // shadow of the bytes relayed, the quarantine of freed blocks), not the
    // program's: the bound holds in optimised builds only.
#if !defined(TARNWICK_SANITIZED)
    EXPECT_LE(rssLast, rssFirst + rssFirst / 20);
#endif

    proxy->Signal(SIGTERM);
    EXPECT_EQ(proxy->Wait(60000), 0);
}

}  // namespace
