// tarnwick_bench: measures the NNTP login proxy against a direct connection
// to the same loopback upstream, and beside haproxy and nginx where they are
// installed (each figure of theirs as a ratio to direct, and Tarnwick's as a
// ratio to the best of them).
//
// Three processes take part: this one (the load generator), the proxy (a
// child running TIdMappedNNTP) and the upstream (a child running the
// event-driven server of upstream_server.cpp). Each figure is measured once
// through the proxy and once directly; the direct path skips the login but
// does the same data exchange.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/client_driver.h"
#include "bench/processes.h"
#include "bench/report.h"

namespace bench {
namespace {

struct Settings {
    bool quick = false;
    std::uint64_t bulkBytes = 1 * kGiB;  // per transfer
    int bulkRuns = 2;                    // transfers per path; the best counts
    int rttIterations = 20000;
    int rttWarmup = 500;
    double sessionSeconds = 5;
    int burstLogins = 50;
    int burstRounds = 5;
    std::uint64_t aggregateBytes = 1 * kGiB;  // over all relays together
    std::vector<int> idleLevels{1000, 10000};
    std::string only;   // run just this section (empty: all)
    bool peers = true;  // also measure the system's haproxy and nginx where installed

    bool Runs(const char* section) const { return only.empty() || only == section; }
};

// Shrinks the amounts but leaves burstLogins at its default of 50, so the burst target in
// milliseconds is judged on the same number of logins in both kinds of run.
Settings QuickSettings() {
    Settings s;
    s.quick = true;
    s.bulkBytes = 128 * kMiB;
    s.bulkRuns = 1;
    s.rttIterations = 2000;
    s.rttWarmup = 200;
    s.sessionSeconds = 1;
    s.burstRounds = 2;
    s.aggregateBytes = 128 * kMiB;
    s.idleLevels = {100, 1000};
    return s;
}

constexpr double kBulkRatioTarget = 0.45;
constexpr double kCpuPerGiBTarget = 0.8;
constexpr double kRttRatioTarget = 2.2;
constexpr double kTwoPieceMaxUs = 10000;
constexpr double kBurstMsTarget = 100;
constexpr double kIdleKiBTarget = 10;

std::string Ratio(double proxied, double direct) { return direct > 0 ? Fixed(proxied / direct, 2) : "-"; }

// Another relay measured beside Tarnwick, on the same upstream.
struct PeerRelay {
    std::string name;
    ChildProcess process;
    Target target;
};

// Each peer's figure beside the direct one, then Tarnwick's beside the best
// peer's (the highest, or with `lowerIsBetter` the lowest; 0 or less: none).
void PeerRows(Report& report, const std::string& name, const std::vector<PeerRelay>& peers,
              const std::vector<double>& values, double direct, double tarnwick, bool lowerIsBetter,
              int decimals) {
    double best = 0;
    std::string bestName;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const double v = values[i];
        if (v <= 0) {
            report.Row(name + " [" + peers[i].name + "]", "-");
            continue;
        }
        report.Row(name + " [" + peers[i].name + "]", Fixed(v, decimals),
                   direct > 0 ? Fixed(direct, decimals) : "-", direct > 0 ? Ratio(v, direct) : "-");
        if (best <= 0 || (lowerIsBetter ? v < best : v > best)) {
            best = v;
            bestName = peers[i].name;
        }
    }
    if (best > 0 && tarnwick > 0)
        report.Row(name + " [Tarnwick / best peer, " + bestName + "]", Fixed(tarnwick, decimals),
                   Fixed(best, decimals), Ratio(tarnwick, best));
}

std::string LoadAverage() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    char buf[128] = {};
    std::string text = std::fgets(buf, sizeof buf, f) ? buf : "?";
    std::fclose(f);
    // The nested finds locate the third space, so "0.52 0.41 0.30 1/345 6789" becomes "0.52 0.41
    // 0.30". Text without spaces such as "?" survives whole: find returns npos, npos + 1 wraps to
    // 0, and the final npos makes substr keep everything.
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// Notes how busy other processes kept the machine during a section, when
// that was enough to disturb its figures, and starts the next interval.
void NoteLoad(Report& report, LoadMeter& meter) {
    const double others = meter.OtherCpus();
    if (others >= 0.15)
        report.Note("other processes kept " + Fixed(others, 2) + " of " +
                    std::to_string(std::thread::hardware_concurrency()) +
                    " CPUs busy during this section; its figures are disturbed");
    // Restarted whether or not a note was written; otherwise the load of a quiet section would be
    // mixed into the figure for the next one.
    meter.Restart();
}

// ---------------------------------------------------------------------------
// Bulk transfer over one connection

enum class Direction { Upload, Download, Both };

// Check ok before using the figures: a transfer that broke off still fills in seconds and
// proxyCpu. proxyCpu stays 0 when the caller passes no positive proxy pid, as the direct runs do
// with -1.
struct BulkRun {
    bool ok = false;
    double seconds = 0;
    double proxyCpu = 0;
    std::string error;
};

// Upload: SINK n, send n bytes, wait for "290 done". Download: SOURCE n,
// receive n bytes. Both: BOTH n, send n bytes on a second thread while
// receiving n bytes, then "290 done".
BulkRun RunBulk(const Target& target, Direction direction, std::uint64_t bytes, pid_t proxyPid) {
    BulkRun r;
    LineSocket s;
    if (!OpenSession(s, target, r.error)) return r;
    // Indexed by the numeric value of Direction, so the order here has to match the order of the
    // enumerators.
    static const char* const kCommand[] = {"SINK ", "SOURCE ", "BOTH "};
    // Both readings start after OpenSession returned, which keeps connecting and logging in out of
    // the transfer time and the CPU difference.
    const double cpu0 = proxyPid > 0 ? ProcessCpuSeconds(proxyPid) : 0;
    const auto t0 = Clock::now();
    if (!s.WriteAll(kCommand[static_cast<int>(direction)] + std::to_string(bytes) + "\r\n")) {
        r.error = "command not sent";
        return r;
    }
    // Starts as true so that a download, which never calls sendAll, counts as sent. It is atomic
    // because in the Both case the sender thread writes it.
    std::atomic<bool> sent{true};
    auto sendAll = [&] {
        for (std::uint64_t left = bytes; left > 0;) {
            // PatternBlock() is resent from its start for each piece, so it must hold at least
            // kIoChunk bytes. The last piece is whatever remains.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kIoChunk));
            if (!s.WriteAll(PatternBlock(), n)) {
                sent = false;
                return;
            }
            left -= n;
        }
    };
    bool ok = true;
    std::thread sender;
    if (direction == Direction::Upload) sendAll();
    // Sending and receiving have to overlap here. If one thread sent everything before reading,
    // the returning data could fill the buffers in both directions and leave both ends waiting for
    // each other.
    if (direction == Direction::Both) sender = std::thread(sendAll);
    if (direction != Direction::Upload) ok = s.Discard(bytes);
    // The join has to come before the function can return, even after a failed Discard: the thread
    // uses s, sent and bytes by reference, and destroying a joinable std::thread terminates the
    // process.
    if (sender.joinable()) sender.join();
    std::string line;
    // Waiting for the status line makes the time of an upload run until the upstream has answered,
    // not just until the last bytes entered a local socket buffer. rfind at position 0 is a prefix
    // test, so "290 done" matches. A download has no closing line to read.
    if (ok && direction != Direction::Download) ok = s.ReadLine(line) && line.rfind("290", 0) == 0;
    r.seconds = SecondsSince(t0);
    r.proxyCpu = proxyPid > 0 ? ProcessCpuSeconds(proxyPid) - cpu0 : 0;
    r.ok = ok && sent;
    if (!r.ok) r.error = "transfer broke off";
    return r;
}

void BulkTests(Report& report, const Settings& cfg, const Target& direct, const Target& proxied,
               pid_t proxyPid, const std::vector<PeerRelay>& peers) {
    report.Section("Bulk transfer over one connection (" + Fixed(double(cfg.bulkBytes) / kGiB, 2) +
                   " GiB per transfer, best of " + std::to_string(cfg.bulkRuns) + "; MB = 10^6 bytes)");
    // Warm-up: lets both paths fault in buffers and grow their windows.
    RunBulk(direct, Direction::Both, 32 * kMiB, -1);
    RunBulk(proxied, Direction::Both, 32 * kMiB, proxyPid);

    struct Case {
        Direction direction;
        const char* name;
        const char* cpuName;
        int copies;  // directions carrying `bytes`
    };
    const Case cases[] = {
        {Direction::Upload, "client -> upstream, MB/s", "proxy CPU, client -> upstream, s/GiB", 1},
        {Direction::Download, "upstream -> client, MB/s", "proxy CPU, upstream -> client, s/GiB", 1},
        {Direction::Both, "both directions at once, MB/s (sum)", "proxy CPU, both at once, s/GiB", 2},
    };
    struct CpuFigure {
        const char* name;
        bool ok;
        double secondsPerGiB;
        std::vector<double> peers;
    };
    std::vector<CpuFigure> cpuFigures;
    for (const PeerRelay& peer : peers) RunBulk(peer.target, Direction::Both, 32 * kMiB, -1);
    for (const Case& c : cases) {
        double bestDirect = 0, bestProxied = 0, cpu = 0, relayed = 0;
        std::vector<double> peerBest(peers.size()), peerCpu(peers.size()), peerRelayed(peers.size());
        std::string error;
        for (int run = 0; run < cfg.bulkRuns; ++run) {
            BulkRun d = RunBulk(direct, c.direction, cfg.bulkBytes, -1);
            BulkRun p = RunBulk(proxied, c.direction, cfg.bulkBytes, proxyPid);
            const double moved = double(cfg.bulkBytes) * c.copies;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                BulkRun q = RunBulk(peers[i].target, c.direction, cfg.bulkBytes, peers[i].process.Pid());
                if (!q.ok) continue;
                peerBest[i] = std::max(peerBest[i], moved / q.seconds / 1e6);
                peerCpu[i] += q.proxyCpu;
                peerRelayed[i] += moved;
            }
            if (d.ok) bestDirect = std::max(bestDirect, moved / d.seconds / 1e6);
            if (p.ok) {
                bestProxied = std::max(bestProxied, moved / p.seconds / 1e6);
                cpu += p.proxyCpu;
                relayed += moved;
            }
            if (!d.ok && error.empty()) error = "direct: " + d.error;
            if (!p.ok && error.empty()) error = "proxied: " + p.error;
        }
        const std::string target = ">= " + Fixed(kBulkRatioTarget, 2) + " x direct";
        if (bestDirect > 0 && bestProxied > 0) {
            report.Checked(c.name, Fixed(bestProxied, 0), Fixed(bestDirect, 0),
                           Ratio(bestProxied, bestDirect), target,
                           bestProxied / bestDirect >= kBulkRatioTarget);
        } else {
            report.Failed(c.name, target, error);
        }
        if (!error.empty() && bestDirect > 0 && bestProxied > 0)
            report.Note(c.name + std::string(": ") + error);
        PeerRows(report, c.name, peers, peerBest, bestDirect, bestProxied, false, 0);
        std::vector<double> perGiB(peers.size());
        for (std::size_t i = 0; i < peers.size(); ++i)
            perGiB[i] = peerRelayed[i] > 0 ? peerCpu[i] / (peerRelayed[i] / kGiB) : 0;
        cpuFigures.push_back({c.cpuName, relayed > 0, relayed > 0 ? cpu / (relayed / kGiB) : 0, perGiB});
    }
    const std::string cpuTarget = "<= " + Fixed(kCpuPerGiBTarget, 1) + " s/GiB";
    for (const CpuFigure& f : cpuFigures) {
        if (f.ok)
            report.Checked(f.name, Fixed(f.secondsPerGiB, 3), "-", "-", cpuTarget,
                           f.secondsPerGiB <= kCpuPerGiBTarget);
        else
            report.Failed(f.name, cpuTarget, "no transfer completed");
        PeerRows(report, f.name, peers, f.peers, 0, f.ok ? f.secondsPerGiB : 0, true, 3);
    }
}

