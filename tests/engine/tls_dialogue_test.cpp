// The login dialogue with TLS to the news server, against the fake TLS news
// server of the test fixture: implicit TLS on a TLS port, STARTTLS as the
// setting asks, the newsreader's line for each failure, and the relay
// carrying the session byte for byte.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/tls_fixture.h"
#include "support/wait.h"

using testing_support::kGreeting;
using testing_support::Peer;
using Mode = TIdMappedNNTP::TStartTls;

namespace {

constexpr const char* kImplicitScenarios[] = {"implicit",        "untrusted", "wrongname",
                                              "expired",         "cn-only",   "close-handshake",
                                              "stall-handshake", "tls11",     "cut"};

class TlsDialogue : public ::testing::Test {
protected:
    // Starts the proxy for the fixture: its implicit-TLS scenarios are the
    // TLS ports, its test CA is trusted.
    void Start(const testing_support::TlsFixture& f, Mode mode, bool verify = true, bool standard = false,
               int connectTimeoutMs = 30000) {
        proxy.SetActive(false);
        proxy.DefaultPort = 0;
        proxy.TlsPorts.clear();
        for (const char* s : kImplicitScenarios) proxy.TlsPorts.push_back(f.Port(s));
        proxy.UpstreamStartTls = mode;
        proxy.Tls.verify = verify;
        proxy.Tls.caFile = f.Path("ca.pem");
        proxy.StandardReplies = standard;
        proxy.ConnectTimeoutMs = connectTimeoutMs;
        proxy.OnSessionEnd = [this](const TIdSessionRecord& r) {
            std::lock_guard<std::mutex> hold(lock);
            failures.push_back(r.LoginFailure);
            endings.push_back(r.Ending);
        };
        proxy.SetActive(true);
    }
    void TearDown() override { proxy.SetActive(false); }

    Peer Reader(bool standard = false) {
        Peer p = Peer::Connect(proxy.Bindings[0].BoundPort);
        if (standard)
            EXPECT_EQ(p.RecvLine().substr(0, 4), "200 ");
        else
            EXPECT_EQ(p.RecvLine(), kGreeting);
        return p;
    }
    std::string Login(const testing_support::TlsFixture& f, const char* scenario) {
        return "AUTHINFO USER reader#news.test:" + std::to_string(f.Port(scenario)) + "\r\n";
    }
    std::vector<std::string> Failures() {
        std::lock_guard<std::mutex> hold(lock);
        return failures;
    }
    std::vector<std::string> Endings() {
        std::lock_guard<std::mutex> hold(lock);
        return endings;
    }

    testing_support::FakeResolver names{{{"news.test", 0x7F000001u}}};
    TIdServerInstance<TIdMappedNNTP> proxy;
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::string> endings;
};

// After the login the session is the server's, through TLS, unchanged:
// 8-bit and dot-stuffed articles and one over 64 KiB, pipelined.
TEST_F(TlsDialogue, ArticlesComeThroughByteForByte) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* scenario;
        Mode mode;
    };
    const Case cases[] = {
        {"implicit", Mode::kOff}, {"starttls", Mode::kPrefer}, {"starttls", Mode::kRequire}};
    std::string all;
    for (int n = 1; n <= 3; ++n) all += f->Article(n);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " mode " + std::to_string(static_cast<int>(c.mode)));
        Start(*f, c.mode);
        Peer p = Reader();
        ASSERT_TRUE(p.Send("MODE READER\r\n"));
        EXPECT_EQ(p.RecvLine(), "200 OK\r\n");
        ASSERT_TRUE(p.Send(Login(*f, c.scenario)));
        EXPECT_EQ(p.RecvLine(), "381 Password required\r\n");
        ASSERT_TRUE(p.Send("AUTHINFO PASS secret\r\nARTICLE 1\r\nARTICLE 2\r\nARTICLE 3\r\n"));
        EXPECT_EQ(p.RecvLine(), "281 Authentication accepted\r\n");
        EXPECT_EQ(p.Recv(all.size(), 30000), all);
        ASSERT_TRUE(p.Send("QUIT\r\n"));
        EXPECT_EQ(p.RecvLine(), "205 Bye\r\n");
        EXPECT_TRUE(p.WaitClosed());
    }
}

