// The controller: the run-mode decision, and starting, stopping and
// restarting a real proxy on loopback ports with the settings in the
// platform's real registry.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Greets;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

// ---- switches -------------------------------------------------------------

TEST(HasSwitch, OnePrefixThenTheNameInAnyCase) {
    struct Case {
        const char* arg;
        bool matches;
    };
    for (Case c : {Case{"-svc", true}, Case{"/svc", true}, Case{"/SVC", true}, Case{"-Svc", true},
                   Case{"--svc", false}, Case{"//svc", false}, Case{"svc", false}, Case{"-svcx", false},
                   Case{"-sv", false}, Case{"-", false}, Case{"", false}, Case{"+svc", false}}) {
        EXPECT_EQ(HasSwitch({c.arg}, "svc"), c.matches) << c.arg;
    }
    EXPECT_TRUE(HasSwitch({"x", "--svc", "/svc"}, "svc"));
    EXPECT_FALSE(HasSwitch({}, "svc"));
}

// ---- run modes ------------------------------------------------------------

class RunModeTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Where the proxy does start, it starts on a free port.
        PutString("ListenPort", std::to_string(UnusedPort()));
    }
};

TEST_F(RunModeTest, Table) {
    struct Row {
        bool nt;
        const char* arg;
        bool installed;
        bool runAsService;
        bool localServer;
    };
    const Row rows[] = {
        // Outside the NT family every switch is ignored and the SCM is not asked.
        {false, "", false, false, true},
        {false, "-svc", true, false, true},
        {false, "/SVC", true, false, true},
        {false, "/install", true, false, true},
        {false, "-uninstall", true, false, true},
        // NT family.
        {true, "", false, false, true},
        {true, "", true, false, false},
        {true, "-svc", true, true, false},
        {true, "/SVC", true, true, false},
        {true, "-svc", false, true, true},
        {true, "--svc", true, false, false},
        {true, "svc", false, false, true},
        {true, "/install", false, true, true},
        {true, "-INSTALL", true, true, false},
        {true, "/uninstall", true, true, false},
        {true, "-uninstall", false, true, true},
        {true, "/silent", false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.nt ? "NT" : "not NT") + " '" + r.arg + "' installed " +
                     (r.installed ? "yes" : "no"));
        FakePlatform platform;
        platform.winNT = r.nt;
        platform.installed = r.installed;
        if (*r.arg) platform.args = {r.arg};
        TestProxy proxy(platform);
        proxy.DataModuleCreate();
        EXPECT_EQ(proxy.IsWinNT, r.nt);
        EXPECT_EQ(proxy.RunAsService, r.runAsService);
        EXPECT_EQ(proxy.LocalServer, r.localServer);
        EXPECT_EQ(platform.installedQueries, r.nt ? 1 : 0);
        // The proxy runs here exactly when LocalServer; otherwise no server.
        EXPECT_EQ(proxy.ServerActive(), r.localServer);
        EXPECT_EQ(static_cast<bool>(proxy.Server), r.localServer);
    }
}

// ---- starting, stopping, restarting ---------------------------------------

class ControllerTest : public StoreTest {
protected:
    std::unique_ptr<TDMProxy> Create(int port) {
        PutString("ListenPort", std::to_string(port));
        auto proxy = std::make_unique<TestProxy>(platform_);
        proxy->DataModuleCreate();
        return proxy;
    }
    FakePlatform platform_;  // not NT: the proxy runs in this process
};

TEST_F(ControllerTest, ChangedPortTakesEffectAtTheNextApplySettings) {
    const int first = UnusedPort();
    auto proxy = Create(first);
    ASSERT_TRUE(proxy->ServerActive());
    EXPECT_TRUE(Greets(first));

    const int second = UnusedPort();
    PutString("ListenPort", std::to_string(second));
    EXPECT_TRUE(Greets(first)) << "an active server keeps its port until restarted";
    proxy->ApplySettings();
    EXPECT_EQ(proxy->Options.ListenPort, second);
    EXPECT_TRUE(Greets(second));
    EXPECT_FALSE(Peer::Connect(first).Valid());
    // Upstream connections still default to the news port.
    EXPECT_EQ(proxy->Server->MappedPort, 119);
}