// ---------------------------------------------------------------------------
// Request and response round trips

// One connection doing 64-byte round trips. ECHO: each request comes back
// in one send. SPLIT: the reply comes in two sends, a status line and then
// the rest.
class RoundTripper {
public:
    // Does not throw on a failed connection or command: ok_ stays false, error_ says why, and Run
    // then does nothing. Callers therefore need to test ok() only once, after their runs.
    RoundTripper(const Target& target, std::string mode) : mode_(std::move(mode)) {
        // Built ahead so that preparing a request is not part of the measured time. Each must be
        // at least 64 bytes long, because Run compares that many bytes of it.
        for (int i = 0; i < 256; ++i) requests_.push_back(MakeRequest(i));
        if (!OpenSession(s_, target, error_)) return;
        // Switches the connection to fixed 64-byte exchanges. From here on Run sends bare requests
        // with no command in front of them.
        if (!s_.WriteAll(mode_ + " 64\r\n")) {
            error_ = "command not sent";
            return;
        }
        ok_ = true;
    }

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::vector<double>& micros() const { return micros_; }

    // `count` round trips; recorded unless this is the warm-up.
    void Run(int count, bool record) {
        static const char kStatus[] = "222 body follows\r\n";
        // 18 bytes, without the terminating zero. A SPLIT reply is thus these 18 bytes followed by
        // bytes 18 to 63 of the request, 46 in number, at the same offsets they had in the
        // request.
        const std::size_t statusSize = sizeof kStatus - 1;
        char reply[64];
        for (int i = 0; i < count && ok_; ++i) {
            // next_ is not reset between calls, so warm-up and measured blocks continue one
            // sequence that wraps around after 256 requests.
            const std::string& req = requests_[next_++ % requests_.size()];
            const auto t0 = Clock::now();
            if (!s_.WriteAll(req) || !s_.ReadExact(reply, sizeof reply)) {
                Fail("a round trip broke off");
                return;
            }
            // Taken before the reply is compared, so the check adds nothing to the measured time.
            const double us = SecondsSince(t0) * 1e6;
            const bool same = mode_ == "ECHO" ? std::memcmp(reply, req.data(), 64) == 0
                                              : std::memcmp(reply, kStatus, statusSize) == 0 &&
                                                    std::memcmp(reply + statusSize, req.data() + statusSize,
                                                                64 - statusSize) == 0;
            // A wrong reply ends the connection's part in the test, since every later timing would
            // rest on a stream that is no longer in step.
            if (!same) {
                Fail("a reply differs from the one expected");
                return;
            }
            if (record) micros_.push_back(us);
        }
    }

private:
    void Fail(const std::string& why) {
        ok_ = false;
        // next_ counts from the opening of the connection, so the number includes the warm-up.
        error_ = why + " after " + std::to_string(next_) + " round trips";
    }

