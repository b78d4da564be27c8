// TLS on a connection, against the fake TLS news server of the test fixture:
// each certificate failure with its reason, verification turned off, bytes
// both ways unchanged, and the handshake bounded by the connection's
// deadline. Built for every platform: the same cases hold for each backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "net/IdException.h"
#include "net/IdTCPConnection.h"
#include "net/sock.h"
#include "support/resolver.h"
#include "support/tls_fixture.h"

namespace {

// zlib's CRC-32, to check what the fake server says it received.
std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class TlsConnection : public ::testing::Test {
protected:
    // Connects to a scenario of the fake server, naming it as `host`.
    void Open(const testing_support::TlsFixture& f, const std::string& scenario,
              const std::string& host = "news.test") {
        client.Host = host;
        client.Port = f.Port(scenario);
        ASSERT_NE(client.Port, 0) << "no scenario " << scenario;
        client.Connect(30000);
        // Generous: only a stalled handshake is meant to reach it.
        client.SetDeadline(TIdTCPConnection::Clock::now() + std::chrono::seconds(30));
    }
    tls::ClientSettings Trusting(const testing_support::TlsFixture& f) {
        tls::ClientSettings s;
        s.caFile = f.Path("ca.pem");
        return s;
    }
    // Reads exactly `size` bytes (or fewer at the end).
    std::string ReadBytes(std::size_t size) {
        std::string out;
        while (out.size() < size && client.Connected()) out += client.ReadAvailable();
        return out;
    }

    testing_support::FakeResolver names{{{"news.test", 0x7F000001u}}};
    TIdTCPClient client;
};

TEST_F(TlsConnection, EachFailureNamesItsReasonAndClosesTheSocket) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* scenario;
        const char* host;
        const char* caFile;  // in the fixture; "" for the system's trust alone
        tls::Failure reason;
        const char* message;  // how the message begins
    };
    const Case cases[] = {
        {"untrusted", "news.test", "ca.pem", tls::Failure::kUntrusted,
         "Certificate for news.test is not trusted"},
        {"implicit", "news.test", "", tls::Failure::kUntrusted, "Certificate for news.test is not trusted"},
        {"wrongname", "news.test", "ca.pem", tls::Failure::kNameMismatch,
         "Certificate is not for news.test (name mismatch)"},
        // An address literal is checked against the certificate's addresses.
        {"wrongname", "127.0.0.1", "ca.pem", tls::Failure::kNameMismatch,
         "Certificate is not for 127.0.0.1 (name mismatch)"},
        {"expired", "news.test", "ca.pem", tls::Failure::kExpired,
         "Certificate for news.test has expired or is not yet valid"},
        {"close-handshake", "news.test", "ca.pem", tls::Failure::kHandshake,
         "TLS handshake with news.test failed: the server closed the connection during the handshake"},
        // TLS 1.1 is below the minimum.
        {"tls11", "news.test", "ca.pem", tls::Failure::kHandshake, "TLS handshake with news.test failed"},
        {"implicit", "news.test", "no-such-file.pem", tls::Failure::kCaFile,
         "The TLS CA file cannot be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " as " + c.host + " trusting " + c.caFile);
        client.Disconnect();
        Open(*f, c.scenario, c.host);
        tls::ClientSettings settings;
        if (*c.caFile) settings.caFile = f->Path(c.caFile);
        try {
            client.StartTls(settings, c.host);
            ADD_FAILURE() << "the handshake succeeded";
        } catch (const EIdTlsError& e) {
            EXPECT_EQ(e.Kind(), "EIdTlsError");
            EXPECT_EQ(e.Reason(), c.reason);
            EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
            EXPECT_EQ(e.Message().find_first_of("\r\n"), std::string::npos) << e.Message();
        }
        EXPECT_FALSE(client.Connected());
        EXPECT_FALSE(client.IsTls());
    }
}

