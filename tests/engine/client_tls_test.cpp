// TLS from newsreaders to the proxy, over real loopback sockets with the
// fixture's certificate: a TLS listener's connections (handshake first,
// then the same dialogue and relay), STARTTLS in both dialogues as the
// setting asks, a login refused before TLS when TLS is required, bytes
// sent behind a STARTTLS never run as commands, and each failed handshake
// ending its connection with one recorded reason.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/tls_fixture.h"
#include "support/tls_reader.h"
#include "support/wait.h"

using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::TlsReader;
using Mode = TIdMappedNNTP::TClientStartTls;

namespace {

class ClientTls : public ::testing::Test {
protected:
    // False (with the reason in `why`) when this build cannot load the
    // fixture's certificate.
    bool Start(const testing_support::TlsFixture& f, Mode mode, bool standard, int loginTimeoutMs = 180000,
               int perClient = 0) {
        proxy.SetActive(false);
        auto credentials = testing_support::ProxyCredentials(f, why);
        if (!credentials) return false;
        proxy.Bindings.clear();
        proxy.Bindings.push_back({"127.0.0.1", 0, false});
        proxy.Bindings.push_back({"127.0.0.1", 0, true});
        proxy.SetServerCredentials(credentials);
        proxy.ClientStartTls = mode;
        proxy.StandardReplies = standard;
        proxy.LoginTimeoutMs = loginTimeoutMs;
        proxy.MaxConnectionsPerClient = perClient;
        proxy.OnSessionEnd = [this](const TIdSessionRecord& r) {
            std::lock_guard<std::mutex> hold(lock);
            records.push_back(r);
        };
        proxy.SetActive(true);
        return true;
    }
    void TearDown() override { proxy.SetActive(false); }

    int PlainPort() const { return proxy.Bindings[0].BoundPort; }
    int TlsPort() const { return proxy.Bindings[1].BoundPort; }
    std::string Login(const std::string& user = "reader") const {
        return "AUTHINFO USER " + user + "#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n";
    }
    // The records of the sessions ended so far, once there are `n`.
    std::vector<TIdSessionRecord> Records(std::size_t n) {
        testing_support::WaitUntil([&] {
            std::lock_guard<std::mutex> hold(lock);
            return records.size() >= n;
        });
        std::lock_guard<std::mutex> hold(lock);
        return records;
    }
    // A newsreader on the TLS listener logs in as "reader": the server's
    // end once the proxy has passed the login on (not valid where a step
    // failed, which is reported).
    Peer LogInOverTls(TlsReader& reader) {
        if (!reader.Handshake()) {
            ADD_FAILURE() << "no handshake";
            return Peer{};
        }
        EXPECT_EQ(reader.RecvLine(), kGreeting);
        if (!reader.Send(Login())) {
            ADD_FAILURE() << "the login was not sent";
            return Peer{};
        }
        Peer server = upstream.Accept();
        if (!server.Valid() || !server.Send("200 news\r\n")) {
            ADD_FAILURE() << "no connection to the server";
            return Peer{};
        }
        EXPECT_TRUE(Expect(server, "AUTHINFO USER reader\r\n"));
        return server;
    }
    static bool IsGreeting(const std::string& line, bool standard) {
        return standard ? line.rfind("200 ", 0) == 0 : line == kGreeting;
    }

    testing_support::FakeResolver names;
    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
    std::string why;
    std::mutex lock;
    std::vector<TIdSessionRecord> records;
};

// The newsreader's password is carried to the server only under TLS; the
// upstream leg stays in clear here, and the record says which leg was TLS.
TEST_F(ClientTls, TlsListenerRunsTheDialogueAndTheRelayUnderTls) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const bool standard : {false, true}) {
        SCOPED_TRACE(standard ? "standard dialogue" : "short dialogue");
        records.clear();
        if (!Start(*f, Mode::kOff, standard)) GTEST_SKIP() << why;
        TlsReader reader(*f, Peer::Connect(TlsPort()));
        ASSERT_TRUE(reader.Handshake());
        EXPECT_EQ(reader.Session().ProtocolVersion().rfind("TLSv1.", 0), 0u);
        EXPECT_TRUE(IsGreeting(reader.RecvLine(), standard));
        ASSERT_TRUE(reader.Send("MODE READER\r\n" + Login()));
        EXPECT_EQ(reader.RecvLine(), "200 OK\r\n");
        Peer server = upstream.Accept();
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 news\r\n200 reader\r\n"));
        EXPECT_TRUE(Expect(server, "MODE READER\r\nAUTHINFO USER reader\r\n"));
        ASSERT_TRUE(server.Send("381 password please\r\n"));
        EXPECT_EQ(reader.RecvLine(), "381 password please\r\n");
        ASSERT_TRUE(reader.Send("AUTHINFO PASS secret\r\n"));
        EXPECT_TRUE(Expect(server, "AUTHINFO PASS secret\r\n"));
        server.Close();
        EXPECT_TRUE(reader.WaitClosed());
        reader.Raw().Close();
        const auto ended = Records(1);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].ClientTlsVersion, reader.Session().ProtocolVersion());
        EXPECT_FALSE(ended[0].ClientTlsCipher.empty());
        EXPECT_TRUE(ended[0].ServerTlsVersion.empty());
    }
}