    std::string mode_;
    LineSocket s_;
    std::vector<std::string> requests_;
    std::vector<double> micros_;
    std::size_t next_ = 0;
    bool ok_ = false;
    std::string error_;
};

// Runs interleaved blocks of round trips on a direct and a proxied
// connection opened in `mode`; false when either broke off.
bool InterleavedRoundTrips(const Settings& cfg, RoundTripper& d, RoundTripper& p) {
    // Both connections are warmed up before the first recorded block, so neither path's start-up
    // costs enter its percentiles.
    d.Run(cfg.rttWarmup, false);
    p.Run(cfg.rttWarmup, false);
    // Blocks alternate between the connections so that other load on the
    // machine hits both alike.
    constexpr int kBlocks = 20;
    for (int b = 0; b < kBlocks; ++b) {
        // The full run records 20000 / 20 = 1000 round trips per block, the quick run 100. The
        // division drops a remainder, so rttIterations should be a multiple of kBlocks, and a
        // value below 20 would record nothing. Once a connection has failed, its remaining blocks
        // return at once.
        d.Run(cfg.rttIterations / kBlocks, true);
        p.Run(cfg.rttIterations / kBlocks, true);
    }
    return d.ok() && p.ok();
}

void RoundTripTests(Report& report, const Settings& cfg, const Target& direct, const Target& proxied,
                    pid_t proxyPid, pid_t upstreamPid, const std::vector<PeerRelay>& peers) {
    report.Section("Round trips, 64-byte request and 64-byte reply (" + Grouped(cfg.rttIterations) +
                   " each, microseconds)");
    for (const std::string mode : {"ECHO", "SPLIT"}) {
        const bool onePiece = mode == "ECHO";
        const std::string label = onePiece ? "one-piece reply" : "two-piece reply";
        RoundTripper d(direct, mode), p(proxied, mode);
        if (!InterleavedRoundTrips(cfg, d, p)) {
            report.Failed(label, "", !d.ok() ? "direct: " + d.error() : "proxied: " + p.error());
            continue;
        }
        const Percentiles dp = Summarize(d.micros()), pp = Summarize(p.micros());
        const std::string ratioTarget = "<= " + Fixed(kRttRatioTarget, 1) + " x direct";
        if (onePiece) {
            report.Checked(label + " p50", Fixed(pp.p50, 1), Fixed(dp.p50, 1), Ratio(pp.p50, dp.p50),
                           ratioTarget, pp.p50 <= kRttRatioTarget * dp.p50);
            report.Checked(label + " p99", Fixed(pp.p99, 1), Fixed(dp.p99, 1), Ratio(pp.p99, dp.p99),
                           ratioTarget, pp.p99 <= kRttRatioTarget * dp.p99);
            report.Row(label + " max", Fixed(pp.max, 1), Fixed(dp.max, 1), Ratio(pp.max, dp.max));
            // Each peer interleaved with a direct connection of its own.
            std::vector<double> p50(peers.size()), p99(peers.size());
            for (std::size_t i = 0; i < peers.size(); ++i) {
                RoundTripper d2(direct, mode), q(peers[i].target, mode);
                if (!InterleavedRoundTrips(cfg, d2, q)) continue;
                const Percentiles qp = Summarize(q.micros()), dq = Summarize(d2.micros());
                // As a ratio to its own direct run, scaled to this one's direct figure.
                p50[i] = qp.p50 / dq.p50 * dp.p50;
                p99[i] = qp.p99 / dq.p99 * dp.p99;
            }
            PeerRows(report, label + " p50", peers, p50, dp.p50, pp.p50, true, 1);
            PeerRows(report, label + " p99", peers, p99, dp.p99, pp.p99, true, 1);
        } else {
            report.Row(label + " p50", Fixed(pp.p50, 1), Fixed(dp.p50, 1), Ratio(pp.p50, dp.p50));
            report.Row(label + " p99", Fixed(pp.p99, 1), Fixed(dp.p99, 1), Ratio(pp.p99, dp.p99));
            report.Checked(label + " max", Fixed(pp.max, 1), Fixed(dp.max, 1), Ratio(pp.max, dp.max),
                           "< " + Grouped(static_cast<long long>(kTwoPieceMaxUs)) + " us",
                           pp.max < kTwoPieceMaxUs);
            auto slow = [](const std::vector<double>& v) {
                return Grouped(std::count_if(v.begin(), v.end(), [](double us) { return us >= 1000; }));
            };
            report.Row(label + " round trips >= 1 ms", slow(p.micros()), slow(d.micros()));
            report.Note(
                "the upstream sends a two-piece reply's body 100 us after its status line, so that "
                "the proxy forwards the pieces in two writes; the gap is part of both paths' times");
        }
    }

    // Diagnostic: the same one-piece round trips with all three processes
    // on one CPU. This takes the placement of threads on CPUs (and the
    // cost of waking an idle CPU) out of the figures and leaves the cost
    // of the extra hops through the proxy.
    const int cpu = IdlestCpu();
    const unsigned long long one = 1ull << cpu, all = CurrentCpus();
    if (SetProcessCpus(0, one) && SetProcessCpus(proxyPid, one) && SetProcessCpus(upstreamPid, one)) {
        RoundTripper d(direct, "ECHO"), p(proxied, "ECHO");
        if (InterleavedRoundTrips(cfg, d, p)) {
            const Percentiles dp = Summarize(d.micros()), pp = Summarize(p.micros());
            const std::string label = "one-piece reply, all on CPU " + std::to_string(cpu) + ",";
            report.Row(label + " p50", Fixed(pp.p50, 1), Fixed(dp.p50, 1), Ratio(pp.p50, dp.p50));
            report.Row(label + " p99", Fixed(pp.p99, 1), Fixed(dp.p99, 1), Ratio(pp.p99, dp.p99));
        } else {
            report.Note("round trips on one CPU broke off: " + (!d.ok() ? d.error() : p.error()));
        }
    } else {
        report.Note("could not restrict the processes to one CPU; no one-CPU figures");
    }
    SetProcessCpus(0, all);
    SetProcessCpus(proxyPid, all);
    SetProcessCpus(upstreamPid, all);
}

