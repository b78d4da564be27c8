// The TLS seam (net/tls.h) on its own, over a loopback socket to the fake
// TLS news server of tests/support/tls: the handshake, bytes both ways,
// bounded input, the closing alerts, and each failure reason. The same file
// runs against every platform's backend; the server and its certificates
// come from the folder TARNWICK_TLS_FIXTURE names (tests skip without it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "net/sock.h"
#include "net/tls.h"
#include "support/loopback.h"
#include "support/tls_fixture.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::TlsFixture;

namespace {

// The largest record the wire may carry: header, 2^14 bytes, expansion.
constexpr std::size_t kMaxRecord = 5 + 16384 + 2048;

// zlib's CRC-32, to check what the fake server says it received.
std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A TLS session over a loopback socket to one of the fake server's
// scenarios. Ciphertext the session does not take yet waits in `backlog`.
class Link {
public:
    Link(const TlsFixture& f, const std::string& scenario, const tls::ClientSettings& settings,
         const std::string& host, bool hostIsAddress = false) {
        if (f.Port(scenario) == 0) return;
        peer = Peer::Connect(f.Port(scenario));
        session = tls::NewClientSession(settings, host, hostIsAddress, failure, detail);
    }

    bool Ready() const { return peer.Valid() && session != nullptr; }

    // Every byte of ciphertext the session has for the server goes out.
    bool Flush() {
        char buffer[4096];
        while (session->PendingCiphertext() > 0) {
            const std::size_t n = session->TakeCiphertext(buffer, sizeof buffer);
            if (n == 0 || !peer.Send(std::string_view(buffer, n))) return false;
        }
        return true;
    }

    // Waits for ciphertext from the server into the backlog: false at the
    // server's close or when nothing comes in time.
    bool Receive() {
        sock::WaitItem item{&peer.Handle(), sock::kRead, 0};
        if (sock::Wait(&item, 1, nullptr, testing_support::kSettleMs) != 1) return false;
        char buffer[16384];
        int err = 0;
        const long n = sock::Receive(peer.Handle(), buffer, sizeof buffer, err);
        if (n <= 0) {
            serverClosed = true;
            return false;
        }
        backlog.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Offers the backlog to the session, receiving first when it is empty.
    // False when nothing new reached the session.
    bool Feed() {
        if (backlog.empty() && !Receive()) return false;
        const std::size_t taken = session->PutCiphertext(backlog.data(), backlog.size());
        backlog.erase(0, taken);
        return taken > 0;
    }

    tls::Step Handshake() {
        for (;;) {
            const tls::Step step = session->Handshake();
            if (!Flush() || step != tls::Step::kNeedInput || !Feed()) return step;
        }
    }

    // Plain bytes until `text` has arrived whole, the server closed (TLS
    // or TCP) or the session failed.
    std::string ReadUntil(const std::string& ending) {
        std::string plain;
        char buffer[4096];
        while (plain.size() < ending.size() ||
               plain.compare(plain.size() - ending.size(), ending.size(), ending) != 0) {
            const long n = session->ReadPlain(buffer, sizeof buffer);
            if (n > 0) {
                plain.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                closeNotify = !session->Failed();
                break;
            } else if (!Flush() || !Feed()) {
                break;
            }
        }
        return plain;
    }

    bool Write(const std::string& text) {
        session->WritePlain(text.data(), text.size());
        return Flush();
    }

    Peer peer;
    std::unique_ptr<tls::ClientSession> session;
    tls::Failure failure = tls::Failure::kNone;
    std::string detail;
    std::string backlog;
    bool serverClosed = false;
    bool closeNotify = false;
};

tls::ClientSettings Trusting(const TlsFixture& f) {
    tls::ClientSettings settings;
    settings.caFile = f.Path("ca.pem");
    return settings;
}

const char* Name(tls::Failure f) {
    switch (f) {
        case tls::Failure::kNone: return "none";
        case tls::Failure::kUntrusted: return "untrusted";
        case tls::Failure::kNameMismatch: return "name mismatch";
        case tls::Failure::kExpired: return "expired";
        case tls::Failure::kCaFile: return "CA file";
        case tls::Failure::kHandshake: return "handshake";
        case tls::Failure::kTruncated: return "truncated";
    }
    return "?";
}

constexpr char kGreeting[] = "200 Fake news server ready (posting ok)\r\n";

TEST(TlsSession, ArticlesArriveByteForByteAndBothSidesCloseWithAlerts) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Link link(*f, "implicit", Trusting(*f), "news.test");
    ASSERT_TRUE(link.Ready()) << link.detail;
    ASSERT_EQ(link.Handshake(), tls::Step::kDone)
        << Name(link.session->LastFailure()) << ": " << link.session->Detail();
    EXPECT_FALSE(link.session->Failed());
    EXPECT_EQ(link.ReadUntil("\r\n"), kGreeting);

