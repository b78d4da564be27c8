#include "bench/upstream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace bench {
namespace {

constexpr char kGreeting[] = "200 bench ready\r\n";
constexpr char kDone[] = "290 done\r\n";
constexpr char kSplitStatus[] = "222 body follows\r\n";
// Without the terminating zero this is 18 bytes.
constexpr std::size_t kSplitStatusSize = sizeof kSplitStatus - 1;
constexpr std::size_t kMaxLine = 1024;
// How long a split reply's body waits after its status line, so that a relay
// in between receives and forwards the status line on its own.
constexpr auto kSplitGap = std::chrono::microseconds(100);
// Echo and split requests are collected whole in memory, so their size needs a ceiling.
constexpr std::size_t kMaxRequest = 65536;
// Work per readiness event, so that one busy connection cannot starve the rest.
constexpr int kReadsPerEvent = 4;
constexpr int kWritesPerEvent = 16;

struct Conn {
    // Sink, Source and Both fall back to Command when their byte counts reach zero. Echo and Split
    // stay for the rest of the connection and answer one request of requestSize bytes after
    // another.
    enum class Mode { Command, Sink, Source, Both, Echo, Split };

    int fd = -1;
    Mode mode = Mode::Command;
    std::string line;     // a command line being received
    std::string request;  // an echo request being received
    std::size_t requestSize = 0;
    std::string out;  // queued reply bytes, sent before any bulk bytes
    // Bytes of `out` before this position have been sent.
    std::size_t outPos = 0;
    std::uint64_t toRead = 0;   // bulk bytes still to receive
    std::uint64_t toWrite = 0;  // bulk bytes still to send
    // Mirrors whether EPOLLOUT is registered, so that Flush calls epoll_ctl only on a change.
    bool watchingOut = false;
    bool closeWhenFlushed = false;
    // Set where a failure can't be returned directly, as in Queue. Callers check it and drop the
    // connection.
    bool broken = false;
    std::string deferred;  // a split reply's body, due at deferredDue
    std::chrono::steady_clock::time_point deferredDue;
};

// Marks listener and control entries in the event data.
char listenerTag;
// Only the addresses matter: they can't equal the address of a Conn.
char controlTag;

// The text after leading spaces must be a number to its last character: "12x", an empty text and
// an overflowing count are refused. `value` may have been written even then, as 12 is for "12x".
bool ParseCount(std::string_view text, std::uint64_t& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class Worker {
public:
    Worker() : scratch_(kIoChunk) { epoll_ = epoll_create1(EPOLL_CLOEXEC); }
    // Frees the connections still open, so it must not run before the worker's loop has ended.
    ~Worker() {
        for (Conn* c : conns_) {
            ::close(c->fd);
            delete c;
        }
        if (epoll_ >= 0) ::close(epoll_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool Valid() const { return epoll_ >= 0; }

    // `tag` comes back with each event and tells Loop what became ready. Registration is
    // level-triggered: a descriptor is reported again for as long as it stays readable.
    void Watch(int fd, void* tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = tag;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    // Takes over an accepted socket. Called from the accepting worker; the
    // epoll registration publishes the connection to this worker.
    void Adopt(int fd) {
        auto* c = new Conn;
        c->fd = fd;
        {
            // conns_ is only read at destruction, after every thread ended.
            std::lock_guard<std::mutex> lk(adoptLock_);
            conns_.push_back(c);
        }
        // The connection has to be in conns_ by now. As soon as it is registered, its worker may
        // handle an event and drop it, and Drop expects to find it there.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) c->broken = true;
    }

    // Runs until `stop` is set. The first worker also owns the listener
    // and the control descriptor.
    void Loop(std::atomic<bool>& stop, int listenFd, std::vector<std::unique_ptr<Worker>>* all) {
        epoll_event events[256];
        // The worker that gets the next accepted connection; only the loop that watches the
        // listener advances it.
        std::size_t next = 0;
        while (!stop.load()) {
            // Sleep at most 200 ms, and no longer than the next deferred body is due.
            auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(200));
            // The 200 ms cap is also how the other workers notice `stop`, since nothing wakes them
            // when the control descriptor closes.
            const auto now = std::chrono::steady_clock::now();
            for (Conn* c : deferred_)
                wait = std::min(wait, std::max(std::chrono::nanoseconds(0), c->deferredDue - now));
            timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                        static_cast<long>(wait.count() % 1000000000)};
            // epoll_pwait2 takes a timeout in nanoseconds. The millisecond timeout of epoll_wait
            // could not express the 100 microsecond gap.
            int n = epoll_pwait2(epoll_, events, 256, &ts, nullptr);
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == &controlTag) {
                    char b[16];
                    // Incoming bytes are ignored; end of file or an error stops all workers.
                    if (::read(controlFd_, b, sizeof b) <= 0) stop.store(true);
                } else if (tag == &listenerTag) {
                    AcceptAll(listenFd, *all, next);
                } else {
                    Conn* c = static_cast<Conn*>(tag);
                    // A descriptor appears at most once in a batch, so freeing the connection here
                    // leaves no later event pointing at it.
                    if (!Handle(c, events[i].events)) Drop(c);
                }
            }
            // After the batch: a connection dropped here has no event left in it.
            SendDueBodies();
        }
    }

    int controlFd_ = -1;

private:
    void AcceptAll(int listenFd, std::vector<std::unique_ptr<Worker>>& all, std::size_t& next) {
        // Accepts at most 64 per event. If more are waiting, the listener is reported again in the
        // next round.
        for (int i = 0; i < 64; ++i) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: give the test a moment instead of spinning.
                if (errno == EMFILE || errno == ENFILE) usleep(10000);
                return;
            }
            int on = 1;
            // Small replies go out at once instead of being held back to be merged with later
            // ones, which would undo the split between status line and body.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The greeting is sent before Adopt because the owning worker may start answering
            // right after it, and the greeting must come first.
            [[maybe_unused]] ssize_t sent = ::send(fd, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
            all[next]->Adopt(fd);
            next = (next + 1) % all.size();
        }
    }