TEST_F(TlsConnection, VerifyOffAcceptsAnyCertificate) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const char* scenario : {"untrusted", "wrongname", "expired"}) {
        SCOPED_TRACE(scenario);
        client.Disconnect();
        Open(*f, scenario);
        tls::ClientSettings settings;
        settings.verify = false;
        client.StartTls(settings, "news.test");
        EXPECT_FALSE(client.CanSplice());
        EXPECT_EQ(client.ReadLine(), "200 Fake news server ready (posting ok)");
    }
}

// Articles with 8-bit bytes, dot-stuffed lines and a body over 64 KiB come
// through unchanged, by line reads and chunk reads, over implicit TLS and
// after STARTTLS; an upload of the same arrives unchanged too.
TEST_F(TlsConnection, BytesPassUnchangedBothWays) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const char* scenario : {"implicit", "starttls"}) {
        SCOPED_TRACE(scenario);
        client.Disconnect();
        Open(*f, scenario, "127.0.0.1");
        const bool implicit = std::string(scenario) == "implicit";
        if (implicit) client.StartTls(Trusting(*f), "127.0.0.1");
        EXPECT_EQ(client.ReadLine(), "200 Fake news server ready (posting ok)");
        if (!implicit) {
            client.WriteLine("STARTTLS");
            ASSERT_EQ(client.ReadLine(), "382 Continue with TLS negotiation");
            client.StartTls(Trusting(*f), "127.0.0.1");
        }
        ASSERT_TRUE(client.IsTls());
        std::string all;
        for (int n = 1; n <= 3; ++n) all += f->Article(n);
        ASSERT_GT(f->Article(3).size(), 65536u);
        client.Write("ARTICLE 1\r\nARTICLE 2\r\nARTICLE 3\r\n");
        EXPECT_EQ(client.ReadLine() + "\r\n", f->Article(1).substr(0, f->Article(1).find('\n') + 1));
        EXPECT_EQ(ReadBytes(all.size() - f->Article(1).find('\n') - 1),
                  all.substr(f->Article(1).find('\n') + 1));

        // The body as lines, its dots stuffed on the way.
        std::string body;
        for (int i = 0; body.size() < 100000; ++i) {
            body += ".line ";
            body += std::to_string(i);
            body += ' ';
            for (int b = 128; b < 256; ++b) body += static_cast<char>(b);
            body += "\r\n";
        }
        std::string wire;
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t lf = body.find('\n', at);
            wire += '.';
            wire.append(body, at, lf + 1 - at);
            at = lf + 1;
        }
        client.WriteLine("POST");
        ASSERT_EQ(client.ReadLine(), "340 Send article");
        client.Write(wire + ".\r\n");
        char expected[64];
        std::snprintf(expected, sizeof expected, "240 %zu %08x", body.size(),
                      static_cast<unsigned>(Crc32(body)));
        EXPECT_EQ(client.ReadLine(), expected);

        // The server's close_notify after its last reply is an orderly end.
        client.WriteLine("QUIT");
        EXPECT_EQ(client.ReadLine(), "205 Bye");
        EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
    }
}