    // 8-bit, dot-stuffed and one over 64 KiB, so many records.
    for (int number : {1, 2, 3}) {
        SCOPED_TRACE(number);
        const std::string expected = f->Article(number);
        ASSERT_FALSE(expected.empty());
        ASSERT_TRUE(link.Write("ARTICLE " + std::to_string(number) + "\r\n"));
        EXPECT_EQ(link.ReadUntil("\r\n.\r\n"), expected);
    }

    // The server answers QUIT, then sends its close_notify: the session
    // reports the end, not a failure.
    ASSERT_TRUE(link.Write("QUIT\r\n"));
    EXPECT_EQ(link.ReadUntil("\r\n"), "205 Bye\r\n");
    char byte;
    EXPECT_EQ(link.ReadUntil("never"), "");
    EXPECT_TRUE(link.closeNotify);
    EXPECT_EQ(link.session->ReadPlain(&byte, 1), 0);
    EXPECT_FALSE(link.session->Failed());

    // Ours: a short alert record, and nothing more after it.
    link.session->Close();
    const std::size_t alert = link.session->PendingCiphertext();
    EXPECT_GT(alert, 5u);
    EXPECT_LT(alert, 128u);
    link.session->WritePlain("late\r\n", 6);
    EXPECT_EQ(link.session->PendingCiphertext(), alert);
    EXPECT_TRUE(link.Flush());
}

TEST(TlsSession, UploadCrossesManyRecords) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Link link(*f, "implicit", Trusting(*f), "news.test");
    ASSERT_TRUE(link.Ready()) << link.detail;
    ASSERT_EQ(link.Handshake(), tls::Step::kDone) << link.session->Detail();
    EXPECT_EQ(link.ReadUntil("\r\n"), kGreeting);
    ASSERT_TRUE(link.Write("POST\r\n"));
    EXPECT_EQ(link.ReadUntil("\r\n"), "340 Send article\r\n");

    // About 100 KiB in one write: the session splits it into records.
    std::string body;
    std::string unstuffed;
    for (int i = 0; body.size() < 100000; ++i) {
        const std::string line =
            (i % 7 == 0 ? "..dot " : "line ") + std::to_string(i) + std::string(60, 'x') + "\r\n";
        body += line;
        unstuffed += line.substr(line[0] == '.' ? 1 : 0);
    }
    ASSERT_TRUE(link.Write(body + ".\r\n"));
    char expected[64];
    std::snprintf(expected, sizeof expected, "240 %zu %08x\r\n", unstuffed.size(),
                  static_cast<unsigned>(Crc32(unstuffed)));
    EXPECT_EQ(link.ReadUntil("\r\n"), expected);
}

