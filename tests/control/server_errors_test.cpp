// Failures inside the running server reach the controller's handler as one
// short line each, thinned when they come in bursts: the line's form, the
// rate limit, and a real relay whose newsreader resets its connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/DMProxy.h"
#include "control/ServerErrors.h"
#include "fake_platform.h"
#include "net/IdException.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/process.h"

using namespace control_test;
using testing_support::LogInThroughProxy;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

// A socket error's number, as the lines name it where it is the system's own.
std::string Numbered(int code) {
    return SocketErrorNumbersInMessages() ? "Socket Error # " + std::to_string(code) + " " : "";
}

TEST(ServerErrorLine, OneShortPrintableLine) {
    struct Case {
        const char* where;
        std::exception_ptr error;
        std::string line;
    };
    auto make = [](auto e) { return std::make_exception_ptr(e); };
    const Case cases[] = {
        {kConnectionError, make(EIdSocketError(10054)),
         "connection error: [EIdSocketError] " + Numbered(10054) + "Connection reset by peer."},
        {kListenerError, make(EIdSocketError(10024)),
         "listener error: [EIdSocketError] " + Numbered(10024) + "Too many open files."},
        // A number without a text keeps the number everywhere.
        {kConnectionError, make(EIdSocketError(12345)),
         "connection error: [EIdSocketError] Socket Error # 12345"},
        {kConnectionError, make(EIdException("No execute handler found.")),
         "connection error: [EIdException] No execute handler found."},
        // Not of the TCP layer: the message alone; runs of control bytes
        // become one blank, and none is left at the start or end.
        {kListenerError, make(std::runtime_error("\r\nout\tof\r\n\r\nthreads\n")),
         "listener error: out of threads"},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(ServerErrorLine(c.where, e), c.line);
        }
    }
    const std::string line = ServerErrorLine(kConnectionError, std::runtime_error(std::string(1000, 'x')));
    EXPECT_EQ(line, "connection error: " + std::string(kServerErrorTextMax - 3, 'x') + "...");
}

TEST(ErrorRateLimit, BurstThenCountOfTheDroppedOnes) {
    using namespace std::chrono;
    TErrorRateLimit limit(3, seconds(10));
    const auto t0 = TErrorRateLimit::Clock::time_point{} + hours(1);
    std::size_t dropped = 99;
    struct Step {
        seconds at;
        bool allowed;
        std::size_t dropped;
    } const steps[] = {
        {seconds(0), true, 0},  {seconds(1), true, 0},  {seconds(9), true, 0},  // the burst
        {seconds(9), false, 0}, {seconds(9), false, 0},                         // dropped, counted
        {seconds(10), true, 2},                                                 // a new window tells
        {seconds(11), true, 0}, {seconds(12), true, 0}, {seconds(13), false, 0}, {seconds(40), true, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(limit.Allow(t0 + s.at, dropped), s.allowed);
        if (s.allowed) {
            EXPECT_EQ(dropped, s.dropped);
        }
    }
}

// Collects the controller's lines and lets the test wait for them.
class Lines {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lk(lock_);
        lines_.push_back(line);
        added_.notify_all();
    }
    // Waits until at least n lines came; the lines so far.
    std::vector<std::string> WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lk(lock_);
        added_.wait_for(lk, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
        return lines_;
    }

private:
    std::mutex lock_;
    std::condition_variable added_;
    std::vector<std::string> lines_;
};

// Each source has a burst of its own; a flood from one leaves the others
// alone and is counted for the source's next line. Sources beyond the table
// share one limit until an idle one's place is free.
TEST(SourceRateLimit, EachSourceItsOwnBurstAndTheTableStaysBounded) {
    using namespace std::chrono;
    TSourceRateLimit limit(3, seconds(10));
    const auto t0 = TSourceRateLimit::Clock::time_point{} + hours(1);
    std::size_t dropped = 99;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Allow("192.0.2.1", t0, dropped));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.Allow("192.0.2.1", t0 + seconds(1), dropped));
    EXPECT_TRUE(limit.Allow("192.0.2.2", t0 + seconds(2), dropped)) << "another source was thinned";
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(limit.Allow("192.0.2.1", t0 + seconds(10), dropped));
    EXPECT_EQ(dropped, 5u);

    // A full table: further sources share one limit while every place is taken.
    const auto t1 = t0 + minutes(1);
    for (std::size_t i = 0; i < TSourceRateLimit::kMaxSources; ++i)
        ASSERT_TRUE(limit.Allow("full-" + std::to_string(i), t1, dropped)) << i;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Allow("new-" + std::to_string(i), t1, dropped));
    EXPECT_FALSE(limit.Allow("new-3", t1, dropped));
    // Once their windows have passed, the places are free for new sources.
    EXPECT_TRUE(limit.Allow("new-3", t1 + seconds(10), dropped));
    EXPECT_EQ(dropped, 0u) << "a source of its own again, not the shared limit's count";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Allow("new-4", t1 + seconds(11), dropped));
    EXPECT_FALSE(limit.Allow("new-4", t1 + seconds(11), dropped));
}

class ControllerServerErrors : public StoreTest {
protected:
    FakePlatform platform_;  // not NT: the proxy runs in this process
};

TEST_F(ControllerServerErrors, ServerHooksLeadToTheHandlerOnlyWhileOneIsSet) {
    TestProxy proxy(platform_);
    proxy.EnsureServer();
    ASSERT_TRUE(proxy.Server->OnException);
    ASSERT_TRUE(proxy.Server->OnListenException);
    proxy.Server->OnListenException(EIdSocketError(10024));  // no handler yet: dropped
    Lines lines;
    proxy.SetServerErrorHandler([&](const std::string& line) { lines.Add(line); });
    proxy.Server->OnListenException(EIdSocketError(10024));
    proxy.Server->OnException(nullptr, EIdSocketError(10053));
    proxy.SetServerErrorHandler(nullptr);
    proxy.Server->OnException(nullptr, EIdSocketError(10053));
    EXPECT_EQ(
        lines.WaitFor(2),
        (std::vector<std::string>{
            "listener error: [EIdSocketError] " + Numbered(10024) + "Too many open files.",
            "connection error: [EIdSocketError] " + Numbered(10053) + "Software caused connection abort."}));
}

TEST_F(ControllerServerErrors, ResetDuringTheRelayIsReportedWithoutTheLoginSecrets) {
    if (testing_support::AbortiveCloseIsOrderly())
        GTEST_SKIP() << "Wine turns the newsreader's reset into an orderly close";
    const int port = UnusedPort();
    PutString("ListenPort", std::to_string(port));
    PutString("TargetAllowList", "127.0.0.1");  // the upstream runs on this machine
    Lines lines;
    TestProxy proxy(platform_);
    proxy.SetServerErrorHandler([&](const std::string& line) { lines.Add(line); });
    proxy.DataModuleCreate();
    ASSERT_TRUE(proxy.ServerActive());

    PeerListener upstream;
    Peer reader, server;
    ASSERT_NO_FATAL_FAILURE(LogInThroughProxy(port, upstream, reader, server));

    reader.Reset();
    // The report comes before the relay closes its upstream side.
    EXPECT_TRUE(server.WaitClosed(30000));
    const std::vector<std::string> got = lines.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "connection error: [EIdSocketError] " + Numbered(10054) + "Connection reset by peer.");
    EXPECT_EQ(got[0].find("hunter2"), std::string::npos);
    EXPECT_EQ(got[0].find("alice"), std::string::npos);
}

}  // namespace