// How the server's TLS stream ends reaches the newsreader: its close_notify
// as an orderly close, a cut (TCP's end without close_notify, here in the
// middle of an article) as a reset, so that the part it got cannot pass for
// a whole article; the connection log names the cut.
TEST_F(TlsDialogue, ACutStreamResetsTheNewsreaderAndIsLoggedAsAnError) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* scenario;
        const char* command;
        std::string reply;  // what the server sends in full, or of which a part arrives
        bool reset;
        const char* ending;
    };
    const Case cases[] = {
        {"implicit", "QUIT", "205 Bye\r\n", false, "closed by server"},
        {"cut", "ARTICLE 3", f->Article(3), true,
         "error: [EIdTlsError] TLS session with news.test cut short: the server closed TLS without "
         "close_notify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Start(*f, Mode::kOff);
        endings.clear();
        {
            Peer p = Reader();
            ASSERT_TRUE(p.Send(Login(*f, c.scenario)));
            EXPECT_EQ(p.RecvLine(), "381 Password required\r\n");
            ASSERT_TRUE(p.Send("AUTHINFO PASS secret\r\n"));
            EXPECT_EQ(p.RecvLine(), "281 Authentication accepted\r\n");
            ASSERT_TRUE(p.Send(std::string(c.command) + "\r\n"));
            const std::string got = p.RecvUntilClosed(30000);
            EXPECT_TRUE(p.WaitClosed());
            // Under Wine a reset arrives as an orderly close: there only
            // the part and the log tell the cut.
            if (testing_support::AbortResets()) {
                EXPECT_EQ(p.WasReset(), c.reset);
            }
            if (c.reset) {
                // A reset may take with it what was still on the way: a
                // part at most, never the whole.
                EXPECT_LT(got.size(), c.reply.size());
                EXPECT_EQ(c.reply.compare(0, got.size(), got), 0);
            } else {
                EXPECT_EQ(got, c.reply);
            }
        }
        ASSERT_TRUE(testing_support::WaitUntil([&] { return !Endings().empty(); }));
        EXPECT_EQ(Endings().front(), c.ending);
    }
}

// Each failure gives the newsreader its line, no login reaches the server,
// the connection log names it, and the dialogue goes on: the next login to
// a good server succeeds on the same connection.
TEST_F(TlsDialogue, EachFailureGivesItsLineAndTheDialogueGoesOn) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* scenario;
        Mode mode;
        bool verify;
        int connectTimeoutMs;
        std::string line;  // how the newsreader's line begins
    };
    const Case cases[] = {
        {"untrusted", Mode::kOff, true, 30000, "-ERR [EIdTlsError] Certificate for news.test is not trusted"},
        {"wrongname", Mode::kOff, true, 30000,
         "-ERR [EIdTlsError] Certificate is not for news.test (name mismatch)"},
        {"expired", Mode::kOff, true, 30000,
         "-ERR [EIdTlsError] Certificate for news.test has expired or is not yet valid"},
        // The name in the subject's CN alone names no server.
        {"cn-only", Mode::kOff, true, 30000,
         "-ERR [EIdTlsError] Certificate is not for news.test (name mismatch)"},
        {"tls11", Mode::kOff, true, 30000, "-ERR [EIdTlsError] TLS handshake with news.test failed"},
        {"close-handshake", Mode::kOff, true, 30000,
         "-ERR [EIdTlsError] TLS handshake with news.test failed: the server closed the connection "
         "during the handshake\r\n"},
        {"nostarttls", Mode::kRequire, true, 30000,
         "-ERR [EIdTlsError] news.test does not offer STARTTLS\r\n"},
        // prefer never falls back once STARTTLS was offered.
        {"starttls-untrusted", Mode::kPrefer, true, 30000,
         "-ERR [EIdTlsError] Certificate for news.test is not trusted"},
        {"clear-after-382", Mode::kPrefer, true, 30000,
         "-ERR [EIdTlsError] TLS handshake with news.test failed"},
        // ConnectTimeout bounds the handshake and the STARTTLS exchange.
        {"stall-handshake", Mode::kOff, true, 300, "-ERR [EIdConnectTimeout] Connect timed out.\r\n"},
        {"stall-starttls", Mode::kRequire, true, 300, "-ERR [EIdConnectTimeout] Connect timed out.\r\n"},
        // A TLS record where the greeting belongs is told at once, long
        // before the ConnectTimeout.
        {"tls-first", Mode::kOff, true, 600000,
         "-ERR [EIdTlsError] news.test speaks TLS on port " + std::to_string(f->Port("tls-first")) +
             ": add it to TlsPorts\r\n"},
        {"tls-first", Mode::kPrefer, true, 600000,
         "-ERR [EIdTlsError] news.test speaks TLS on port " + std::to_string(f->Port("tls-first")) +
             ": add it to TlsPorts\r\n"},
        // A refusal with prefer names the ways out; with require TLS is a must.
        {"starttls-580", Mode::kPrefer, true, 30000,
         "-ERR [EIdTlsError] news.test refused STARTTLS: \"580 Can not initiate TLS negotiation\": fix the "
         "server's TLS, or set UpstreamStartTls to off to log in to it in clear\r\n"},
        {"starttls-580", Mode::kRequire, true, 30000,
         "-ERR [EIdTlsError] news.test refused STARTTLS: \"580 Can not initiate TLS negotiation\"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Start(*f, c.mode, c.verify, false, c.connectTimeoutMs);
        {
            Peer p = Reader();
            ASSERT_TRUE(p.Send(Login(*f, c.scenario)));
            const std::string line = p.RecvLine(30000);
            EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            ASSERT_TRUE(p.Send(Login(*f, "implicit")));
            EXPECT_EQ(p.RecvLine(), "381 Password required\r\n");
        }
        ASSERT_TRUE(testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 0; }));
        const std::vector<std::string> logged = Failures();
        // The session's record keeps the last login's outcome: the good one.
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "");
        failures.clear();
    }
}