// The session holds at most about one record of ciphertext; a whole record
// held counts as plain bytes pending before anything is read.
TEST(TlsSession, InputIsBoundedToOneRecord) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Link link(*f, "implicit", Trusting(*f), "news.test");
    ASSERT_TRUE(link.Ready()) << link.detail;
    ASSERT_EQ(link.Handshake(), tls::Step::kDone) << link.session->Detail();
    EXPECT_EQ(link.ReadUntil("\r\n"), kGreeting);
    ASSERT_TRUE(link.Write("ARTICLE 3\r\n"));
    while (link.backlog.size() < 3 * kMaxRecord && link.Receive()) {
    }
    ASSERT_GE(link.backlog.size(), 3 * kMaxRecord);

    const std::size_t first = link.session->PutCiphertext(link.backlog.data(), link.backlog.size());
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, kMaxRecord);
    link.backlog.erase(0, first);
    EXPECT_EQ(link.session->PutCiphertext(link.backlog.data(), link.backlog.size()), 0u);
    EXPECT_TRUE(link.session->PlainPending());

    // Reading makes room again, and the article still arrives whole.
    EXPECT_EQ(link.ReadUntil("\r\n.\r\n"), f->Article(3));
}

// A record changed on the way fails to decrypt: the session ends with no
// bytes of it.
TEST(TlsSession, TamperedRecordEndsTheSession) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Link link(*f, "implicit", Trusting(*f), "news.test");
    ASSERT_TRUE(link.Ready()) << link.detail;
    ASSERT_EQ(link.Handshake(), tls::Step::kDone) << link.session->Detail();
    EXPECT_EQ(link.ReadUntil("\r\n"), kGreeting);
    ASSERT_TRUE(link.Write("ARTICLE 1\r\n"));
    while (link.backlog.size() < 64 && link.Receive()) {
    }
    ASSERT_GE(link.backlog.size(), 64u);
    link.backlog[40] = static_cast<char>(link.backlog[40] ^ 0x20);
    EXPECT_EQ(link.ReadUntil("\r\n.\r\n"), "");
    EXPECT_TRUE(link.session->Failed());
    EXPECT_EQ(link.session->LastFailure(), tls::Failure::kHandshake);
    EXPECT_FALSE(link.session->Detail().empty());
    char byte;
    EXPECT_EQ(link.session->ReadPlain(&byte, 1), 0);
}

struct HandshakeCase {
    const char* what;
    const char* scenario;
    const char* host;
    bool hostIsAddress;
    const char* caFile;  // nullptr: none
    bool verify;
    tls::Failure expected;  // kNone: the handshake completes
    const char* words;      // in the detail: the same on every platform
};