TEST_F(ControllerTest, SaveAndApplyWritesThenRestartsOnTheNewSettings) {
    auto proxy = Create(UnusedPort());
    const int port = UnusedPort();
    proxy->Options.ListenPort = port;
    proxy->Options.UserHostSeparator = "<at>";
    proxy->SaveAndApply();
    EXPECT_EQ(Get("ListenPort")->data, std::to_string(port));
    EXPECT_TRUE(Greets(port));
    EXPECT_EQ(proxy->Server->UserHostDelimiter, "<at>");
}

TEST_F(ControllerTest, StartOnATakenPortLeavesTheServerInactiveUntilTheNextApply) {
    auto blocker = std::make_unique<PeerListener>();
    const int port = blocker->Port();
    PutString("ListenPort", std::to_string(port));
    TestProxy proxy(platform_);
    EXPECT_THROW(proxy.DataModuleCreate(), std::exception);
    ASSERT_TRUE(proxy.Server);
    EXPECT_FALSE(proxy.ServerActive());

    blocker.reset();
    proxy.ApplySettings();
    EXPECT_TRUE(proxy.ServerActive());
    EXPECT_TRUE(Greets(port));
}

TEST_F(ControllerTest, PortOutsideTheRangeIsRefusedNamingIt) {
    auto proxy = Create(UnusedPort());
    for (const char* stored : {"0", "-1", "65536", "2147483647"}) {
        SCOPED_TRACE(stored);
        proxy->StopServer();
        PutString("ListenPort", stored);
        try {
            proxy->StartServer();
            ADD_FAILURE() << "started";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid ListenPort "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(stored), std::string::npos) << e.what();
        }
        EXPECT_FALSE(proxy->ServerActive());
    }
    PutString("ListenPort", "65535");
    // The top of the range is a port like any other: the proxy serves on
    // it, or, when something else holds it, fails as on any taken port.
    try {
        proxy->StartServer();
        EXPECT_TRUE(proxy->ServerActive());
        EXPECT_TRUE(Greets(65535));
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
        EXPECT_FALSE(proxy->ServerActive());
        sock::Handle h;
        ASSERT_EQ(sock::OpenTcp(h), 0);
        EXPECT_NE(sock::Bind(h, 0, 65535), 0) << "the port was free";
        sock::Close(h);
    }
}

TEST_F(ControllerTest, StopAndStartAnyNumberOfTimes) {
    const int port = UnusedPort();
    auto proxy = Create(port);
    for (int i = 0; i < 3; ++i) {
        proxy->StopServer();
        EXPECT_FALSE(proxy->ServerActive());
        EXPECT_FALSE(Peer::Connect(port).Valid());
        proxy->StartServer();
        EXPECT_TRUE(Greets(port));
    }
}

// A newsreader whose connection thread stays inside a handler until the
// test lets it go: a thread that does not end when asked to stop. The
// server's wait for its threads is made short.
class HeldConnection {
public:
    HeldConnection(TDMProxy& proxy, int port) : released_(release_.get_future().share()) {
        proxy.Server->TerminateWaitTime = 250;
        proxy.Server->OnCheckHostPort = [released = released_, held = held_](TIdMappedPortThread*,
                                                                             const std::string&, std::string&,
                                                                             std::string&) {
            *held = true;
            released.wait();
        };
        reader_ = Peer::Connect(port);
        EXPECT_TRUE(testing_support::Expect(reader_, testing_support::kGreeting));
        EXPECT_TRUE(reader_.Send("AUTHINFO USER r#127.0.0.1:" + std::to_string(UnusedPort()) + "\r\n"));
        EXPECT_TRUE(testing_support::WaitUntil([this] { return held_->load(); }));
    }
    // Lets the thread go on (before the proxy is freed, which would wait).
    void Release() {
        if (!released_done_) release_.set_value();
        released_done_ = true;
    }
    ~HeldConnection() { Release(); }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
    bool released_done_ = false;
    Peer reader_;
};

