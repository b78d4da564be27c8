// The controller applying settings to the proxy it runs, in place: which
// live sessions the new rules end and which go on, the report of the
// apply, the replaced servers going once their sessions have ended, a stop
// ending the sessions of every server, and the service process applying
// in place instead of asking a service.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apply_load.h"
#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Peer;
using testing_support::UnusedPort;
using testing_support::WaitUntil;

namespace {

class ApplyTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        PutString("ListenPort", std::to_string(port_));
        PutString("TargetAllowList", "127.0.0.1");
        PutString("ClientAllowList", "127.0.0.0/8");
    }
    std::unique_ptr<TDMProxy> Create(FakePlatform& platform) {
        auto proxy = std::make_unique<TestProxy>(platform);
        proxy->SetConnectionLogWriter([this](const std::string& line) {
            std::lock_guard<std::mutex> lk(logLock_);
            log_.push_back(line);
        });
        return proxy;
    }
    std::unique_ptr<StreamingReader> Reader(unsigned seed) {
        sock::Address from = sock::Address::Loopback(sock::Family::kIPv4);
        auto reader = std::make_unique<StreamingReader>(from, port_, news_.Port(), seed);
        EXPECT_EQ(reader->StartFailure(), "");
        return reader;
    }
    std::size_t Logged(const std::string& part) {
        std::lock_guard<std::mutex> lk(logLock_);
        std::size_t n = 0;
        for (const std::string& line : log_) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    const int port_ = UnusedPort();
    EchoNewsServer news_;
    FakePlatform platform_;  // not NT: the proxy runs in this process
    std::mutex logLock_;
    std::vector<std::string> log_;
};

// Each change with two relays live: a harmless one and a lowered limit
// end none (the limit turns the next client away); a target no longer
// allowed ends both, each with its log line.
TEST_F(ApplyTest, NewRulesEndOnlyTheSessionsTheyRefuse) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t ended;
        const char* newClientLogged;  // what the log says of a client that connects next
    };
    const Case cases[] = {
        {"LoginTimeout", "170", 0, nullptr},
        {"MaxConnections", "2", 0, "end=\"refused: MaxConnections reached\""},
        {"TargetAllowList", "192.0.2.1", 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PutString("LoginTimeout", "180");
        PutString("MaxConnections", "0");
        PutString("TargetAllowList", "127.0.0.1");
        auto proxy = Create(platform_);
        proxy->DataModuleCreate();
        ASSERT_TRUE(proxy->ServerActive());
        auto a = Reader(1), b = Reader(2);
        ASSERT_TRUE(a->Progresses());

        PutString(c.name, c.text);
        const TApplyReport report = proxy->ApplySettings();
        EXPECT_TRUE(report.InPlace);
        EXPECT_EQ(report.Changed, std::vector<std::string>{c.name});
        EXPECT_EQ(report.Ended, c.ended);
        EXPECT_EQ(report.Kept, 2 - c.ended);
        for (auto* r : {a.get(), b.get()}) {
            if (c.ended == 0)
                EXPECT_TRUE(r->Progresses());
            else
                EXPECT_TRUE(WaitUntil([&] { return r->Ended(); }));
        }
        EXPECT_TRUE(WaitUntil([&] { return Logged("end=\"refused after apply\"") == c.ended; }));
        if (c.newClientLogged) {
            Peer next = Peer::Connect(port_);
            EXPECT_TRUE(next.WaitClosed());
            EXPECT_TRUE(WaitUntil([&] { return Logged(c.newClientLogged) == 1; }));
            EXPECT_TRUE(a->Progresses()) << "the limit ends no session";
        }
        for (auto* r : {a.get(), b.get()}) {
            r->Stop();
            EXPECT_FALSE(r->Corrupted());
        }
        proxy.reset();
        std::lock_guard<std::mutex> lk(logLock_);
        log_.clear();
    }
}

