#include "bench/bench_common.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace bench {

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives -1 when the limit can't be read. The limit is read again after the change, so the result
// is what really holds even if setrlimit was refused.
long RaiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return static_cast<long>(rl.rlim_cur);
}

// Counts the entries of /proc/self/fd, skipping "." and ".."; -1 when the directory can't be
// opened.
long OpenDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    long count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

// Built once, on the first call, and valid until the program ends. The letters A to Z repeat
// through the block; as 131072 is 6 more than a multiple of 26, it ends in 'F', and a following
// block starts again at 'A'.
const char* PatternBlock() {
    static const std::string block = [] {
        std::string b(kIoChunk, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('A' + i % 26);
        return b;
    }();
    return block.data();
}

// Takes its own copy because it sorts. No samples give all zeros.
Percentiles Summarize(std::vector<double> samples) {
    Percentiles p;
    if (samples.empty()) return p;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // Nearest rank, without interpolation: for 10 samples, 0.50 gives rank 5 (index 4) and
        // 0.99 gives rank 10 (index 9).
        std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
        return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = samples.back();
    return p;
}

// For an even count this is the lower middle sample, not the mean of two: the second of four.
double Median(std::vector<double> samples) { return Summarize(std::move(samples)).p50; }

std::string Target::LoginLine() const {
    return "AUTHINFO USER bench#127.0.0.1:" + std::to_string(upstreamPort) + "\r\n";
}

// The head takes 14 bytes for an index of up to eight digits ("XHDR 00000007 "), dots fill the
// middle and CR LF takes the last two. The size must be at least 16 to hold both ends.
std::string MakeRequest(int index, std::size_t size) {
    std::string r(size, '.');
    char head[32];
    int n = std::snprintf(head, sizeof head, "XHDR %08d ", index);
    r.replace(0, static_cast<std::size_t>(n), head);
    r[size - 2] = '\r';
    r[size - 1] = '\n';
    return r;
}

LineSocket::~LineSocket() { Close(); }

// May be called repeatedly. Buffered input is dropped too, so a later connection can't read bytes
// of the earlier one.
void LineSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    pos_ = 0;
}

bool LineSocket::Connect(int port, int timeoutSeconds) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // The limit applies to each blocking call, not to a whole exchange.
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
    int on = 1;
    // Sends small requests at once instead of holding them back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        Close();
        return false;
    }
    return true;
}

// Adds one receive to the buffer after removing the consumed front, so the buffer doesn't grow
// with the connection's whole history.
bool LineSocket::Fill() {
    if (pos_ > 0) {
        in_.erase(0, pos_);
        pos_ = 0;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;  // closed, failed or timed out
    }
}

bool LineSocket::ReadLine(std::string& line) {
    for (;;) {
        std::size_t nl = in_.find('\n', pos_);
        if (nl != std::string::npos) {
            std::size_t end = nl;
            // The CR is optional: a line ended by LF alone is accepted as well.
            if (end > pos_ && in_[end - 1] == '\r') --end;
            line.assign(in_, pos_, end - pos_);
            pos_ = nl + 1;
            return true;
        }
        // Stops a peer that never sends a line end from growing the buffer without bound.
        if (in_.size() - pos_ > 16384) return false;
        if (!Fill()) return false;
    }
}

// After the buffered bytes, receives straight into the caller's memory. On false, part of the data
// may already be filled and consumed.
bool LineSocket::ReadExact(char* data, std::size_t size) {
    std::size_t done = std::min(size, in_.size() - pos_);
    std::memcpy(data, in_.data() + pos_, done);
    pos_ += done;
    while (done < size) {
        ssize_t n = ::recv(fd_, data + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool LineSocket::Discard(std::uint64_t size) {
    std::uint64_t buffered = std::min<std::uint64_t>(size, in_.size() - pos_);
    pos_ += static_cast<std::size_t>(buffered);
    size -= buffered;
    std::vector<char> scratch(kIoChunk);
    while (size > 0) {
        // Never asks for more than is left to drop, so bytes that follow stay in the socket for
        // the next read.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, scratch.size()));
        ssize_t n = ::recv(fd_, scratch.data(), want, 0);
        if (n > 0) {
            size -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool LineSocket::WriteAll(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool OpenSession(LineSocket& s, const Target& target, std::string& error) {
    if (!s.Connect(target.port)) {
        error = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    std::string line;
    if (!s.ReadLine(line) || line.rfind("200", 0) != 0) {
        error = "greeting: '" + line + "'";
        return false;
    }
    // A direct connection is ready after the greeting.
    if (!target.viaProxy) return true;
    if (!s.WriteAll(target.LoginLine()) || !s.ReadLine(line) || line.rfind("281", 0) != 0) {
        error = "login: '" + line + "'";
        return false;
    }
    return true;
}

}  // namespace bench