    // Returns false when the connection is to be dropped. Hang-ups and errors also go to Receive,
    // where recv turns them into a result. Flush runs for every event, since received commands may
    // have started bulk output.
    bool Handle(Conn* c, std::uint32_t events) {
        if (c->broken) return false;
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (!Receive(c)) return false;
        }
        return Flush(c);
    }

    void SendDueBodies() {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < deferred_.size();) {
            Conn* c = deferred_[i];
            if (c->deferredDue > now) {
                ++i;
                continue;
            }
            // Taken off the list before sending, and `i` stays where it is because the next entry
            // moves into this place.
            deferred_.erase(deferred_.begin() + static_cast<std::ptrdiff_t>(i));
            std::string body;
            body.swap(c->deferred);
            Queue(c, body.data(), body.size());
            if (c->broken || !Flush(c)) Drop(c);
        }
    }

    // Removes every pointer to the connection before freeing it; one left in deferred_ would be
    // followed later by Loop. The lock is needed because the accepting worker may be adding to
    // conns_ at the same moment.
    void Drop(Conn* c) {
        deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), c), deferred_.end());
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        c->fd = -1;
        std::lock_guard<std::mutex> lk(adoptLock_);
        conns_.erase(std::find(conns_.begin(), conns_.end(), c));
        delete c;
    }

    // Returns false when the peer closed, the socket failed or the data broke a rule. A read that
    // does not fill the buffer ends the loop and saves a call that would most likely find nothing;
    // anything arriving later raises a new event.
    bool Receive(Conn* c) {
        for (int i = 0; i < kReadsPerEvent; ++i) {
            ssize_t n = ::recv(c->fd, scratch_.data(), scratch_.size(), 0);
            if (n > 0) {
                if (!Consume(c, scratch_.data(), static_cast<std::size_t>(n))) return false;
                if (static_cast<std::size_t>(n) < scratch_.size()) break;  // drained
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return false;  // closed or failed
        }
        return !c->broken;
    }

    // Feeds received bytes through the connection's current mode.
    bool Consume(Conn* c, const char* p, std::size_t len) {
        while (len > 0) {
            switch (c->mode) {
                case Conn::Mode::Command: {
                    const char* nl = static_cast<const char*>(std::memchr(p, '\n', len));
                    std::size_t take = nl ? static_cast<std::size_t>(nl - p) + 1 : len;
                    c->line.append(p, take);
                    p += take;
                    len -= take;
                    if (c->line.size() > kMaxLine) return false;
                    if (!nl) return true;
                    std::string line;
                    line.swap(c->line);
                    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                    if (!Command(c, line)) return false;
                    break;
                }
                case Conn::Mode::Sink:
                case Conn::Mode::Both: {
                    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, c->toRead));
                    c->toRead -= take;
                    p += take;
                    len -= take;
                    if (c->toRead == 0 && c->toWrite == 0) {
                        c->mode = Conn::Mode::Command;
                        Queue(c, kDone, sizeof kDone - 1);
                    }
                    if (c->toRead == 0 && c->mode == Conn::Mode::Both) return true;  // ignore extra
                    break;
                }
                case Conn::Mode::Source: return true;  // nothing is expected; dropped
                case Conn::Mode::Echo:
                case Conn::Mode::Split: {
                    std::size_t take = std::min(len, c->requestSize - c->request.size());
                    c->request.append(p, take);
                    p += take;
                    len -= take;
                    if (c->request.size() == c->requestSize) {
                        if (c->mode == Conn::Mode::Echo) {
                            Queue(c, c->request.data(), c->request.size());
                        } else {
                            Queue(c, kSplitStatus, kSplitStatusSize);
                            c->deferred.assign(c->request, kSplitStatusSize);
                            c->deferredDue = std::chrono::steady_clock::now() + kSplitGap;
                            deferred_.push_back(c);
                        }
                        c->request.clear();
                    }
                    break;
                }
            }
            if (c->broken) return false;
        }
        return true;
    }

    bool Command(Conn* c, std::string_view line) {
        std::uint64_t n = 0;
        auto reply = [c](std::string_view text) { Queue(c, text.data(), text.size()); };
        if (StartsWith(line, "AUTHINFO USER") || StartsWith(line, "AUTHINFO PASS")) {
            reply("281 bench accepted\r\n");
        } else if (line == "DATE") {
            reply("111 20260101000000\r\n");
        } else if (line == "MODE READER") {
            reply("200 bench ready\r\n");
        } else if (line == "QUIT") {
            reply("205 bye\r\n");
            c->closeWhenFlushed = true;
        } else if (StartsWith(line, "SINK ") && ParseCount(line.substr(5), n)) {
            c->toRead = n;
            c->mode = Conn::Mode::Sink;
            if (n == 0) {
                c->mode = Conn::Mode::Command;
                reply(kDone);
            }
        } else if (StartsWith(line, "SOURCE ") && ParseCount(line.substr(7), n)) {
            c->toWrite = n;
            c->mode = n > 0 ? Conn::Mode::Source : Conn::Mode::Command;
        } else if (StartsWith(line, "BOTH ") && ParseCount(line.substr(5), n)) {
            c->toRead = c->toWrite = n;
            c->mode = Conn::Mode::Both;
            if (n == 0) {
                c->mode = Conn::Mode::Command;
                reply(kDone);
            }
        } else if (StartsWith(line, "ECHO ") && ParseCount(line.substr(5), n) && n >= 1 && n <= kMaxRequest) {
            c->requestSize = static_cast<std::size_t>(n);
            c->mode = Conn::Mode::Echo;
        } else if (StartsWith(line, "SPLIT ") && ParseCount(line.substr(6), n) && n > kSplitStatusSize &&
                   n <= kMaxRequest) {
            c->requestSize = static_cast<std::size_t>(n);
            c->mode = Conn::Mode::Split;
        } else {
            reply("500 unknown command\r\n");
        }
        return true;
    }

    // Sends at once when nothing is queued (so every call is its own send),
    // otherwise queues behind what is waiting.
    static void Queue(Conn* c, const char* p, std::size_t len) {
        if (c->outPos == c->out.size() && c->toWrite == 0) {
            c->out.clear();
            c->outPos = 0;
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the process.
            ssize_t n = ::send(c->fd, p, len, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    c->broken = true;
                    return;
                }
                n = 0;
            }
            // Keeps what the socket did not take: if 60 of 100 bytes went out, the last 40 are
            // queued. A Flush must follow, because only that asks for the event that sends them.
            p += n;
            len -= static_cast<std::size_t>(n);
        }
        c->out.append(p, len);
    }

    // Sends queued replies, then bulk bytes, as far as the socket takes them.
    bool Flush(Conn* c) {
        for (int i = 0; i < kWritesPerEvent; ++i) {
            const char* p;
            std::size_t len;
            bool bulk = false;
            if (c->outPos < c->out.size()) {
                p = c->out.data() + c->outPos;
                len = c->out.size() - c->outPos;
            } else if (c->toWrite > 0) {
                p = PatternBlock();
                len = static_cast<std::size_t>(std::min<std::uint64_t>(c->toWrite, kIoChunk));
                bulk = true;
            } else {
                break;
            }
            ssize_t n = ::send(c->fd, p, len, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
                break;  // the socket is full: wait for writability
            }
            if (bulk) {
                c->toWrite -= static_cast<std::uint64_t>(n);
                if (c->toWrite == 0) {
                    if (c->mode == Conn::Mode::Source) {
                        c->mode = Conn::Mode::Command;
                    } else if (c->mode == Conn::Mode::Both && c->toRead == 0) {
                        c->mode = Conn::Mode::Command;
                        c->out.append(kDone, sizeof kDone - 1);
                    }
                }
            } else {
                c->outPos += static_cast<std::size_t>(n);
                if (c->outPos == c->out.size()) {
                    c->out.clear();
                    c->outPos = 0;
                }
            }
        }
        const bool pending = c->outPos < c->out.size() || c->toWrite > 0;
        if (!pending && c->closeWhenFlushed) return false;
        if (pending != c->watchingOut) {
            epoll_event ev{};
            ev.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
            ev.data.ptr = c;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
            c->watchingOut = pending;
        }
        return true;
    }

    int epoll_ = -1;
    // Receive buffer shared by all connections of this worker, which works because Consume uses up
    // or copies the bytes before the next recv.
    std::vector<char> scratch_;
    std::vector<Conn*> deferred_;  // connections with a body waiting
    std::mutex adoptLock_;
    // Owns the connections; adoptLock_ guards it while the loops run.
    std::vector<Conn*> conns_;
};

}  // namespace

