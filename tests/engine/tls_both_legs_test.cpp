// A relay with TLS on both legs, the newsreader's and the news server's,
// over real loopback sockets with the fixture's certificate on both sides:
// large transfers arrive byte for byte each way, and each way a session
// can end in the middle of a transfer (either side's orderly end, a cut or
// a reset from either side, the server's deactivation) ends both legs and
// is recorded the same whether the two legs' sessions run on one thread or
// on two (TlsLegThread).
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/tls_fixture.h"
#include "support/tls_reader.h"
#include "support/wait.h"

using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::TlsReader;

namespace {

// Bytes of every value in an order of their own per seed.
std::string Payload(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

class TlsBothLegs : public ::testing::Test {
protected:
    // False (with the reason in `why`) when this build cannot load the
    // fixture's certificate.
    bool Start(const testing_support::TlsFixture& f, bool twoThreads) {
        proxy.SetActive(false);
        records.clear();  // those of the sessions the last run left
        credentials = testing_support::ProxyCredentials(f, why);
        if (!credentials) return false;
        proxy.Bindings.clear();
        proxy.Bindings.push_back({"127.0.0.1", 0, true});
        proxy.SetServerCredentials(credentials);
        proxy.TlsPorts = {upstream.Port()};
        proxy.Tls.caFile = f.Path("ca.pem");
        proxy.TlsLegThread = twoThreads;
        proxy.OnSessionEnd = [this](const TIdSessionRecord& r) {
            std::lock_guard<std::mutex> hold(lock);
            records.push_back(r);
        };
        proxy.SetActive(true);
        return true;
    }
    void TearDown() override { proxy.SetActive(false); }

    // A newsreader over TLS that has sent its login, and the server of the
    // test the proxy then reached, its TLS up and nothing said yet:
    // {reader, server}.
    std::pair<TlsReader, TlsReader> Reached(const testing_support::TlsFixture& f) {
        TlsReader reader(f, Peer::Connect(proxy.Bindings[0].BoundPort));
        EXPECT_TRUE(reader.Handshake());
        EXPECT_EQ(reader.RecvLine(), kGreeting);
        EXPECT_TRUE(
            reader.Send("AUTHINFO USER reader#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n"));
        tls::Failure failure = tls::Failure::kNone;
        std::string detail;
        TlsReader server(upstream.Accept(), tls::NewServerSession(credentials, failure, detail));
        EXPECT_TRUE(server.Handshake()) << detail;
        return {std::move(reader), std::move(server)};
    }
    // A newsreader logged in through the proxy to the server of the test,
    // both over TLS, the relay running: {reader, server}.
    std::pair<TlsReader, TlsReader> LoggedIn(const testing_support::TlsFixture& f) {
        auto session = Reached(f);
        TlsReader& reader = session.first;
        TlsReader& server = session.second;
        EXPECT_TRUE(server.Send("200 news\r\n"));
        EXPECT_EQ(server.RecvLine(), "AUTHINFO USER reader\r\n");
        EXPECT_TRUE(server.Send("381 password please\r\n"));
        EXPECT_EQ(reader.RecvLine(), "381 password please\r\n");
        return session;
    }
    // The record of the one session, once it has ended.
    TIdSessionRecord Ended() {
        EXPECT_TRUE(testing_support::WaitUntil([&] {
            std::lock_guard<std::mutex> hold(lock);
            return !records.empty();
        }));
        std::lock_guard<std::mutex> hold(lock);
        TIdSessionRecord r = records.empty() ? TIdSessionRecord{} : records.front();
        records.clear();
        return r;
    }

    testing_support::FakeResolver names;
    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
    std::shared_ptr<tls::ServerCredentials> credentials;
    std::string why;
    std::mutex lock;
    std::vector<TIdSessionRecord> records;
};

// Several MiB each way, one way after the other, then both ends orderly:
// every byte arrives unchanged and in order, and each side sees the other's
// close_notify rather than a cut.
TEST_F(TlsBothLegs, LargeTransfersArriveByteForByte) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const bool twoThreads : {false, true}) {
        SCOPED_TRACE(twoThreads ? "two threads" : "one thread");
        if (!Start(*f, twoThreads)) GTEST_SKIP() << why;
        auto session = LoggedIn(*f);
        TlsReader& reader = session.first;
        TlsReader& server = session.second;
        const std::string down = Payload((3u << 20) + 12345, 1);
        const std::string up = Payload((2u << 20) + 777, 2);
        bool sent = false;
        std::thread sending([&] { sent = server.Send(down); });
        EXPECT_TRUE(reader.RecvBytes(down.size()) == down) << "server to newsreader";
        sending.join();
        EXPECT_TRUE(sent);
        sending = std::thread([&] { sent = reader.Send(up); });
        EXPECT_TRUE(server.RecvBytes(up.size()) == up) << "newsreader to server";
        sending.join();
        EXPECT_TRUE(sent);
        EXPECT_TRUE(server.Send("205 bye\r\n"));
        EXPECT_TRUE(server.CloseNotify());
        EXPECT_EQ(reader.RecvLine(), "205 bye\r\n");
        EXPECT_TRUE(reader.WaitClosed());
        EXPECT_TRUE(reader.CloseNotify());
        EXPECT_TRUE(server.WaitClosed());
        EXPECT_FALSE(server.Raw().WasReset());
        reader.Raw().Close();
        server.Raw().Close();
        const TIdSessionRecord r = Ended();
        EXPECT_EQ(r.Ending, "closed by server");
        EXPECT_GE(r.BytesToClient.Get(), down.size() + 9);
        EXPECT_GE(r.BytesFromClient.Get(), up.size());
        EXPECT_FALSE(r.ServerTlsVersion.empty());
        EXPECT_FALSE(r.ClientTlsVersion.empty());
    }
}

