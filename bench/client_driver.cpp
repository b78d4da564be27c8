#include "bench/client_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "bench/bench_common.h"

namespace bench {

Step ConnectStep() { return Step{Step::Connect, {}, 0}; }
Step SendStep(std::string bytes) { return Step{Step::Send, std::move(bytes), 0}; }
Step ExpectLineStep(std::string prefix) { return Step{Step::ExpectLine, std::move(prefix), 0}; }
// The size is read before the text is moved away; count and text must agree, because Feed uses
// count to bound its comparison with text.
Step ExpectBytesStep(std::string bytes) {
    const std::uint64_t n = bytes.size();
    return Step{Step::ExpectBytes, std::move(bytes), n};
}
// With no text, the bytes are counted but not compared.
Step ExpectCountStep(std::uint64_t count) { return Step{Step::ExpectBytes, {}, count}; }

// Successful jobs keep their connection after a run, so the caller releases them here. Setting -1
// makes a second call harmless.
void CloseJobs(std::vector<Job>& jobs) {
    for (Job& j : jobs) {
        if (j.fd >= 0) ::close(j.fd);
        j.fd = -1;
    }
}

namespace {

constexpr std::size_t kMaxLine = 4096;

// The progress of one job through the script.
struct JobState {
    std::size_t step = 0;
    std::uint64_t got = 0;  // bytes of the current ExpectBytes step
    // Kept between receives, since a line may arrive in several pieces.
    std::string line;       // the line being received
    // Send steps append here and count as done at once; the bytes may leave later, while a
    // following expect step is already waiting.
    std::string out;        // bytes still to send
    std::size_t outPos = 0;
    bool active = false;
    // A non-blocking connect is under way; the step advances once its result is known.
    bool connecting = false;
    bool registered = false;
    // The mask last given to epoll, compared to avoid needless system calls.
    std::uint32_t events = 0;
};

// Runs the script on jobs [begin, end) in the calling thread.
class Runner {
public:
    Runner(std::vector<Job>& jobs, std::size_t begin, std::size_t end, const Script& script,
           const RunOptions& options, int window, Clock::time_point start)
        : jobs_(jobs),
          begin_(begin),
          end_(end),
          script_(script),
          options_(options),
          window_(window),
          start_(start),
          state_(end - begin),
          scratch_(kIoChunk) {}

    RunSummary Run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            summary_.failed = static_cast<int>(end_ - begin_);
            summary_.firstError = std::string("epoll: ") + std::strerror(errno);
            return summary_;
        }
        const auto deadline = start_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options_.timeoutSeconds));
        remaining_ = end_ - begin_;
        next_ = begin_;
        StartMore();
        epoll_event events[512];
        while (remaining_ > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            int n = epoll_wait(epoll_, events, 512, static_cast<int>(std::min<long long>(left.count(), 100)));
            for (int i = 0; i < n; ++i)
                Handle(static_cast<std::size_t>(events[i].data.u64), events[i].events);
            StartMore();
        }
        for (std::size_t i = begin_; i < end_; ++i) {
            if (State(i).active) {
                Fail(i, "timed out");
            } else if (i >= next_) {
                jobs_[i].ok = false;
                ++summary_.failed;
                if (summary_.firstError.empty()) summary_.firstError = "not started before the time limit";
            }
        }
        ::close(epoll_);
        return summary_;
    }