// The servers that applies replace go as soon as their last session has
// ended; a stop ends the sessions of all of them.
TEST_F(ApplyTest, ReplacedServersGoWithTheirLastSessionAndAStopEndsThemAll) {
    auto proxy = Create(platform_);
    proxy->DataModuleCreate();
    auto first = Reader(1);
    for (int i = 0; i < 30; ++i) {
        PutString("LoginTimeout", std::to_string(150 + i));
        ASSERT_EQ(proxy->ApplySettings().Kept, 1u);
    }
    EXPECT_TRUE(WaitUntil([&] { return proxy->ReplacedServers() == 1; })) << "only the first one serves on";
    auto last = Reader(2);
    first->Stop();
    first.reset();
    EXPECT_TRUE(WaitUntil([&] { return proxy->ReplacedServers() == 0; }));

    PutString("LoginTimeout", "100");
    ASSERT_EQ(proxy->ApplySettings().Kept, 1u);
    EXPECT_EQ(proxy->ReplacedServers(), 1u);
    proxy->StopServer();
    EXPECT_TRUE(WaitUntil([&] { return last->Ended(); }));
    EXPECT_EQ(proxy->LiveSessions(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return Logged("end=\"stopped\"") == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return proxy->ReplacedServers() == 0; }));
}

// A value the check refuses leaves the running server and its settings
// as they were.
TEST_F(ApplyTest, ABadValueChangesNothing) {
    auto proxy = Create(platform_);
    proxy->DataModuleCreate();
    const auto* server = proxy->Server.get();
    auto reader = Reader(1);
    PutString("ClientAllowList", "192.0.2.0/24");
    PutString("MaxConnections", "lots");
    EXPECT_THROW(proxy->ApplySettings(), std::exception);
    EXPECT_EQ(proxy->Server.get(), server);
    EXPECT_EQ(proxy->Options.MaxConnections, 0);
    EXPECT_EQ(proxy->Options.ClientAllowList.size(), 1u);
    EXPECT_TRUE(reader->Progresses());
    EXPECT_TRUE(testing_support::Greets(port_));
}

// The port moving from every address to one and back: each apply takes,
// the live relay goes on, and new clients are served after each.
TEST_F(ApplyTest, ThePortMovesBetweenEveryAddressAndOne) {
    auto proxy = Create(platform_);
    proxy->DataModuleCreate();
    ASSERT_TRUE(proxy->ServerActive());
    auto reader = Reader(1);
    ASSERT_TRUE(reader->Progresses());
    for (const char* address : {"127.0.0.1", ""}) {
        SCOPED_TRACE(*address ? address : "every address");
        PutString("ListenAddress", address);
        const TApplyReport report = proxy->ApplySettings();
        EXPECT_TRUE(report.InPlace);
        EXPECT_EQ(report.Changed, std::vector<std::string>{"ListenAddress"});
        EXPECT_EQ(report.Kept, 1u);
        EXPECT_TRUE(reader->Progresses());
        EXPECT_TRUE(testing_support::Greets(port_));
    }
    reader->Stop();
    EXPECT_FALSE(reader->Corrupted());
}

// The service process applies in place what a front end asked it to; it
// does not send the request on to itself.
TEST_F(ApplyTest, TheServiceProcessAppliesInPlace) {
    FakePlatform service = ServiceHost();
    service.winNT = true;
    service.args = {"-svc"};
    auto proxy = Create(service);
    proxy->DataModuleCreate();
    ASSERT_TRUE(proxy->RunAsService);
    proxy->StartServer();  // as the service's start does
    auto reader = Reader(1);
    PutString("LoginTimeout", "170");
    const TApplyReport report = proxy->ApplySettings();
    EXPECT_TRUE(report.InPlace);
    EXPECT_EQ(report.Kept, 1u);
    EXPECT_TRUE(service.requests.empty());
    EXPECT_TRUE(reader->Progresses());
}

}  // namespace
