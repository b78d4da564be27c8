// Shared pieces of the benchmark: clock, statistics, descriptor limit, and a
// blocking loopback connection with line and byte reads.
//
// The upstream protocol (served by bench/upstream_server.cpp) is line based:
// on accept the upstream sends "200 bench ready"; a login line
// "AUTHINFO USER ..." is answered "281 bench accepted"; then one command
// line selects a data exchange (SINK n, SOURCE n, BOTH n, ECHO n, SPLIT n,
// DATE). A direct connection skips the login; a connection through the
// proxy logs in with "AUTHINFO USER bench#127.0.0.1:<upstream port>", which
// the proxy passes on as "AUTHINFO USER bench".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start);

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit.
long RaiseFileLimit();
// Descriptors this process has open.
long OpenDescriptorCount();

// The size of every bulk send and receive of the load generator and the
// upstream, and a block of that many pattern bytes to send.
constexpr std::size_t kIoChunk = std::size_t{128} * 1024;
const char* PatternBlock();

constexpr std::uint64_t kMiB = 1024ull * 1024ull;
constexpr std::uint64_t kGiB = 1024ull * kMiB;

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};
Percentiles Summarize(std::vector<double> samples);
double Median(std::vector<double> samples);

// Where a test connects: straight to the upstream, or to the proxy, which
// is told the upstream's port in the login.
struct Target {
    std::string name;
    int port = 0;
    bool viaProxy = false;
    int upstreamPort = 0;

    std::string LoginLine() const;
};

// A 64-byte request numbered `index`, ending in CR LF.
std::string MakeRequest(int index, std::size_t size = 64);

// A blocking connection to a loopback port, with send and receive timeouts
// so that no test can hang, and an input buffer for line reads.
class LineSocket {
public:
    LineSocket() = default;
    ~LineSocket();
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    bool Connect(int port, int timeoutSeconds = 20);
    // The next line without its CR LF.
    bool ReadLine(std::string& line);
    bool ReadExact(char* data, std::size_t size);
    // Receives and drops `size` bytes.
    bool Discard(std::uint64_t size);
    bool WriteAll(const char* data, std::size_t size);
    bool WriteAll(const std::string& text) { return WriteAll(text.data(), text.size()); }
    void Close();
    int Fd() const { return fd_; }

private:
    bool Fill();

    int fd_ = -1;
    std::string in_;
    std::size_t pos_ = 0;  // bytes of in_ already consumed
};

// Connects, reads the greeting and, through the proxy, logs in. On failure
// `error` says which step failed.
bool OpenSession(LineSocket& s, const Target& target, std::string& error);

}  // namespace bench