// ---------------------------------------------------------------------------
// Sequential sessions

struct SessionRun {
    // The fields add up over many calls of RunSessions with the same object, one call per slice.
    long failures = 0;
    double seconds = 0;
    std::vector<double> micros;  // per completed session
    std::string error;
};

// Connect, greeting, login (through the proxy), DATE and its reply, close;
// one after another for the given time.
void RunSessions(const Target& target, double duration, SessionRun& r) {
    const auto t0 = Clock::now();
    // The limit of 20 failures covers the whole SessionRun, not one slice. After a target has
    // failed that often, its later slices return almost immediately instead of retrying in a tight
    // loop.
    while (SecondsSince(t0) < duration && r.failures < 20) {
        const auto start = Clock::now();
        LineSocket s;
        std::string line, error;
        if (OpenSession(s, target, error) && s.WriteAll("DATE\r\n") && s.ReadLine(line) &&
            line.rfind("111", 0) == 0) {
            // Closed explicitly before the clock is read, so that closing is part of the session
            // time.
            s.Close();
            r.micros.push_back(SecondsSince(start) * 1e6);
        } else {
            ++r.failures;
            // Only the first error is kept. An empty error means that the session opened and the
            // DATE exchange failed, so the line received, possibly empty, is shown.
            if (r.error.empty()) r.error = error.empty() ? "DATE: '" + line + "'" : error;
        }
    }
    // The time actually used, not the nominal duration: the deadline is checked between sessions,
    // so the last one may run past it.
    r.seconds += SecondsSince(t0);
}