// A connection thread that does not end when asked (here held inside a
// handler) makes a stop time out. A reload after it reports that, the
// proxy does not claim to run while it no longer listens, and it listens
// again by itself once the thread has ended; a later exit does not wait
// for it.
TEST_F(ControllerTest, ReloadAfterAStopThatTimedOutListensAgainOnceTheThreadsEnd) {
    const int port = UnusedPort();
    auto proxy = Create(port);
    std::atomic<int> restarts{0};
    proxy->OnServerStateChanged = [&] { ++restarts; };
    std::vector<std::string> reported;
    std::mutex reportedLock;
    proxy->SetServerErrorHandler([&](const std::string& line) {
        std::lock_guard<std::mutex> lk(reportedLock);
        reported.push_back(line);
    });

    HeldConnection held(*proxy, port);

    EXPECT_THROW(proxy->StopServer(), EIdTerminateThreadTimeout);
    EXPECT_THROW(proxy->ApplySettings(), EIdTerminateThreadTimeout);
    EXPECT_FALSE(proxy->ServerActive()) << "it no longer listens";
    EXPECT_FALSE(Peer::Connect(port).Valid());
    {
        std::lock_guard<std::mutex> lk(reportedLock);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0],
                  "listener error: [EIdException] Connections still running after the stop; the "
                  "proxy listens again as soon as they have ended");
    }

    held.Release();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return restarts.load() == 1; }));
    EXPECT_TRUE(proxy->ServerActive());
    EXPECT_TRUE(Greets(port));
    EXPECT_TRUE(proxy->StopForExit());
}

// The same stop at exit: the thread is left, and the exit is not held up.
TEST_F(ControllerTest, ExitDoesNotWaitForAThreadThatDoesNotEnd) {
    const int port = UnusedPort();
    auto proxy = Create(port);
    HeldConnection held(*proxy, port);
    EXPECT_FALSE(proxy->StopForExit());
    EXPECT_FALSE(Peer::Connect(port).Valid());
}

// The end writes only what this process changed since it last read or
// wrote the store, and only when a server was created: an edit made by
// someone else meanwhile survives.
TEST_F(ControllerTest, TheEndSavesOnlyWhatThisProcessChanged) {
    {
        FakePlatform service = ServiceHost();
        TestProxy proxy(service);
        proxy.DataModuleCreate();
        proxy.Options.ListenPort = 8119;
        proxy.DataModuleDestroy();
        EXPECT_FALSE(KeyExists()) << "no server was created";
    }
    {
        TestProxy proxy(platform_);
        proxy.IsWinNT = false;
        proxy.EnsureServer();  // created, never started, nothing changed
        proxy.DataModuleDestroy();
        EXPECT_FALSE(KeyExists());
    }
    {
        // Started on the store's values; an operator then edits both.
        const int port = UnusedPort();
        auto proxy = Create(port);
        PutString("ListenPort", "8119");
        PutString("UserHostSeparator", "%");
        proxy->DataModuleDestroy();
        EXPECT_EQ(Get("ListenPort")->data, "8119");
        EXPECT_EQ(Get("UserHostSeparator")->data, "%");
        // What this process changed itself is written, and only that.
        proxy->Options.UserHostSeparator = "+";
        proxy->DataModuleDestroy();
        EXPECT_EQ(Get("ListenPort")->data, "8119");
        EXPECT_EQ(Get("UserHostSeparator")->data, "+");
        PutString("UserHostSeparator", "%");
        proxy->DataModuleDestroy();  // written once, not again
        EXPECT_EQ(Get("UserHostSeparator")->data, "%");
        proxy->StopServer();
    }
}

// A front end that may not write the settings keeps them as they are at exit.
TEST_F(ControllerTest, NoSaveAtTheEndWhenTheFrontEndTurnsItOff) {
    TestProxy proxy(platform_);
    proxy.IsWinNT = false;
    proxy.EnsureServer();
    proxy.SaveAtExit = false;
    proxy.DataModuleDestroy();
    EXPECT_FALSE(KeyExists());
}

// With the service installed, the front end asks the service to apply the
// settings itself, whether it runs or not: it is never stopped, and a
// service the administrator stopped is not started.
TEST_F(ControllerTest, WithTheServiceInstalledApplySettingsAsksTheServiceAndStartsNothing) {
    for (const bool running : {true, false}) {
        FakePlatform service = ServiceHost();
        service.running = running;
        TestProxy proxy(service);
        proxy.DataModuleCreate();
        const TApplyReport report = proxy.ApplySettings();
        EXPECT_EQ(service.requests, (std::vector<std::string>{"apply"})) << running;
        EXPECT_FALSE(report.InPlace);
        EXPECT_FALSE(proxy.Server);
    }
}

}  // namespace