private:
    // Job indexes are global and states local to the range: with begin_ 6, job 8 uses state_[2].
    JobState& State(std::size_t i) { return state_[i - begin_]; }
    double Now() const { return SecondsSince(start_); }

    // A window of zero or less sets no limit. A job may end within Start, which lowers active_
    // again and lets the loop go on.
    void StartMore() {
        while (next_ < end_ && (window_ <= 0 || active_ < window_)) Start(next_++);
    }

    void Start(std::size_t i) {
        Job& job = jobs_[i];
        JobState& st = State(i);
        st = JobState{};
        st.active = true;
        ++active_;
        job.ok = false;
        job.startedAt = Now();
        // A connection kept from an earlier run is not yet known to this runner's epoll instance.
        if (job.fd >= 0) UpdateInterest(i);
        Advance(i);
    }

    // Performs the steps that need no input: connects and sends. Stops at
    // the first step that waits for the peer; completes the job at the end.
    void Advance(std::size_t i) {
        Job& job = jobs_[i];
        JobState& st = State(i);
        // The active test matters on each round, because Flush and UpdateInterest can fail the job
        // underway.
        while (st.active && st.step < script_.size()) {
            const Step& s = script_[st.step];
            if (s.kind == Step::Connect) {
                // A job that already has a connection passes over the step, so a script that
                // begins with a connect can also run on open connections.
                if (job.fd >= 0) {
                    ++st.step;
                    continue;
                }
                if (!StartConnect(i)) return;
                // Handle resumes the script when the connection is established.
                if (st.connecting) return;
                ++st.step;
            } else if (s.kind == Step::Send) {
                st.out.append(s.text);
                ++st.step;
                if (!Flush(i)) return;
            } else {
                UpdateInterest(i);
                return;
            }
        }
        // If output is still waiting, the job stays active and Handle completes it after the last
        // bytes are sent.
        if (st.active && st.outPos == st.out.size()) Complete(i);
    }

    bool StartConnect(std::size_t i) {
        Job& job = jobs_[i];
        JobState& st = State(i);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Fail(i, std::string("socket: ") + std::strerror(errno));
            return false;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Stored before connect so that Fail finds the descriptor and closes it.
        job.fd = fd;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            if (errno != EINPROGRESS) {
                Fail(i, std::string("connect: ") + std::strerror(errno));
                return false;
            }
            st.connecting = true;
        }
        UpdateInterest(i);
        // UpdateInterest may have failed the job, so success is judged by its state.
        return st.active;
    }

    void Handle(std::size_t i, std::uint32_t events) {
        Job& job = jobs_[i];
        JobState& st = State(i);
        if (!st.active) return;
        if (st.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(job.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                Fail(i, std::string("connect: ") + std::strerror(err));
                return;
            }
            st.connecting = false;
            ++st.step;
            Advance(i);
            return;
        }
        if ((events & EPOLLOUT) && !Flush(i)) return;
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            for (int reads = 0; reads < 4 && st.active; ++reads) {
                ssize_t n = ::recv(job.fd, scratch_.data(), scratch_.size(), 0);
                if (n > 0) {
                    if (!Feed(i, scratch_.data(), static_cast<std::size_t>(n))) return;
                    if (static_cast<std::size_t>(n) < scratch_.size()) break;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                Fail(i, n == 0 ? std::string("closed by the peer")
                               : std::string("recv: ") + std::strerror(errno));
                return;
            }
        }
        if (st.active && st.step == script_.size() && st.outPos == st.out.size()) Complete(i);
    }

    // Passes received bytes to the expect steps. False once the job ended.
    bool Feed(std::size_t i, const char* p, std::size_t len) {
        JobState& st = State(i);
        // One receive can satisfy several steps, so the loop goes on with whatever the current
        // step leaves over.
        while (len > 0 && st.active && st.step < script_.size()) {
            const Step& s = script_[st.step];
            if (s.kind == Step::ExpectLine) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', len));
                // Takes up to and including the LF: from "281 ok\r\n200" the first 8 bytes,
                // leaving "200" for the next step.
                std::size_t take = nl ? static_cast<std::size_t>(nl - p) + 1 : len;
                st.line.append(p, take);
                p += take;
                len -= take;
                if (st.line.size() > kMaxLine) {
                    Fail(i, "line too long");
                    return false;
                }
                if (!nl) break;
                // Only the prefix is compared; a line shorter than the prefix fails too.
                if (st.line.compare(0, s.text.size(), s.text) != 0) {
                    // The line end is removed to keep the error text on one line.
                    while (!st.line.empty() && (st.line.back() == '\n' || st.line.back() == '\r'))
                        st.line.pop_back();
                    Fail(i, "expected '" + s.text + "...', got '" + st.line + "'");
                    return false;
                }
                st.line.clear();
                ++st.step;
                Advance(i);
            } else if (s.kind == Step::ExpectBytes) {
                // Takes no more than the step still needs: with count 100 and got 90, a 64-byte
                // piece gives 10 and leaves 54.
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, s.count - st.got));
                // The text is matched at the offset reached so far, so the reply may be split
                // anywhere.
                if (!s.text.empty() && std::memcmp(p, s.text.data() + st.got, take) != 0) {
                    Fail(i, "reply bytes differ from those expected");
                    return false;
                }
                st.got += take;
                p += take;
                len -= take;
                if (st.got == s.count) {
                    // Reset before moving on, because the next byte step counts from zero in the
                    // same field.
                    st.got = 0;
                    ++st.step;
                    Advance(i);
                }
            } else {
                break;  // bytes while the script is still sending: left unread
            }
        }
        return st.active;
    }

    // Sends as much as the socket takes. True means no send error, not that everything went out:
    // the rest stays in st.out and goes when epoll reports room.
    bool Flush(std::size_t i) {
        Job& job = jobs_[i];
        JobState& st = State(i);
        while (st.outPos < st.out.size()) {
            ssize_t n = ::send(job.fd, st.out.data() + st.outPos, st.out.size() - st.outPos, MSG_NOSIGNAL);
            if (n > 0) {
                st.outPos += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            Fail(i, std::string("send: ") + std::strerror(errno));
            return false;
        }
        if (st.outPos == st.out.size()) {
            st.out.clear();
            st.outPos = 0;
        }
        UpdateInterest(i);
        return true;
    }

    void UpdateInterest(std::size_t i) {
        Job& job = jobs_[i];
        JobState& st = State(i);
        std::uint32_t want =
            st.connecting ? EPOLLOUT : (EPOLLIN | (st.outPos < st.out.size() ? EPOLLOUT : 0u));
        if (st.registered && want == st.events) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = i;
        if (epoll_ctl(epoll_, st.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, job.fd, &ev) != 0) {
            Fail(i, std::string("epoll_ctl: ") + std::strerror(errno));
            return;
        }
        st.registered = true;
        st.events = want;
    }

    // The shared end of both outcomes. It leaves the descriptor open: Complete keeps the
    // connection for later use, Fail closes it afterwards.
    void Finish(std::size_t i) {
        Job& job = jobs_[i];
        JobState& st = State(i);
        if (st.registered && job.fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, job.fd, nullptr);
        st.registered = false;
        st.active = false;
        job.finishedAt = Now();
        summary_.seconds = std::max(summary_.seconds, job.finishedAt);
        --active_;
        --remaining_;
    }

    // Has no guard of its own; callers check that the job is active.
    void Complete(std::size_t i) {
        Finish(i);
        jobs_[i].ok = true;
        ++summary_.ok;
    }

    void Fail(std::size_t i, const std::string& why) {
        Job& job = jobs_[i];
        // A second failure of the same job is ignored, so the counters can't drop twice.
        if (!State(i).active) return;
        Finish(i);
        if (job.fd >= 0) ::close(job.fd);
        job.fd = -1;
        job.ok = false;
        ++summary_.failed;
        if (summary_.firstError.empty()) summary_.firstError = why;
    }

    std::vector<Job>& jobs_;
    const std::size_t begin_, end_;
    const Script& script_;
    const RunOptions& options_;
    const int window_;
    const Clock::time_point start_;
    std::vector<JobState> state_;
    std::vector<char> scratch_;
    int epoll_ = -1;
    // The first job not yet started; all from here to end_ are untouched.
    std::size_t next_ = 0;
    // Jobs not yet ended, including those still to start; the loop in Run stops at zero.
    std::size_t remaining_ = 0;
    int active_ = 0;
    RunSummary summary_;
};

}  // namespace