void SessionTests(Report& report, const Settings& cfg, const Target& direct, const Target& proxied,
                  pid_t proxyPid, const std::vector<PeerRelay>& peers) {
    report.Section("Sequential sessions: connect, greeting, login, DATE, close (" +
                   Fixed(cfg.sessionSeconds, 0) + " s each, in alternating slices)");
    SessionRun d, p;
    std::vector<SessionRun> q(peers.size());
    // Each relay works only in its own slices: its CPU over the section is
    // that of its sessions.
    const double proxyCpu0 = ProcessCpuSeconds(proxyPid);
    std::vector<double> peerCpu(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) peerCpu[i] = ProcessCpuSeconds(peers[i].process.Pid());
    constexpr double kSlice = 0.25;
    const int slices = static_cast<int>(std::ceil(cfg.sessionSeconds / kSlice));
    for (int slice = 0; slice < slices; ++slice) {
        RunSessions(direct, kSlice, d);
        RunSessions(proxied, kSlice, p);
        for (std::size_t i = 0; i < peers.size(); ++i) RunSessions(peers[i].target, kSlice, q[i]);
    }
    const double proxyCpu = ProcessCpuSeconds(proxyPid) - proxyCpu0;
    for (std::size_t i = 0; i < peers.size(); ++i)
        peerCpu[i] = q[i].failures || q[i].micros.empty()
                         ? 0
                         : (ProcessCpuSeconds(peers[i].process.Pid()) - peerCpu[i]) * 1e6 /
                               static_cast<double>(q[i].micros.size());
    const double dr = static_cast<double>(d.micros.size()) / d.seconds;
    const double pr = static_cast<double>(p.micros.size()) / p.seconds;
    report.Row("sessions per second", Fixed(pr, 0), Fixed(dr, 0), Ratio(pr, dr));
    std::vector<double> qr(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i)
        qr[i] = q[i].failures ? 0 : static_cast<double>(q[i].micros.size()) / q[i].seconds;
    PeerRows(report, "sessions per second", peers, qr, dr, pr, false, 0);
    const Percentiles dp = Summarize(d.micros), pp = Summarize(p.micros);
    report.Row("session time p50, us", Fixed(pp.p50, 1), Fixed(dp.p50, 1), Ratio(pp.p50, dp.p50));
    report.Row("session time p99, us", Fixed(pp.p99, 1), Fixed(dp.p99, 1), Ratio(pp.p99, dp.p99));
    const double perSession = p.micros.empty() ? 0 : proxyCpu * 1e6 / static_cast<double>(p.micros.size());
    report.Row("relay CPU per session, us", Fixed(perSession, 1));
    PeerRows(report, "relay CPU per session, us", peers, peerCpu, 0, perSession, true, 1);
    if (d.failures || p.failures)
        report.Note("failed sessions: " + std::to_string(p.failures) + " proxied (" + p.error + "), " +
                    std::to_string(d.failures) + " direct (" + d.error + ")");
}

// ---------------------------------------------------------------------------
// Login burst

// Connect, greeting, login (through the proxy), one 64-byte echo round trip.
Script LoginScript(const Target& target, bool withRoundTrip) {
    // The greeting is awaited before anything is sent. On the proxied path the login line must
    // then be answered with 281 before the script goes on.
    Script s{ConnectStep(), ExpectLineStep("200")};
    if (target.viaProxy) {
        s.push_back(SendStep(target.LoginLine()));
        s.push_back(ExpectLineStep("281"));
    }
    if (withRoundTrip) {
        const std::string req = MakeRequest(1);
        // Command and first request travel in one send, and just the 64 request bytes are expected
        // back. Afterwards the connection keeps echoing, so later scripts on it send a bare
        // request without a command.
        s.push_back(SendStep("ECHO 64\r\n" + req));
        s.push_back(ExpectBytesStep(req));
    }
    return s;
}