// Which server certificates are accepted, for which host, with which
// trust: every failure reason, and verification off accepting them all.
TEST(TlsSession, HandshakeOutcomes) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    using F = tls::Failure;
    const HandshakeCase cases[] = {
        {"name", "implicit", "news.test", false, "ca.pem", true, F::kNone, ""},
        {"name in other letter case", "implicit", "NEWS.Test", false, "ca.pem", true, F::kNone, ""},
        {"second name", "implicit", "localhost", false, "ca.pem", true, F::kNone, ""},
        {"IPv4 address entry", "implicit", "127.0.0.1", true, "ca.pem", true, F::kNone, ""},
        {"IPv6 address entry", "implicit", "::1", true, "ca.pem", true, F::kNone, ""},
        {"name not in the certificate", "implicit", "other.test", false, "ca.pem", true, F::kNameMismatch,
         "mismatch"},
        {"address not in the certificate", "implicit", "127.0.0.2", true, "ca.pem", true, F::kNameMismatch,
         "mismatch"},
        {"CA not trusted", "implicit", "news.test", false, nullptr, true, F::kUntrusted, "issuer"},
        {"CA file of another CA", "implicit", "news.test", false, "rogue-ca.pem", true, F::kUntrusted,
         "issuer"},
        {"issuer unknown", "untrusted", "news.test", false, "ca.pem", true, F::kUntrusted, "issuer"},
        {"issuer in the CA file", "untrusted", "news.test", false, "rogue-ca.pem", true, F::kNone, ""},
        {"wrong name", "wrongname", "news.test", false, "ca.pem", true, F::kNameMismatch, "mismatch"},
        {"wrong name, right one asked", "wrongname", "other.test", false, "ca.pem", true, F::kNone, ""},
        // Only the subjectAltName counts: a name in the subject's CN alone
        // names no server (Schannel, and Wine's, would take the CN).
        {"name only in the CN", "cn-only", "news.test", false, "ca.pem", true, F::kNameMismatch, "mismatch"},
        {"wildcard", "wildcard", "nntp.wild.test", false, "ca.pem", true, F::kNone, ""},
        {"wildcard in other letter case", "wildcard", "NNTP.Wild.test", false, "ca.pem", true, F::kNone, ""},
        {"wildcard covers one label only", "wildcard", "a.nntp.wild.test", false, "ca.pem", true,
         F::kNameMismatch, "mismatch"},
        {"wildcard is not its parent", "wildcard", "wild.test", false, "ca.pem", true, F::kNameMismatch,
         "mismatch"},
        {"expired", "expired", "news.test", false, "ca.pem", true, F::kExpired, "expired"},
        // With several faults the first in the order chain, name, period counts.
        {"expired and for another name", "expired", "other.test", false, "ca.pem", true, F::kNameMismatch,
         "mismatch"},
        {"issuer unknown and another name", "untrusted", "other.test", false, "ca.pem", true, F::kUntrusted,
         "issuer"},
        {"server below TLS 1.2", "tls11", "news.test", false, "ca.pem", true, F::kHandshake, ""},
        {"unverified: untrusted", "untrusted", "news.test", false, nullptr, false, F::kNone, ""},
        {"unverified: wrong name", "wrongname", "news.test", false, "ca.pem", false, F::kNone, ""},
        {"unverified: expired", "expired", "news.test", false, "ca.pem", false, F::kNone, ""},
        {"unverified: name only in the CN", "cn-only", "news.test", false, "ca.pem", false, F::kNone, ""},
        {"unverified: still TLS 1.2 or newer", "tls11", "news.test", false, "ca.pem", false, F::kHandshake,
         ""},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.what);
        tls::ClientSettings settings;
        settings.verify = c.verify;
        if (c.caFile) settings.caFile = f->Path(c.caFile);
        Link link(*f, c.scenario, settings, c.host, c.hostIsAddress);
        ASSERT_TRUE(link.Ready()) << link.detail;
        const tls::Step step = link.Handshake();
        EXPECT_EQ(Name(link.session->LastFailure()), std::string(Name(c.expected))) << link.session->Detail();
        if (c.expected == F::kNone) {
            EXPECT_EQ(step, tls::Step::kDone);
            EXPECT_EQ(link.ReadUntil("\r\n"), kGreeting);
        } else {
            EXPECT_EQ(step, tls::Step::kFailed);
            EXPECT_TRUE(link.session->Failed());
            EXPECT_FALSE(link.session->Detail().empty());
            EXPECT_NE(link.session->Detail().find(c.words), std::string::npos) << link.session->Detail();
            EXPECT_EQ(link.session->Handshake(), tls::Step::kFailed);  // stays failed
        }
    }
}

// A server that closes after the client's first message: the handshake
// never completes, and the session never reports success.
TEST(TlsSession, ServerClosingInTheHandshakeLeavesItUnfinished) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Link link(*f, "close-handshake", Trusting(*f), "news.test");
    ASSERT_TRUE(link.Ready()) << link.detail;
    EXPECT_NE(link.Handshake(), tls::Step::kDone);
    EXPECT_TRUE(link.serverClosed);
}

// The CA file is read when the session is made: one that cannot be read,
// or that holds no certificate, gives no session.
TEST(TlsSession, UnusableCaFileGivesNoSession) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    const std::string cases[] = {
        f->Path("no-such-file.pem"),
        f->Path("servers"),   // text, no PEM block
        f->Path("good.key"),  // PEM, but a key
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        tls::ClientSettings settings;
        settings.caFile = path;
        tls::Failure failure = tls::Failure::kNone;
        std::string detail;
        EXPECT_EQ(tls::NewClientSession(settings, "news.test", false, failure, detail), nullptr);
        EXPECT_EQ(Name(failure), std::string(Name(tls::Failure::kCaFile)));
        EXPECT_FALSE(detail.empty());
    }
}

}  // namespace
