// A downloader's pace through the proxy: article after article on one
// connection, each reply read whole before the next command, against a
// news server that leaves Nagle's rule on and writes each reply in pieces
// (its status line, the body in 16 KiB writes, the closing line on its
// own). Such a server holds the small end of a reply until the piece
// before it has been acknowledged; a proxy that lets the system delay
// that acknowledgement makes every reply wait about 40 ms. Through the
// proxy, over TLS and in clear, the replies must keep the pace of the same
// replies read directly from the server's twin that sends without delay.
//
// The times are compared with the direct ones taken in the same test,
// request by request in turn, with generous margins: a busy machine slows
// both alike, and only a stall of tens of milliseconds on many replies
// fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/tls_fixture.h"
#include "support/wait.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using testing_support::Peer;

namespace {

bool UnderWine() {
#if defined(_WIN32)
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Reads one BODY reply through its closing line as a downloader does:
// at most 16 KiB per receive, each piece looked at (a checksum, as a
// decoder would) before the next receive, so that the reader is slower
// than the relay. Empty when the connection ends or the time runs out.
std::string ReadReply(Peer& p, std::uint32_t& sum) {
    std::string reply;
    char piece[16384];
    const auto deadline = testing_support::DeadlineIn(testing_support::kSettleMs);
    while (reply.size() < 5 || reply.compare(reply.size() - 5, 5, "\r\n.\r\n") != 0) {
        sock::WaitItem item{&p.Handle(), sock::kRead, 0};
        if (sock::Wait(&item, 1, nullptr, testing_support::MsLeft(deadline)) <= 0) return std::string();
        int err = 0;
        const long n = sock::Receive(p.Handle(), piece, sizeof piece, err);
        if (n == 0 || (n < 0 && err != sock::kEWOULDBLOCK)) return std::string();
        for (long i = 0; i < n; ++i) sum = (sum << 5 | sum >> 27) ^ static_cast<unsigned char>(piece[i]);
        if (n > 0) reply.append(piece, static_cast<std::size_t>(n));
    }
    return reply;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class RelayPace : public ::testing::Test {
protected:
    void Start(const testing_support::TlsFixture& f) {
        proxy.DefaultPort = 0;
        proxy.TlsPorts = {f.Port("nagle")};
        proxy.UpstreamStartTls = TIdMappedNNTP::TStartTls::kOff;
        proxy.Tls.caFile = f.Path("ca.pem");
        proxy.SetActive(true);
    }
    void TearDown() override { proxy.SetActive(false); }

    testing_support::FakeResolver names{{{"news.test", 0x7F000001u}}};
    TIdServerInstance<TIdMappedNNTP> proxy;
};

TEST_F(RelayPace, RepliesThroughTheProxyKeepTheDirectPace) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    // Under Wine the program's sockets are the host's, and Wine passes no
    // acknowledgement setting on to them: the host's delayed
    // acknowledgements stay whatever the program asks.
    if (UnderWine()) GTEST_SKIP() << "Wine does not pass a socket's acknowledgement frequency on";
    Start(*f);
    struct Case {
        const char* scenario;  // the server through the proxy
        int article;
        int replies;
    };
    const Case cases[] = {
        {"nagle", 4, 40},        // small parts over TLS: the end always comes on its own
        {"nagle", 5, 24},        // large parts over TLS, read slower than the relay reads
        {"nagle-plain", 4, 40},  // the same in clear
        {"nagle-plain", 5, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " article " + std::to_string(c.article));
        Peer direct = Peer::Connect(f->Port("nostarttls"));
        ASSERT_EQ(direct.RecvLine().substr(0, 4), "200 ");
        Peer via = Peer::Connect(proxy.Bindings[0].BoundPort);
        ASSERT_EQ(via.RecvLine(), testing_support::kGreeting);
        ASSERT_TRUE(
            via.Send("AUTHINFO USER reader#news.test:" + std::to_string(f->Port(c.scenario)) + "\r\n"));
        ASSERT_EQ(via.RecvLine(), "381 Password required\r\n");
        ASSERT_TRUE(via.Send("AUTHINFO PASS secret\r\n"));
        ASSERT_EQ(via.RecvLine(), "281 Authentication accepted\r\n");

        const std::string command = "BODY " + std::to_string(c.article) + "\r\n";
        std::vector<double> directMs, viaMs;
        std::uint32_t directSum = 0, viaSum = 0;
        auto fetch = [&](Peer& p, std::vector<double>& times, std::uint32_t& sum) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!p.Send(command)) return std::string();
            std::string reply = ReadReply(p, sum);
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            return reply;
        };
        // One of each first: the connections and the server's buffers warm up.
        const std::string expected = fetch(direct, directMs, directSum);
        ASSERT_GT(expected.size(), 4000u);
        ASSERT_EQ(fetch(via, viaMs, viaSum), expected);
        directMs.clear();
        viaMs.clear();
        // In turn, so that whatever else the machine does falls on both.
        for (int i = 0; i < c.replies; ++i) {
            ASSERT_EQ(fetch(direct, directMs, directSum).size(), expected.size());
            ASSERT_EQ(fetch(via, viaMs, viaSum).size(), expected.size());
        }
        EXPECT_EQ(viaSum, directSum);  // the same bytes, every time

        // A stall adds tens of milliseconds to a reply whatever its size;
        // the relay's own work at most a few times the direct time.
        const double directMedian = Median(directMs);
        const double slowMs = 3 * directMedian + 30;
        const auto slow = std::count_if(viaMs.begin(), viaMs.end(), [&](double t) { return t > slowMs; });
        EXPECT_LE(slow, c.replies / 8) << "replies over " << slowMs << " ms; direct median " << directMedian
                                       << " ms, through the proxy " << Median(viaMs) << " ms";
        EXPECT_LE(Median(viaMs), 3 * directMedian + 20) << "direct median " << directMedian << " ms";
    }
}

}  // namespace