// With prefer, a server that does not offer STARTTLS is logged in to in
// clear; with verification off, any certificate is accepted.
TEST_F(TlsDialogue, PreferWithoutStartTlsAndVerifyOffLogIn) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* scenario;
        Mode mode;
        bool verify;
    };
    for (const Case& c : {Case{"nostarttls", Mode::kPrefer, true}, Case{"untrusted", Mode::kOff, false},
                          Case{"starttls-untrusted", Mode::kRequire, false}}) {
        SCOPED_TRACE(c.scenario);
        Start(*f, c.mode, c.verify);
        Peer p = Reader();
        ASSERT_TRUE(p.Send(Login(*f, c.scenario)));
        EXPECT_EQ(p.RecvLine(), "381 Password required\r\n");
    }
}

// The session table shows the server leg's TLS as agreed, version and
// cipher in the standard's names, and a leg in clear as none; the
// newsreader's leg is plain here.
TEST_F(TlsDialogue, TheSessionTableShowsEachLegsTls) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
#ifdef _WIN32
    GTEST_SKIP() << "the Schannel backend does not tell its version and cipher yet";
#endif
    struct Case {
        const char* scenario;
        Mode mode;
        bool tls;
    };
    for (const Case& c : {Case{"implicit", Mode::kOff, true}, Case{"starttls", Mode::kRequire, true},
                          Case{"nostarttls", Mode::kPrefer, false}}) {
        SCOPED_TRACE(c.scenario);
        auto table = std::make_shared<TIdSessionTable>();
        proxy.SetActive(false);
        proxy.Sessions = table;
        Start(*f, c.mode);
        Peer p = Reader();
        ASSERT_TRUE(p.Send(Login(*f, c.scenario)));
        EXPECT_EQ(p.RecvLine(), "381 Password required\r\n");
        TIdSessionRecord shown;
        ASSERT_TRUE(testing_support::WaitUntil([&] {
            const TIdSessionSnapshot now = table->Snapshot();
            if (now.Live.size() != 1 || now.Live[0].State() != TIdSessionState::kRelaying) return false;
            shown = now.Live[0];
            return true;
        }));
        EXPECT_EQ(shown.ClientTlsVersion, "");
        EXPECT_EQ(!shown.ServerTlsVersion.empty(), c.tls);
        if (c.tls) {
            EXPECT_TRUE(shown.ServerTlsVersion == "TLSv1.2" || shown.ServerTlsVersion == "TLSv1.3")
                << shown.ServerTlsVersion;
            EXPECT_EQ(shown.ServerTlsCipher.rfind("TLS_", 0), 0u) << shown.ServerTlsCipher;
        }
        proxy.SetActive(false);
        proxy.Sessions = nullptr;
    }
}

// The standard dialogue answers a failed login with its 481 line naming
// the reason, and the connection log names it too.
TEST_F(TlsDialogue, StandardDialogueNamesTheReason) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* scenario;
        Mode mode;
        std::string reason;  // how the reason begins
    };
    const Case cases[] = {
        {"untrusted", Mode::kOff, "Certificate for news.test is not trusted"},
        {"tls-first", Mode::kOff,
         "news.test speaks TLS on port " + std::to_string(f->Port("tls-first")) + ": add it to TlsPorts\r\n"},
        {"starttls-580", Mode::kPrefer,
         "news.test refused STARTTLS: \"580 Can not initiate TLS negotiation\": fix the server's TLS, or set "
         "UpstreamStartTls to off to log in to it in clear\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Start(*f, c.mode, true, true, 600000);
        {
            Peer p = Reader(true);
            ASSERT_TRUE(p.Send(Login(*f, c.scenario)));
            const std::string line = p.RecvLine(30000);
            const std::string expected =
                "481 Could not log in at news.test:" + std::to_string(f->Port(c.scenario)) + ": " + c.reason;
            EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
            ASSERT_TRUE(p.Send("QUIT\r\n"));
            EXPECT_TRUE(p.WaitClosed());
        }
        ASSERT_TRUE(testing_support::WaitUntil([&] { return !Failures().empty(); }));
        const std::string logged = "[EIdTlsError] " + c.reason.substr(0, c.reason.find('\r'));
        EXPECT_EQ(Failures().front().rfind(logged, 0), 0u) << Failures().front();
        ASSERT_TRUE(testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 0; }));
        failures.clear();
    }
}

}  // namespace
