// Load on the real server object over loopback: deactivation with a
// thousand live relays and connections still in the login dialogue, a run
// of sequential sessions, and a thousand concurrent sessions that keep
// coming and going. Afterwards the process must hold no more descriptors,
// threads or resident memory than before.
//
// The counts here show each property in a short run; scripts/soak.sh runs
// the same tests with soak-sized counts through TARNWICK_STRESS_SESSIONS
// (sequential sessions) and TARNWICK_STRESS_CHURN (replacements per worker).
// On a busy machine the sequential run may end early once it has run long
// enough to show its property (TARNWICK_STRESS_BUDGET_S; 0 turns that off).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

using testing_support::Clock;
using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::OpenDescriptors;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::SettlesAtOrBelow;
using testing_support::StatusField;
using testing_support::WaitUntil;

namespace {

using testing_support::kThreadSanitizer;

#if defined(TARNWICK_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A positive count from the environment (or 0 where allowed), else the default.
int CountFrom(const char* variable, int fallback, bool zeroAllowed = false) {
    if (const char* v = std::getenv(variable); v && *v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // Only a whole number in range counts: "1e5" or "lots" is no count.
        if (*end == '\0' && n <= INT_MAX && (n > 0 || (n == 0 && zeroAllowed))) return static_cast<int>(n);
    }
    return fallback;
}

// Sequential sessions: enough for ten memory samples of a thousand
// sessions each in optimised builds; fewer under the sanitizers, which
// slow sockets and threads down by a large factor.
int SequentialSessions() {
    return CountFrom("TARNWICK_STRESS_SESSIONS", kThreadSanitizer ? 1000 : kSanitized ? 2000 : 10000);
}

// Seconds after which the sequential run may stop early on a busy machine,
// once three twentieths of its sessions ran (memory samples enough to show
// growth); 0, as in soak runs, always runs every session.
int SequentialBudgetSeconds() { return CountFrom("TARNWICK_STRESS_BUDGET_S", 40, true); }

// Concurrent churn: replacements per worker after the first thousand.
int ChurnPerWorker() {
    return CountFrom("TARNWICK_STRESS_CHURN", kThreadSanitizer ? 250 : kSanitized ? 500 : 1000);
}

// ---- process figures --------------------------------------------------------

long Threads() { return testing_support::ThreadCount(); }
long RssKb() { return testing_support::ResidentKiB(); }

// Up to the hard limit: a thousand relays hold four descriptors each here.
rlim_t RaiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// ---- sessions ---------------------------------------------------------------

// One newsreader with its upstream end, logged in with an empty user part
// (the proxy answers 281 itself).
struct Relay {
    Peer reader;
    Peer server;
};

enum class Ending { ReaderCloses, UpstreamCloses, ReaderResets, UpstreamResets };
constexpr Ending kEndings[] = {Ending::ReaderCloses, Ending::UpstreamCloses, Ending::ReaderResets,
                               Ending::UpstreamResets};

class Sessions {
public:
    explicit Sessions(int proxyPort) : proxyPort_(proxyPort) {}
    void SetProxyPort(int proxyPort) { proxyPort_ = proxyPort; }
    int UpstreamPort() const { return upstream_.Port(); }
    PeerListener& Upstream() { return upstream_; }

    // "" on success, else what went wrong.
    std::string Open(Relay& r) {
        r.reader = Peer::Connect(proxyPort_);
        if (!r.reader.Valid()) return "connect failed";
        if (!Expect(r.reader, kGreeting)) return "no greeting";
        if (!r.reader.Send("AUTHINFO USER #127.0.0.1:" + std::to_string(upstream_.Port()) + "\r\n"))
            return "login not sent";
        r.server = upstream_.Accept(20000);
        if (!r.server.Valid()) return "no upstream connection";
        if (!r.server.Send("200 news ready\r\n")) return "upstream greeting not sent";
        if (!Expect(r.reader, "281 Accepted\r\n")) return "no 281";
        return "";
    }

    // One command and its reply through the relay, tagged so that a mix-up
    // between connections shows.
    static std::string Exchange(Relay& r, long tag) {
        const std::string command = "STAT " + std::to_string(tag) + "\r\n";
        const std::string reply = "223 " + std::to_string(tag) + " <" + std::to_string(tag) + "@t>\r\n";
        if (!r.reader.Send(command)) return "command not sent";
        if (!Expect(r.server, command)) return "command not relayed";
        if (!r.server.Send(reply)) return "reply not sent";
        if (!Expect(r.reader, reply)) return "reply not relayed";
        return "";
    }