// What the server sent ahead of the login's reply, already received and
// held inside the upstream's TLS session when the relay starts, reaches
// the newsreader whole and in order.
TEST_F(TlsBothLegs, BytesHeldInTheSessionAtTheStartComeThrough) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    // Within one record (the session then holds the rest of it and the
    // socket brings nothing more), and over many.
    for (const std::size_t size : {std::size_t{8} << 10, std::size_t{100} << 10}) {
        const std::string ahead = "381 password please\r\n" + Payload(size, 4);
        for (const bool twoThreads : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (twoThreads ? " bytes, two threads" : " bytes, one thread"));
            if (!Start(*f, twoThreads)) GTEST_SKIP() << why;
            auto session = Reached(*f);
            if (HasFailure()) return;
            TlsReader& reader = session.first;
            TlsReader& server = session.second;
            // One write: the greeting, the reply and more, in the same records.
            bool sent = false;
            std::thread sending([&] { sent = server.Send("200 news\r\n" + ahead); });
            EXPECT_TRUE(reader.RecvBytes(ahead.size()) == ahead);
            sending.join();
            EXPECT_TRUE(sent);
            EXPECT_EQ(server.RecvLine(), "AUTHINFO USER reader\r\n");
            ASSERT_TRUE(reader.Send("AUTHINFO PASS secret\r\n"));
            EXPECT_EQ(server.RecvLine(), "AUTHINFO PASS secret\r\n");
            reader.Raw().Close();
            EXPECT_TRUE(server.Raw().WaitClosed());
            server.Raw().Close();
            EXPECT_EQ(Ended().Ending, "closed by client");
        }
    }
}