// Most newsreaders close without a close_notify: that is their ordinary
// end, passed on to the server, not an error.
TEST_F(ClientTls, NewsreaderThatJustClosesEndsTheSessionNormally) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    if (!Start(*f, Mode::kOff, false)) GTEST_SKIP() << why;
    TlsReader reader(*f, Peer::Connect(TlsPort()));
    Peer server = LogInOverTls(reader);
    ASSERT_TRUE(server.Valid());
    reader.Raw().Close();
    EXPECT_TRUE(server.WaitClosed());
    EXPECT_FALSE(server.WasReset()) << "an orderly end, not a cut";
    server.Close();
    const auto ended = Records(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Ending, "closed by client");
}

// A newsreader closes as soon as it has the server's last reply, and the
// proxy's close_notify reaching its closed socket draws a reset: the
// session had ended (the server closed first), so that reset is no
// connection error to tell the operator.
TEST_F(ClientTls, ResetAfterTheServerClosedIsNoConnectionError) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    if (!testing_support::AbortResets()) GTEST_SKIP() << "this system closes an aborted socket in order";
    std::vector<std::string> errors;
    proxy.OnException = [&](TIdPeerThread*, const std::exception& e) {
        std::lock_guard<std::mutex> hold(lock);
        errors.push_back(e.what());
    };
    if (!Start(*f, Mode::kOff, false)) GTEST_SKIP() << why;
    TlsReader reader(*f, Peer::Connect(TlsPort()));
    Peer server = LogInOverTls(reader);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("205 bye\r\n"));
    server.Close();
    EXPECT_EQ(reader.RecvLine(), "205 bye\r\n");
    EXPECT_TRUE(reader.WaitClosed()) << "the proxy's close_notify";
    reader.Raw().Reset();
    const auto ended = Records(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Ending, "closed by server");
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Each way a handshake fails ends the connection with one recorded reason
// and nothing reaches a server; the plain listener is not disturbed.
TEST_F(ClientTls, FailedHandshakesEndWithTheirReason) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* name;
        int loginTimeoutMs;
        void (*act)(const testing_support::TlsFixture& f, Peer& raw, const std::string& login);
        const char* ending;  // after "error: TLS handshake failed: "; empty: any reason
    };
    const Case cases[] = {
        {"a login in clear on the TLS port", 180000,
         [](const testing_support::TlsFixture&, Peer& raw, const std::string& login) {
             ASSERT_TRUE(raw.Send(login));
         },
         ""},
        {"closed before its hello", 180000,
         [](const testing_support::TlsFixture&, Peer& raw, const std::string&) { raw.ShutdownSend(); },
         "the newsreader closed the connection during the handshake"},
        {"the reader rejects the certificate's name", 180000,
         [](const testing_support::TlsFixture& fx, Peer& raw, const std::string&) {
             TlsReader wrong(fx, std::move(raw), "other.test");
             EXPECT_FALSE(wrong.Handshake());
             raw = std::move(wrong.Raw());
         },
         ""},
        {"no hello within LoginTimeout", 300,
         [](const testing_support::TlsFixture&, Peer& raw, const std::string&) {
             EXPECT_TRUE(raw.WaitClosed());
         },
         "no handshake within LoginTimeout"},
        {"reset in the middle of its hello", 180000,
         [](const testing_support::TlsFixture&, Peer& raw, const std::string&) {
             // A record header and the start of a ClientHello, then the reset.
             ASSERT_TRUE(raw.Send(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11)));
             raw.Reset();
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        if (!Start(*f, Mode::kOff, true, c.loginTimeoutMs)) GTEST_SKIP() << why;
        Peer raw = Peer::Connect(TlsPort());
        ASSERT_TRUE(testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 1; }));
        c.act(*f, raw, Login());
        EXPECT_TRUE(raw.WaitClosed());
        const auto ended = Records(1);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].Ending.rfind("error: TLS handshake failed: ", 0), 0u) << ended[0].Ending;
        if (*c.ending) {
            EXPECT_EQ(ended[0].Ending, std::string("error: TLS handshake failed: ") + c.ending);
        }
        EXPECT_FALSE(ended[0].LoggedIn);
        // The plain listener still answers.
        Peer plain = Peer::Connect(PlainPort());
        EXPECT_EQ(plain.RecvLine().substr(0, 4), "200 ");
        plain.Close();
        EXPECT_EQ(Records(2).size(), 2u);
    }
    EXPECT_FALSE(upstream.Accept(100).Valid()) << "no handshake failure reached a server";
}