    // Ends the relay from one side; the proxy must close the other.
    static std::string End(Relay& r, Ending how) {
        Peer* first = &r.reader;
        Peer* other = &r.server;
        if (how == Ending::UpstreamCloses || how == Ending::UpstreamResets) std::swap(first, other);
        if (how == Ending::ReaderResets || how == Ending::UpstreamResets)
            first->Reset();
        else
            first->Close();
        const bool closed = other->WaitClosed(20000);
        other->Close();
        return closed ? "" : "other side not closed";
    }

private:
    int proxyPort_;
    PeerListener upstream_;
};

// Failures seen by worker threads, asserted on the test's thread.
class Failures {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lk(lock_);
        if (list_.size() < 10) list_.push_back(what);
        ++count_;
    }
    int Count() {
        std::lock_guard<std::mutex> lk(lock_);
        return count_;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lk(lock_);
        std::string out;
        for (auto& s : list_) out += s + "\n";
        return out;
    }

private:
    std::mutex lock_;
    std::vector<std::string> list_;
    int count_ = 0;
};

class Stress : public ::testing::Test {
protected:
    static void SetUpTestSuite() { descriptorLimit = RaiseDescriptorLimit(); }

    void SetUp() override {
        proxy.DefaultPort = 0;
        // As the program runs it: every session stands in a session table.
        proxy.Sessions = table;
        proxy.SetActive(true);
        port = proxy.Bindings[0].BoundPort;
        baseFds = OpenDescriptors();
        baseThreads = Threads();
    }
    void TearDown() override {
        if (proxy.Active()) proxy.SetActive(false);
    }

    // The process's threads less the ones parked for the next client: a
    // parked thread is kept on purpose (at most MaxIdleThreads of them) and
    // leaves only after IdleThreadMs, so it is no thread left behind.
    long ThreadsNotParked() const { return Threads() - static_cast<long>(proxy.IdleThreadCount()); }

    // Every connection thread gone; descriptors and threads back to where
    // they were (the caller has closed its own peers and extra listeners),
    // but for the bounded set of parked threads.
    void ExpectBaseline(const char* when, int extraFds = 0) {
        SCOPED_TRACE(when);
        EXPECT_EQ(SettlesAtOrBelow([&] { return static_cast<long>(proxy.LiveThreadCount()); }, 0), 0);
        EXPECT_EQ(table->LiveCount(), 0u) << "sessions left in the table";
        const long fds =
            SettlesAtOrBelow([] { return static_cast<long>(OpenDescriptors()); }, baseFds + extraFds);
        const long threads = SettlesAtOrBelow([&] { return ThreadsNotParked(); }, baseThreads);
        EXPECT_LE(fds, baseFds + extraFds);
        EXPECT_LE(threads, baseThreads);
        EXPECT_LE(proxy.IdleThreadCount(), static_cast<std::size_t>(proxy.MaxIdleThreads));
        std::printf(
            "[ figures  ] %s: descriptors %d -> %ld, threads %ld -> %ld (and %zu parked), RSS %ld kB, "
            "peak %ld kB\n",
            when, baseFds + extraFds, fds, baseThreads, threads, proxy.IdleThreadCount(), RssKb(),
            StatusField("VmHWM"));
    }

    static inline rlim_t descriptorLimit = 0;
    std::shared_ptr<TIdSessionTable> table = std::make_shared<TIdSessionTable>();
    TIdServerInstance<TIdMappedNNTP> proxy;
    int port = 0;
    int baseFds = 0;
    long baseThreads = 0;
};

// ---- deactivation -----------------------------------------------------------