// Each end in the middle of a transfer the other side is making: the
// streaming side finds its connection ended, the session's record names
// the same end with one thread and with two, and deactivation leaves
// nothing running.
TEST_F(TlsBothLegs, EndsMidStreamEndBothLegsAsOnOneThread) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    enum class End { kReaderCloses, kReaderResets, kServerEnds, kServerCuts, kServerResets, kDeactivation };
    struct Case {
        const char* name;
        End end;
        bool serverStreams;  // else the newsreader streams
        const char* ending;  // what the record's ending holds; null: as on one thread
    };
    const Case cases[] = {
        {"the newsreader closes", End::kReaderCloses, true, nullptr},
        {"the newsreader resets", End::kReaderResets, true, nullptr},
        {"the server ends its sending", End::kServerEnds, false, "closed by server"},
        {"the server cuts its reply", End::kServerCuts, false, "without close_notify"},
        {"the server resets", End::kServerResets, false, nullptr},
        {"the proxy is deactivated", End::kDeactivation, true, "stopped"},
    };
    const std::string stream = Payload(6u << 20, 3);
    const std::size_t part = 512u << 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string endings[2];
        bool readerReset[2] = {false, false};
        for (const bool twoThreads : {false, true}) {
            SCOPED_TRACE(twoThreads ? "two threads" : "one thread");
            if (!Start(*f, twoThreads)) GTEST_SKIP() << why;
            auto session = LoggedIn(*f);
            TlsReader& reader = session.first;
            TlsReader& server = session.second;
            TlsReader& sender = c.serverStreams ? server : reader;
            TlsReader& receiver = c.serverStreams ? reader : server;
            if (c.end == End::kServerCuts) {
                // Part of a reply, then TCP's end without close_notify: the
                // part may arrive, the whole never.
                const std::size_t piece = part / 8;
                EXPECT_TRUE(server.Send(stream.substr(0, piece)));
                server.Raw().ShutdownSend();
                const std::string got = reader.RecvBytes(stream.size());
                EXPECT_LE(got.size(), piece);
                EXPECT_EQ(stream.compare(0, got.size(), got), 0);
            } else {
                std::thread sending([&] { sender.Send(stream); });
                EXPECT_TRUE(receiver.RecvBytes(part) == stream.substr(0, part));
                switch (c.end) {
                    case End::kReaderCloses: reader.Raw().Close(); break;
                    case End::kReaderResets: reader.Raw().Reset(); break;
                    case End::kServerEnds:
                        // The newsreader's direction goes on to its end.
                        EXPECT_TRUE(server.CloseNotify());
                        EXPECT_TRUE(server.RecvBytes(stream.size() - part) == stream.substr(part));
                        break;
                    case End::kServerResets: server.Raw().Reset(); break;
                    case End::kDeactivation: proxy.SetActive(false); break;
                    case End::kServerCuts: break;
                }
                sending.join();
            }
            if (c.end == End::kServerEnds) {
                EXPECT_TRUE(reader.WaitClosed()) << "the server's close_notify reaches the newsreader";
                reader.Raw().Close();
                EXPECT_TRUE(server.WaitClosed());
                EXPECT_FALSE(server.Raw().WasReset());
            } else if (c.serverStreams && c.end != End::kDeactivation) {
                EXPECT_TRUE(server.Raw().WaitClosed()) << "the server's leg ends too";
            } else if (!c.serverStreams) {
                reader.RecvBytes(stream.size());
                EXPECT_TRUE(reader.Raw().WaitClosed()) << "the newsreader's leg ends too";
                readerReset[twoThreads] = reader.WasReset();
            } else {
                EXPECT_TRUE(reader.Raw().WaitClosed());
                EXPECT_TRUE(server.Raw().WaitClosed());
            }
            endings[twoThreads] = Ended().Ending;
        }
        EXPECT_FALSE(endings[0].empty());
        if (c.ending) {
            EXPECT_NE(endings[0].find(c.ending), std::string::npos) << endings[0];
        }
        EXPECT_EQ(endings[1], endings[0]);
        if (testing_support::AbortResets()) {
            EXPECT_EQ(readerReset[1], readerReset[0]);
            // A cut reply reaches the newsreader as a reset, never as an end.
            if (c.end == End::kServerCuts) {
                EXPECT_TRUE(readerReset[0]);
            }
        }
    }
}

}  // namespace