// A handshake under way holds its client's place: the per-client limit
// turns the next connection away, closed without a line in clear.
TEST_F(ClientTls, PerClientLimitCountsHandshakes) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    if (!Start(*f, Mode::kOff, true, 180000, 1)) GTEST_SKIP() << why;
    Peer first = Peer::Connect(TlsPort());  // says nothing: its handshake waits
    ASSERT_TRUE(testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 1; }));
    Peer second = Peer::Connect(TlsPort());
    EXPECT_EQ(second.RecvUntilClosed(), "") << "no reply in clear to a TLS client";
    const auto ended = Records(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Ending, "refused: MaxConnectionsPerClient reached");
    // The first one still gets its session.
    TlsReader reader(*f, std::move(first));
    ASSERT_TRUE(reader.Handshake());
    EXPECT_TRUE(IsGreeting(reader.RecvLine(), true));
}

// STARTTLS in both dialogues, as ClientStartTls says: listed and answered
// with offer and require, never with off; a login before TLS refused with
// require; the dialogue afresh under TLS (a MODE READER sent in clear is
// not replayed); a second STARTTLS refused.
TEST_F(ClientTls, StartTlsInBothDialogues) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const bool standard : {false, true}) {
        for (const Mode mode : {Mode::kOff, Mode::kOffer, Mode::kRequire}) {
            SCOPED_TRACE(std::string(standard ? "standard" : "short") + " dialogue, mode " +
                         std::to_string(static_cast<int>(mode)));
            if (!Start(*f, mode, standard)) GTEST_SKIP() << why;
            Peer plain = Peer::Connect(PlainPort());
            ASSERT_TRUE(IsGreeting(plain.RecvLine(), standard));
            if (standard) {
                ASSERT_TRUE(plain.Send("CAPABILITIES\r\n"));
                std::string caps;
                for (std::string line; (line = plain.RecvLine()) != ".\r\n" && !line.empty();) caps += line;
                EXPECT_EQ(caps.find("STARTTLS\r\n") != std::string::npos, mode != Mode::kOff) << caps;
                EXPECT_EQ(caps.find("AUTHINFO USER\r\n") != std::string::npos, mode != Mode::kRequire)
                    << caps;
            }
            ASSERT_TRUE(plain.Send("MODE READER\r\n"));
            EXPECT_EQ(plain.RecvLine(), "200 OK\r\n");
            if (mode == Mode::kRequire) {
                ASSERT_TRUE(plain.Send(Login("early")));
                EXPECT_EQ(plain.RecvLine(), "483 Encryption required\r\n");
            }
            ASSERT_TRUE(plain.Send("STARTTLS\r\n"));
            if (mode == Mode::kOff) {
                EXPECT_EQ(plain.RecvLine(), standard ? "580 Can not initiate TLS negotiation\r\n"
                                                     : "-ERR command must be either USER or QUIT\r\n");
                continue;
            }
            ASSERT_EQ(plain.RecvLine(), "382 Continue with TLS negotiation\r\n");
            TlsReader reader(*f, std::move(plain));
            ASSERT_TRUE(reader.Handshake());
            if (standard) {
                ASSERT_TRUE(reader.Send("CAPABILITIES\r\n"));
                const std::string caps = reader.RecvUntil("\r\n.\r\n");
                EXPECT_EQ(caps.find("STARTTLS"), std::string::npos) << caps;
                EXPECT_NE(caps.find("AUTHINFO USER\r\n"), std::string::npos) << caps;
                EXPECT_NE(caps.find("MODE-READER\r\n"), std::string::npos)
                    << "MODE READER forgotten: " << caps;
            }
            ASSERT_TRUE(reader.Send("STARTTLS\r\n"));
            EXPECT_EQ(reader.RecvLine(), "502 TLS is already active\r\n");
            ASSERT_TRUE(reader.Send(Login()));
            Peer server = upstream.Accept();
            ASSERT_TRUE(server.Valid());
            ASSERT_TRUE(server.Send("200 news\r\n"));
            // The first line the server gets is the login made under TLS.
            EXPECT_TRUE(Expect(server, "AUTHINFO USER reader\r\n"));
            ASSERT_TRUE(server.Send("281 welcome\r\n"));
            EXPECT_EQ(reader.RecvLine(), "281 welcome\r\n");
        }
    }
}