// A thousand relays, some of them stuck writing to a newsreader that does
// not read, and connections in every waiting state of the dialogue; then
// the server is stopped (and, in the second row, started again as a
// settings change does). Every connection is closed, every thread ends.
TEST_F(Stress, DeactivationClosesThousandRelaysAndOpenDialogues) {
    if (descriptorLimit < 6000) GTEST_SKIP() << "descriptor limit " << descriptorLimit << " is below 6000";
    struct Row {
        const char* name;
        bool restart;
    };
    for (const Row row : {Row{"stop", false}, Row{"settings restart", true}}) {
        SCOPED_TRACE(row.name);
        {
            Sessions sessions(port);
            std::vector<Relay> relays(1000);
            for (std::size_t i = 0; i < relays.size(); ++i) {
                std::string why = sessions.Open(relays[i]);
                ASSERT_EQ(why, "") << "relay " << i;
            }
            // Upstream streams into 20 newsreaders that read nothing, until
            // its socket stays full for 100 ms: their connection threads
            // block in a write.
            for (std::size_t i = 0; i < 20; ++i) {
                const std::string block(64 << 10, 'x');
                const sock::Handle& h = relays[i].server.Handle();
                for (;;) {
                    int err = 0;
                    if (sock::Send(h, block.data(), block.size(), err) > 0) continue;
                    sock::WaitItem item{&h, sock::kWrite, 0};
                    if (sock::Wait(&item, 1, nullptr, 100) <= 0) break;
                }
            }
            // The dialogue states: just greeted; after MODE READER; part of a
            // line; login sent to an upstream that never greets.
            std::vector<Peer> dialogues;
            std::vector<Peer> silentUpstreams;
            for (int kind = 0; kind < 4; ++kind) {
                for (int i = 0; i < 50; ++i) {
                    Peer p = Peer::Connect(port);
                    ASSERT_TRUE(Expect(p, kGreeting));
                    if (kind == 1) {
                        ASSERT_TRUE(p.Send("MODE READER\r\n"));
                        ASSERT_TRUE(Expect(p, "200 OK\r\n"));
                    } else if (kind == 2) {
                        ASSERT_TRUE(p.Send("AUTHINFO US"));
                    } else if (kind == 3) {
                        ASSERT_TRUE(p.Send(
                            "AUTHINFO USER u#127.0.0.1:" + std::to_string(sessions.UpstreamPort()) + "\r\n"));
                        silentUpstreams.push_back(sessions.Upstream().Accept(20000));
                        ASSERT_TRUE(silentUpstreams.back().Valid());
                    }
                    dialogues.push_back(std::move(p));
                }
            }
            const std::size_t live = relays.size() + dialogues.size();
            WaitUntil([&] { return proxy.LiveThreadCount() >= live; });
            ASSERT_EQ(proxy.LiveThreadCount(), live);
            std::printf("[ figures  ] %s: %zu live connections, %d descriptors, %ld threads\n", row.name,
                        live, OpenDescriptors(), Threads());

            const auto start = Clock::now();
            proxy.SetActive(false);
            const double took = Seconds(start);
            std::printf("[ figures  ] deactivation took %.3f s\n", took);
            EXPECT_FALSE(proxy.Active());
            EXPECT_EQ(proxy.LiveThreadCount(), 0u);
            // Ended because every thread woke, not because the wait ran out
            // (that would have raised).
            EXPECT_LT(took, proxy.TerminateWaitTime / 1000.0);

            // Both ends of every relay and every dialogue are closed.
            int open = 0;
            for (auto& r : relays) open += !r.reader.WaitClosed(10000) + !r.server.WaitClosed(10000);
            for (auto& p : dialogues) open += !p.WaitClosed(10000);
            for (auto& p : silentUpstreams) open += !p.WaitClosed(10000);
            EXPECT_EQ(open, 0);
            EXPECT_FALSE(Peer::Connect(port).Valid()) << "still listening";

            if (row.restart) {
                proxy.SetActive(true);
                port = proxy.Bindings[0].BoundPort;
                sessions.SetProxyPort(port);
                Relay r;
                ASSERT_EQ(sessions.Open(r), "");
                EXPECT_EQ(Sessions::Exchange(r, 7), "");
                EXPECT_EQ(Sessions::End(r, Ending::ReaderCloses), "");
            }
        }
        ExpectBaseline(row.name);
        if (!row.restart) {
            // The stopped server's listener is gone: its thread too.
            proxy.SetActive(true);
            port = proxy.Bindings[0].BoundPort;
        }
    }
}

// ---- sequential sessions ----------------------------------------------------

TEST_F(Stress, SequentialSessionsLeaveNothingBehind) {
    const int total = SequentialSessions();
    const int sampleEvery = std::max(1, total / 20);
    const int budget = SequentialBudgetSeconds();
    std::vector<long> rss;  // after each twentieth; the first one warms up
    {
        Sessions sessions(port);
        const int extraFds = OpenDescriptors() - baseFds;
        const auto start = Clock::now();
        int ran = 0;
        for (int i = 0; i < total; ++i, ++ran) {
            if (budget > 0 && rss.size() >= 3 && i % sampleEvery == 0 && Seconds(start) > budget) {
                std::printf("[ figures  ] stopped after %d of %d sessions: the time budget is spent\n", i,
                            total);
                break;
            }
            Relay r;
            std::string why = sessions.Open(r);
            if (why.empty()) why = Sessions::Exchange(r, i);
            if (why.empty()) why = Sessions::End(r, kEndings[i % 4]);
            ASSERT_EQ(why, "") << "session " << i;
            if ((i + 1) % sampleEvery == 0) {
                // Let the ended threads go before looking at the memory.
                SettlesAtOrBelow([&] { return static_cast<long>(proxy.LiveThreadCount()); }, 0);
                SettlesAtOrBelow([&] { return ThreadsNotParked(); }, baseThreads);
                rss.push_back(RssKb());
            }
        }
        const double took = Seconds(start);
        std::printf("[ figures  ] %d sequential sessions in %.1f s (%.0f per second)\n", ran, took,
                    ran / took);
        std::string samples;
        for (long kb : rss) samples.append(" ").append(std::to_string(kb));
        std::printf("[ figures  ] RSS kB after each twentieth:%s\n", samples.c_str());
        EXPECT_LE(SettlesAtOrBelow([] { return static_cast<long>(OpenDescriptors()); }, baseFds + extraFds),
                  baseFds + extraFds);
    }
    ExpectBaseline("sequential sessions");
    // The sanitizers keep freed memory in quarantine (and LeakSanitizer
    // checks for leaks there); elsewhere resident memory must stay flat
    // after the first twentieth: no growth with the number of sessions.
    if (!kSanitized && rss.size() >= 3) {
        const long warm = rss[0];
        const long most = *std::max_element(rss.begin() + 1, rss.end());
        EXPECT_LE(most - warm, 4096) << "resident memory grows with the sessions";
        EXPECT_LE(rss.back() - rss[1], 2048) << "resident memory grows with the sessions";
    }
}