// Returns the listening socket, or -1 with `port` unchanged.
int ListenLoopback(int& port) {
    // The listener must not block: AcceptAll calls accept until it fails, and a blocking call
    // would halt the first worker's other connections.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname then tells which.
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

void RunUpstreamServer(int listenFd, int controlFd, int workers) {
    // New threads inherit this setting from their creator, so it has to come before the workers
    // start.
    prctl(PR_SET_TIMERSLACK, 1);  // the split-reply gap must not stretch
    std::vector<std::unique_ptr<Worker>> all;
    // All workers exist before any thread starts, because AcceptAll indexes this vector without a
    // lock.
    for (int i = 0; i < std::max(1, workers); ++i) {
        all.push_back(std::make_unique<Worker>());
        if (!all.back()->Valid()) return;
    }
    all[0]->controlFd_ = controlFd;
    all[0]->Watch(listenFd, &listenerTag);
    all[0]->Watch(controlFd, &controlTag);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < all.size(); ++i)
        threads.emplace_back([&, i] { all[i]->Loop(stop, listenFd, &all); });
    // The calling thread serves as the first worker, so this returns only after the stop flag is
    // set.
    all[0]->Loop(stop, listenFd, &all);
    // The threads use `all` and `stop` by reference, so they must end before both are destroyed.
    for (auto& t : threads) t.join();
}

}  // namespace bench