// On the TLS listener TLS is up from the first byte: CAPABILITIES never
// lists STARTTLS and a STARTTLS gets 502 whatever ClientStartTls says (580
// would tell the newsreader TLS could not start); the short dialogue with
// off knows no STARTTLS at all.
TEST_F(ClientTls, StartTlsOnTheTlsListenerIsAlreadyActive) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const bool standard : {false, true}) {
        for (const Mode mode : {Mode::kOff, Mode::kOffer, Mode::kRequire}) {
            SCOPED_TRACE(std::string(standard ? "standard" : "short") + " dialogue, mode " +
                         std::to_string(static_cast<int>(mode)));
            if (!Start(*f, mode, standard)) GTEST_SKIP() << why;
            TlsReader reader(*f, Peer::Connect(TlsPort()));
            ASSERT_TRUE(reader.Handshake());
            ASSERT_TRUE(IsGreeting(reader.RecvLine(), standard));
            if (standard) {
                ASSERT_TRUE(reader.Send("CAPABILITIES\r\n"));
                const std::string caps = reader.RecvUntil("\r\n.\r\n");
                EXPECT_EQ(caps.find("STARTTLS"), std::string::npos) << caps;
                EXPECT_NE(caps.find("AUTHINFO USER\r\n"), std::string::npos) << caps;
            }
            ASSERT_TRUE(reader.Send("STARTTLS\r\n"));
            EXPECT_EQ(reader.RecvLine(), !standard && mode == Mode::kOff
                                             ? "-ERR command must be either USER or QUIT\r\n"
                                             : "502 TLS is already active\r\n");
            // The session goes on under the TLS it has.
            ASSERT_TRUE(reader.Send(Login()));
            Peer server = upstream.Accept();
            ASSERT_TRUE(server.Valid());
            ASSERT_TRUE(server.Send("200 news\r\n"));
            EXPECT_TRUE(Expect(server, "AUTHINFO USER reader\r\n"));
        }
    }
}

// Lines sent in the same segment behind a STARTTLS came in clear, where
// anyone on the path could have put them: they are dropped, never run.
TEST_F(ClientTls, LinesBehindStartTlsNeverRun) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const bool standard : {false, true}) {
        SCOPED_TRACE(standard ? "standard dialogue" : "short dialogue");
        if (!Start(*f, Mode::kRequire, standard)) GTEST_SKIP() << why;
        Peer plain = Peer::Connect(PlainPort());
        ASSERT_TRUE(IsGreeting(plain.RecvLine(), standard));
        ASSERT_TRUE(plain.Send("STARTTLS\r\nMODE READER\r\n" + Login("injected")));
        ASSERT_EQ(plain.RecvLine(), "382 Continue with TLS negotiation\r\n");
        TlsReader reader(*f, std::move(plain));
        ASSERT_TRUE(reader.Handshake());
        ASSERT_TRUE(reader.Send(Login("reader")));
        Peer server = upstream.Accept();
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 news\r\n"));
        // Neither the injected MODE READER nor the injected login came.
        EXPECT_TRUE(Expect(server, "AUTHINFO USER reader\r\n"));
        ASSERT_TRUE(server.Send("281 ok\r\n"));
        EXPECT_EQ(reader.RecvLine(), "281 ok\r\n");
    }
}

}  // namespace