// ---- concurrent churn -------------------------------------------------------

// Four workers keep 250 relays each open (1,000 at once) and replace them
// one after another: an exchange, an ending of one of the four kinds, a new
// session. Run twice: the second run must not need more memory than the first.
TEST_F(Stress, ThousandConcurrentChurningSessions) {
    if (descriptorLimit < 6000) GTEST_SKIP() << "descriptor limit " << descriptorLimit << " is below 6000";
    constexpr int kWorkers = 4;
    constexpr int kPerWorker = 250;
    const int churn = ChurnPerWorker();
    std::vector<long> rssAfterRun;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        Failures failures;
        std::latch ready(kWorkers);
        std::atomic<long> peakLive{0};
        std::atomic<bool> go{false};
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        workers.reserve(kWorkers);
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                Sessions sessions(port);
                std::vector<Relay> relays(kPerWorker);
                auto fail = [&](const std::string& step, long n, const std::string& why) {
                    std::string line = "worker " + std::to_string(w);
                    line.append(" ")
                        .append(step)
                        .append(" ")
                        .append(std::to_string(n))
                        .append(": ")
                        .append(why);
                    failures.Add(line);
                };
                bool ok = true;
                for (int i = 0; i < kPerWorker && ok; ++i) {
                    std::string why = sessions.Open(relays[i]);
                    if (!why.empty()) {
                        fail("open", i, why);
                        ok = false;
                    }
                }
                // Everybody holds 250 before the churn starts: 1,000 live.
                ready.count_down();
                go.wait(false);
                for (long n = 0; n < churn && ok; ++n) {
                    Relay& r = relays[static_cast<std::size_t>(n % kPerWorker)];
                    const long tag = w * 1000000L + n;
                    std::string why = Sessions::Exchange(r, tag);
                    if (why.empty()) why = Sessions::End(r, kEndings[(n / kPerWorker + n) % 4]);
                    if (why.empty()) why = sessions.Open(r);
                    if (!why.empty()) {
                        fail("churn", n, why);
                        ok = false;
                    }
                    if (n % 64 == 0) {
                        long live = static_cast<long>(proxy.LiveThreadCount());
                        long seen = peakLive.load();
                        while (live > seen && !peakLive.compare_exchange_weak(seen, live)) {
                        }
                    }
                }
                for (int i = 0; i < kPerWorker && ok; ++i) {
                    std::string why = Sessions::Exchange(relays[i], i);
                    if (why.empty()) why = Sessions::End(relays[i], kEndings[i % 4]);
                    if (!why.empty()) {
                        fail("last exchange", i, why);
                        ok = false;
                    }
                }
            });
        }
        ready.wait();
        const long liveAtStart = static_cast<long>(proxy.LiveThreadCount());
        EXPECT_EQ(table->LiveCount(), static_cast<std::size_t>(kWorkers * kPerWorker));
        go = true;
        go.notify_all();
        for (auto& t : workers) t.join();
        const double took = Seconds(start);
        ASSERT_EQ(failures.Count(), 0) << failures.Text();
        EXPECT_EQ(liveAtStart, kWorkers * kPerWorker);
        std::printf("[ figures  ] run %d: %d sessions, %ld live at once (peak seen %ld), %.1f s\n", run + 1,
                    kWorkers * (kPerWorker + churn), liveAtStart, peakLive.load(), took);
        ExpectBaseline("concurrent churn");
        rssAfterRun.push_back(RssKb());
    }
    if (!kSanitized) {
        EXPECT_LE(rssAfterRun[1] - rssAfterRun[0], 4096) << "resident memory grows with the sessions";
    }
}

}  // namespace