// The relay's step reads a TLS connection as a copy loop does: it receives
// while the connection says input may be held above the socket, and waits
// for the socket only once a receive found nothing. Read that way, an
// article of many records arrives whole, in pieces smaller than a record
// and in pieces of many records alike: after every receive that brought
// bytes the connection still says more may be held (the rest of the record,
// or whole records received with it), so no byte is ever left inside the
// session behind a wait for a socket that has nothing more to say. A
// receive that gathers several records stops before the server's
// close_notify that came with them: the end is the next receive's.
TEST_F(TlsConnection, ReceivesUntilTheSessionHasNothingBeforeAnyWait) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    for (const std::size_t pieceSize : {std::size_t{700}, std::size_t{256} * 1024}) {
        SCOPED_TRACE(pieceSize);
        client.Disconnect();
        Open(*f, "implicit", "127.0.0.1");
        client.StartTls(Trusting(*f), "127.0.0.1");
        EXPECT_EQ(client.ReadLine(), "200 Fake news server ready (posting ok)");
        const std::string article = f->Article(3);
        const std::string bye = "205 Bye\r\n";
        client.Write("ARTICLE 3\r\nQUIT\r\n");
        std::string got;
        std::string piece(pieceSize, '\0');
        long n = -1;
        while (n != 0) {
            if (!client.InputPending()) {
                // Only the socket can bring more: wait for it, boundedly, so a
                // byte held back shows as a failure rather than a hang.
                sock::WaitItem item{&client.Socket(), sock::kRead, 0};
                ASSERT_GT(sock::Wait(&item, 1, nullptr, 30000), 0)
                    << "waited in vain with " << got.size() << " of " << article.size() << " bytes";
            }
            n = client.ReceiveSome(piece.data(), piece.size());
            if (n < 0) {
                EXPECT_FALSE(client.InputPending())
                    << "a receive found nothing, yet input is said to be held";
                continue;
            }
            got.append(piece, 0, static_cast<std::size_t>(n));
            if (n > 0) {
                EXPECT_TRUE(client.InputPending())
                    << "after a receive that brought bytes, the next must be tried";
            }
        }
        EXPECT_EQ(got, article + bye);
    }
}

// A server that ends TCP without its close_notify cut the stream: the read
// fails with the reason, and what came before it is a part only. Once our
// own close_notify has gone, a server that just closes ends it in order.
TEST_F(TlsConnection, AnEndWithoutCloseNotifyIsACutUnlessWeClosedFirst) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    struct Case {
        const char* scenario;
        const char* command;
        bool weCloseFirst;
        bool cut;
    };
    const Case cases[] = {
        {"cut", "ARTICLE 3", false, true},
        {"implicit", "QUIT", false, false},  // 205, then the server's close_notify
        {"implicit", "ARTICLE 1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + ": " + c.command);
        client.Disconnect();
        Open(*f, c.scenario);
        client.StartTls(Trusting(*f), "news.test");
        EXPECT_EQ(client.ReadLine(), "200 Fake news server ready (posting ok)");
        client.WriteLine(c.command);
        if (c.weCloseFirst) client.ShutdownSending();
        std::string got;
        try {
            while (client.Connected()) got += client.ReadAvailable();
            EXPECT_FALSE(c.cut) << "the cut ended in order";
        } catch (const EIdTlsError& e) {
            EXPECT_TRUE(c.cut) << e.Message();
            EXPECT_EQ(e.Reason(), tls::Failure::kTruncated);
            EXPECT_EQ(e.Message(),
                      "TLS session with news.test cut short: the server closed TLS without close_notify");
        }
        EXPECT_FALSE(client.Connected());
        if (c.cut) {
            const std::string article = f->Article(3);
            EXPECT_LT(got.size(), article.size());
            EXPECT_EQ(article.compare(0, got.size(), got), 0);
        }
    }
}

TEST_F(TlsConnection, TheDeadlineEndsAStalledHandshake) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Open(*f, "stall-handshake");
    client.SetDeadline(TIdTCPConnection::Clock::now() + std::chrono::milliseconds(200));
    EXPECT_THROW(client.StartTls(Trusting(*f), "news.test"), EIdReadTimeout);
}

// What a server sends in clear after its 382 is never taken as part of the
// session.
TEST_F(TlsConnection, BytesInClearBeforeTheHandshakeFailIt) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Open(*f, "clear-after-382");
    EXPECT_EQ(client.ReadLine(), "200 Fake news server ready (posting ok)");
    client.WriteLine("STARTTLS");
    ASSERT_EQ(client.ReadLine(), "382 Continue with TLS negotiation");
    try {
        client.StartTls(Trusting(*f), "news.test");
        FAIL() << "the handshake succeeded";
    } catch (const EIdTlsError& e) {
        EXPECT_EQ(e.Reason(), tls::Failure::kHandshake);
        EXPECT_EQ(e.Message().rfind("TLS handshake with news.test failed", 0), 0u) << e.Message();
    }
    EXPECT_FALSE(client.Connected());
}

}  // namespace