struct BurstResult {
    std::vector<double> roundMaxMs;  // per round: the last connection's time
    int failed = 0;
    std::string error;
};

// Leaves window at 0, so all logins of a round are in progress together. Each round starts with
// new jobs that have no socket yet.
BurstResult RunBurst(const Target& target, int logins, int rounds) {
    BurstResult r;
    const Script script = LoginScript(target, true);
    for (int round = 0; round < rounds; ++round) {
        std::vector<Job> jobs(static_cast<std::size_t>(logins));
        RunOptions opt;
        opt.port = target.port;
        opt.timeoutSeconds = 10;
        RunSummary s = RunScript(jobs, script, opt);
        double maxMs = 0;
        // finishedAt counts from the start of the run, so the largest value is the moment the last
        // connection was done, here turned from seconds into ms. Failed jobs are included, which
        // is why the caller also looks at the failure count.
        for (const Job& j : jobs) maxMs = std::max(maxMs, j.finishedAt * 1e3);
        r.roundMaxMs.push_back(maxMs);
        r.failed += s.failed;
        if (r.error.empty()) r.error = s.firstError;
        CloseJobs(jobs);
        // Keeps a round from starting while the connections of the previous one are still being
        // torn down.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return r;
}

void BurstTests(Report& report, const Settings& cfg, const Target& direct, const Target& proxied) {
    report.Section("Burst of " + std::to_string(cfg.burstLogins) +
                   " simultaneous logins, each until one round trip succeeded (" +
                   std::to_string(cfg.burstRounds) + " rounds, ms)");
    BurstResult d = RunBurst(direct, cfg.burstLogins, cfg.burstRounds);
    BurstResult p = RunBurst(proxied, cfg.burstLogins, cfg.burstRounds);
    // Dereferencing the result needs at least one round, so burstRounds must not be 0.
    const double dWorst = *std::max_element(d.roundMaxMs.begin(), d.roundMaxMs.end());
    const double pWorst = *std::max_element(p.roundMaxMs.begin(), p.roundMaxMs.end());
    // The slowest round decides, and a single failed proxied login in any round fails the check
    // even if the time is within the limit. Direct failures are only noted.
    report.Checked("all relaying, worst round", Fixed(pWorst, 2), Fixed(dWorst, 2), Ratio(pWorst, dWorst),
                   "<= " + Fixed(kBurstMsTarget, 0) + " ms", p.failed == 0 && pWorst <= kBurstMsTarget);
    report.Row("all relaying, median round", Fixed(Median(p.roundMaxMs), 2), Fixed(Median(d.roundMaxMs), 2),
               Ratio(Median(p.roundMaxMs), Median(d.roundMaxMs)));
    if (p.failed || d.failed)
        report.Note("failed logins: " + std::to_string(p.failed) + " proxied (" + p.error + "), " +
                    std::to_string(d.failed) + " direct (" + d.error + ")");
}

// ---------------------------------------------------------------------------
// Concurrent relays

struct AggregateRun {
    bool ok = false;
    double mbps = 0;
    double proxyCpuPerGiB = 0;
    std::string error;
};

// Logs every relay in first, then has all of them download their share at
// once; the time runs until the last share arrived.
AggregateRun RunAggregate(const Target& target, int relays, std::uint64_t totalBytes, pid_t proxyPid) {
    AggregateRun r;
    std::vector<Job> jobs(static_cast<std::size_t>(relays));
    RunOptions opt;
    opt.port = target.port;
    opt.timeoutSeconds = 30;
    // Logs in without the echo round trip, because the connection must still accept the SOURCE
    // command that follows.
    RunSummary login = RunScript(jobs, LoginScript(target, false), opt);
    // One missing relay ends the run: the shares and the total below assume that all relays take
    // part.
    if (login.failed > 0) {
        r.error = "login: " + login.firstError;
        CloseJobs(jobs);
        return r;
    }
    // The remainder is dropped, so 1 GiB over 100 relays is 10737418 bytes each and 24 bytes are
    // left out. The rate is therefore computed from share times relays, not from totalBytes.
    const std::uint64_t share = totalBytes / static_cast<std::uint64_t>(relays);
    // Has no Connect step, so it runs on the sockets the login script left open. The data is
    // counted, not compared.
    const Script download{SendStep("SOURCE " + std::to_string(share) + "\r\n"), ExpectCountStep(share)};
    opt.threads = 2;
    opt.timeoutSeconds = 120;
    // Read between the two scripts, so the CPU cost of the logins is not charged to the
    // transferred bytes.
    const double cpu0 = proxyPid > 0 ? ProcessCpuSeconds(proxyPid) : 0;
    RunSummary s = RunScript(jobs, download, opt);
    const double cpu = proxyPid > 0 ? ProcessCpuSeconds(proxyPid) - cpu0 : 0;
    CloseJobs(jobs);
    if (s.failed > 0) {
        r.error = "download: " + s.firstError;
        return r;
    }
    const double bytes = double(share) * relays;
    r.ok = true;
    r.mbps = bytes / s.seconds / 1e6;
    r.proxyCpuPerGiB = cpu / (bytes / kGiB);
    return r;
}

void AggregateTests(Report& report, const Settings& cfg, const Target& direct, const Target& proxied,
                    pid_t proxyPid) {
    report.Section("Concurrent relays, all downloading at once (" +
                   Fixed(double(cfg.aggregateBytes) / kGiB, 2) + " GiB in total, MB/s)");
    for (int relays : {16, 100}) {
        AggregateRun d = RunAggregate(direct, relays, cfg.aggregateBytes, -1);
        AggregateRun p = RunAggregate(proxied, relays, cfg.aggregateBytes, proxyPid);
        const std::string name = std::to_string(relays) + " relays, aggregate MB/s";
        if (!d.ok || !p.ok) {
            report.Failed(name, "", !d.ok ? "direct: " + d.error : "proxied: " + p.error);
            continue;
        }
        report.Row(name, Fixed(p.mbps, 0), Fixed(d.mbps, 0), Ratio(p.mbps, d.mbps));
        report.Row(std::to_string(relays) + " relays, proxy CPU s/GiB", Fixed(p.proxyCpuPerGiB, 3));
    }
}

// ---------------------------------------------------------------------------
// Idle relays

// Waits until the proxy runs at least `threads` threads (at most 5 s), lets
// it settle, and samples it.
ProcessSample SettledSample(pid_t pid, long threads) {
    ProcessSample s;
    const auto t0 = Clock::now();
    // The sample must succeed before s.threads is read. If sampling fails, for instance because
    // the process ended, the wait stops instead of running to its time limit.
    while (SampleProcess(pid, s) && s.threads < threads && SecondsSince(t0) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Replaces the sample from the loop, which may have been taken while threads were still
    // starting.
    SampleProcess(pid, s);
    return s;
}

void IdleTests(Report& report, const Settings& cfg) {
    report.Section("Idle relays, each logged in and verified with one round trip (fresh proxy process)");
    ChildProcess upstream = StartUpstream(1);
    ChildProcess proxy = StartProxy();
    if (!upstream.Running() || !proxy.Running()) {
        report.Failed("idle relays", "", "could not start the proxy or the upstream");
        return;
    }
    const Target target{"Tarnwick", proxy.Port(), true, upstream.Port()};
    LoadMeter meter({proxy.Pid(), upstream.Pid()});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ProcessSample base, up;
    SampleProcess(proxy.Pid(), base);
    SampleProcess(upstream.Pid(), up);
    report.Row("baseline: proxy RSS KiB / threads",
               Grouped(base.rssKiB) + " / " + std::to_string(base.threads));

    // Every relay takes two of the proxy's descriptors, one of the
    // upstream's and one of ours.
    const long proxyCap = (base.fdLimit - base.openFds - 2) / 2;
    const long upstreamCap = up.fdLimit - up.openFds - 8;
    const long ourCap = RaiseFileLimit() - OpenDescriptorCount() - 16;
    const long cap = std::min({proxyCap, upstreamCap, ourCap});
    const std::string limitedBy =
        cap == proxyCap ? "the proxy's RLIMIT_NOFILE of " + Grouped(base.fdLimit) + " with " +
                              std::to_string(base.openFds) + " descriptors in use, 2 per relay"
        : cap == upstreamCap ? "the upstream's RLIMIT_NOFILE of " + Grouped(up.fdLimit)
                             : "this process's RLIMIT_NOFILE";

    std::vector<Job> open;
    const Script establish = LoginScript(target, true);
    std::size_t attempted = 0;
    const int largest = cfg.idleLevels.back();
    for (int level : cfg.idleLevels) {
        const std::size_t want = static_cast<std::size_t>(std::min<long>(level, cap));
        if (want < static_cast<std::size_t>(level))
            report.Note("descriptor limits allow " + Grouped(cap) + " relays (" + limitedBy + "); trying " +
                        Grouped(static_cast<long long>(want)));
        std::vector<Job> batch(want > attempted ? want - attempted : 0);
        attempted = std::max(attempted, want);
        RunOptions opt;
        opt.port = target.port;
        opt.window = 200;
        opt.timeoutSeconds = 180;
        const auto t0 = Clock::now();
        RunSummary s = RunScript(batch, establish, opt);
        const double took = SecondsSince(t0);
        for (const Job& j : batch)
            if (j.ok) open.push_back(j);
        if (s.failed > 0)
            report.Note(Grouped(s.failed) + " of " + Grouped(static_cast<long long>(batch.size())) +
                        " logins failed: " + s.firstError);

        const long n = static_cast<long>(open.size());
        ProcessSample now = SettledSample(proxy.Pid(), base.threads + n);
        const std::string prefix = Grouped(level) + " idle: ";
        report.Row(prefix + "relays established", Grouped(n) + "/" + Grouped(level));
        report.Row(prefix + "time to establish, s", Fixed(took, 2));
        report.Row(prefix + "proxy RSS, MiB", Fixed(static_cast<double>(now.rssKiB) / 1024.0, 1));
        report.Row(prefix + "proxy threads", Grouped(now.threads));
        const double perConn = n > 0 ? double(now.rssKiB - base.rssKiB) / double(n) : 0;
        if (level == largest && n > 0)
            report.Checked(prefix + "KiB per relay over baseline", Fixed(perConn, 2), "-", "-",
                           "<= " + Fixed(kIdleKiBTarget, 0) + " KiB", perConn <= kIdleKiBTarget);
        else if (level == largest)
            report.Failed(prefix + "KiB per relay over baseline", "<= " + Fixed(kIdleKiBTarget, 0) + " KiB",
                          "no relay established");
        else
            report.Row(prefix + "KiB per relay over baseline", Fixed(perConn, 2));
    }

    // Every relay must still carry a round trip.
    const std::string req = MakeRequest(7);
    RunOptions opt;
    opt.window = 1000;
    opt.timeoutSeconds = 60;
    RunSummary check = RunScript(open, Script{SendStep(req), ExpectBytesStep(req)}, opt);
    report.Row("relays still relaying at the end",
               Grouped(check.ok) + "/" + Grouped(static_cast<long long>(open.size())));
    if (check.failed > 0) report.Note("relays that failed the final round trip: " + check.firstError);
    NoteLoad(report, meter);
    CloseJobs(open);
    proxy.Stop();
    upstream.Stop();
}

int Run(const Settings& cfg) {
    std::signal(SIGPIPE, SIG_IGN);
    const long nofile = RaiseFileLimit();
    const auto started = Clock::now();
    Report report;
    report.Title(std::string("Tarnwick relay benchmark, ") + (cfg.quick ? "quick" : "full") + " run; " +
                 std::to_string(std::thread::hardware_concurrency()) + " CPUs; RLIMIT_NOFILE " +
                 std::to_string(nofile) + "; load average " + LoadAverage());

    ChildProcess upstream = StartUpstream(2);
    ChildProcess proxy = StartProxy();
    if (!upstream.Running() || !proxy.Running()) {
        std::fprintf(stderr, "could not start the %s\n", upstream.Running() ? "proxy" : "upstream");
        return 2;
    }
    const Target direct{"direct", upstream.Port(), false, upstream.Port()};
    const Target proxied{"Tarnwick", proxy.Port(), true, upstream.Port()};
    report.Title("proxy pid " + std::to_string(proxy.Pid()) +
                 " on 127.0.0.1:" + std::to_string(proxy.Port()) + ", upstream pid " +
                 std::to_string(upstream.Pid()) + " on 127.0.0.1:" + std::to_string(upstream.Port()));

    // The same upstream through the system's relays, where installed.
    std::vector<PeerRelay> peers;
    std::vector<pid_t> children{proxy.Pid(), upstream.Pid()};
    for (const char* kind : {"haproxy", "nginx"}) {
        if (!cfg.peers) break;
        ChildProcess c = StartPeerRelay(kind, upstream.Port());
        if (!c.Running()) {
            report.Note(std::string(kind) + " is not installed or did not start; no figures for it");
            continue;
        }
        report.Title(std::string(kind) + " pid " + std::to_string(c.Pid()) +
                     " on 127.0.0.1:" + std::to_string(c.Port()));
        children.push_back(c.Pid());
        const Target t{kind, c.Port(), false, upstream.Port()};
        peers.push_back(PeerRelay{kind, std::move(c), t});
    }

    LoadMeter meter(children);
    if (cfg.Runs("bulk")) {
        BulkTests(report, cfg, direct, proxied, proxy.Pid(), peers);
        NoteLoad(report, meter);
    }
    if (cfg.Runs("rtt")) {
        RoundTripTests(report, cfg, direct, proxied, proxy.Pid(), upstream.Pid(), peers);
        NoteLoad(report, meter);
    }
    if (cfg.Runs("sessions")) {
        SessionTests(report, cfg, direct, proxied, proxy.Pid(), peers);
        NoteLoad(report, meter);
    }
    if (cfg.Runs("burst")) {
        BurstTests(report, cfg, direct, proxied);
        NoteLoad(report, meter);
    }
    if (cfg.Runs("relays")) {
        AggregateTests(report, cfg, direct, proxied, proxy.Pid());
        NoteLoad(report, meter);
    }
    for (PeerRelay& peer : peers) peer.process.Stop();
    proxy.Stop();
    upstream.Stop();

    // The children are forked while this process runs no other thread.
    if (cfg.Runs("idle")) IdleTests(report, cfg);

    report.Summary();
    std::printf("Finished in %.1f s; load average %s\n", SecondsSince(started), LoadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::Settings cfg;
    std::string only;
    bool noPeers = false;
    static const char* const kSections[] = {"bulk", "rtt", "sessions", "burst", "relays", "idle"};
    bool usage = false;
    for (int i = 1; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            cfg = bench::QuickSettings();
        } else if (std::strcmp(argv[i], "--no-peers") == 0) {
            noPeers = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
            usage = std::find(std::begin(kSections), std::end(kSections), only) == std::end(kSections);
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::printf(
            "usage: tarnwick_bench [--quick] [--only SECTION] [--no-peers]\n"
            "Measures the NNTP login proxy against a direct connection on 127.0.0.1.\n"
            "  --quick         a short run (seconds) instead of the full one (about a minute)\n"
            "  --only SECTION  one section: bulk, rtt, sessions, burst, relays or idle\n"
            "  --no-peers      without haproxy and nginx beside Tarnwick (measured where installed)\n");
        return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 1;
    }
    cfg.only = only;
    cfg.peers = !noPeers;
    return bench::Run(cfg);
}