RunSummary RunScript(std::vector<Job>& jobs, const Script& script, const RunOptions& options) {
    // No more threads than jobs, but at least one, which also keeps the divisions below valid for
    // an empty list.
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(options.threads, jobs.size()));
    int window = options.window;
    // The window is shared out, rounded down: 100 over 8 threads gives 12 each. The minimum of 1
    // is needed because 0 would mean no limit.
    if (window > 0) window = std::max(1, window / static_cast<int>(threads));
    const auto start = Clock::now();

    std::vector<RunSummary> parts(threads);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        // The ranges meet without gap or overlap: 10 jobs on 3 threads give 0-3, 3-6 and 6-10, the
        // end excluded.
        const std::size_t begin = jobs.size() * t / threads;
        const std::size_t end = jobs.size() * (t + 1) / threads;
        // The loop's values are captured by copy as they change before the thread may run; the
        // rest is by reference and outlives the join. Each runner writes only its own jobs and its
        // own entry of parts, so no lock is needed.
        auto work = [&, t, begin, end] {
            parts[t] = Runner(jobs, begin, end, script, options, window, start).Run();
        };
        // The calling thread runs the last range itself, after the others have been launched.
        if (t + 1 == threads)
            work();
        else
            pool.emplace_back(work);
    }
    for (auto& th : pool) th.join();

    RunSummary total;
    for (const RunSummary& p : parts) {
        total.ok += p.ok;
        total.failed += p.failed;
        total.seconds = std::max(total.seconds, p.seconds);
        // The first error in range order, which need not be the earliest in time.
        if (total.firstError.empty()) total.firstError = p.firstError;
    }
    return total;
}

}  // namespace bench
