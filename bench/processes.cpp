#include "bench/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/upstream_server.h"
#include "engine/IdMappedPortNNTP.h"

namespace bench {
namespace {

// Descriptor numbers inside a child.
constexpr int kChildControl = 3;
constexpr int kChildReport = 4;

// The port travels as the raw bytes of an int, which works because both ends are the same program
// after a fork. Port 0 tells the parent that the start failed.
void ReportPort(int port) {
    [[maybe_unused]] ssize_t n = ::write(kChildReport, &port, sizeof port);
    ::close(kChildReport);
}

// Bytes that arrive are thrown away; only the closing of the last write end counts, or a read
// error other than an interrupted call.
void WaitForEndOfFile(int fd) {
    char b[16];
    for (;;) {
        ssize_t n = ::read(fd, b, sizeof b);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

// Forks a child that runs `body`. The child keeps only stdin, stdout,
// stderr, the control pipe's read end and the report pipe's write end, so
// that descriptors of other children (their control pipes above all) do not
// leak into it. The parent must have no other threads at this point.
void Spawn(const std::function<void()>& body, pid_t& pid, int& control, int& port) {
    int ctl[2], rep[2];
    // These values are set before anything can fail, so an early return leaves a child that is not
    // Running() and for which Stop() has nothing to do.
    pid = -1;
    control = -1;
    port = 0;
    if (::pipe2(ctl, O_CLOEXEC) != 0) return;
    if (::pipe2(rep, O_CLOEXEC) != 0) {
        ::close(ctl[0]);
        ::close(ctl[1]);
        return;
    }
    // Buffered text would be copied by the fork and could then be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come. The changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(1);
        // Both pipe ends are first copied to numbers from 1000 up. Otherwise dup2 onto 3 could
        // overwrite the other end, if that happened to be descriptor 3. close_range then removes
        // the copies along with everything else above 4.
        int c = ::fcntl(ctl[0], F_DUPFD, 1000);
        int r = ::fcntl(rep[1], F_DUPFD, 1000);
        ::dup2(c, kChildControl);
        ::dup2(r, kChildReport);
        ::close_range(kChildReport + 1, ~0u, 0);
        RaiseFileLimit();
        // Afterwards _exit skips the exit handlers and static destructors inherited from the
        // parent, which are the parent's to run.
        body();
        ::_exit(0);
    }
    ::close(ctl[0]);
    ::close(rep[1]);
    if (pid < 0) {
        ::close(ctl[1]);
        ::close(rep[0]);
        return;
    }
    control = ctl[1];
    // Waits up to 15 s for the port. A child that dies early closes its write end, which wakes
    // poll, and the short read gives port 0. After a timeout the port is 0 too, but pid stays set,
    // so Stop() still ends the child.
    pollfd p{rep[0], POLLIN, 0};
    if (::poll(&p, 1, 15000) == 1 && ::read(rep[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(rep[0]);
}

// Returns the number after `key`, or -1 when the key is absent. strtol skips the blanks and stops
// at the unit: "VmRSS:   1234 kB" gives 1234.
long StatusField(const std::string& status, const char* key) {
    std::size_t at = status.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// Reads until nothing more comes instead of asking for the size, because files under /proc report
// a size of 0. A file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

const char* const kPeerFiles[] = {"relay.cfg", "nginx.pid", "error.log", "access.log"};

void RemovePeerFiles(const std::string& dir) {
    for (const char* f : kPeerFiles) ::unlink((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
}

// A configuration relaying 127.0.0.1:port to 127.0.0.1:upstreamPort.
std::string PeerConfig(const std::string& kind, const std::string& dir, int port, int upstreamPort) {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string up = "127.0.0.1:" + std::to_string(upstreamPort);
    if (kind == "haproxy")
        return "global\n  maxconn 4000\n"
               "defaults\n  mode tcp\n  option splice-auto\n  timeout connect 5s\n"
               "  timeout client 1h\n  timeout server 1h\n"
               "listen relay\n  bind " +
               listen + "\n  server upstream " + up + "\n";
    // One process, no master: its CPU time is the relay's.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " +
        dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n";
    if (::access("/usr/lib/nginx/modules/ngx_stream_module.so", R_OK) == 0)
        conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
    conf +=
        "events { worker_connections 8000; }\n"
        "stream { server { listen " +
        listen + "; proxy_pass " + up + "; tcp_nodelay on; } }\n";
    return conf;
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Stop();
        pid_ = other.pid_;
        control_ = other.control_;
        port_ = other.port_;
        other.pid_ = -1;
        other.control_ = -1;
        other.port_ = 0;
        tempDir_ = std::move(other.tempDir_);
        other.tempDir_.clear();
    }
    return *this;
}

void ChildProcess::Stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (!tempDir_.empty()) {
        // A peer relay does not watch the control pipe.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        RemovePeerFiles(tempDir_);
        tempDir_.clear();
    }
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 1500; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            port_ = 0;
            return;
        }
        ::usleep(10000);
    }
    std::fprintf(stderr, "child %d did not stop within 15 s; killing it\n", static_cast<int>(pid_));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    port_ = 0;
}

ChildProcess StartProxy() {
    ChildProcess child;
    Spawn(
        [] {
            TIdServerInstance<TIdMappedNNTP> proxy;
            // As the controller runs it: every session in a session table.
            proxy.Sessions = std::make_shared<TIdSessionTable>();
            proxy.DefaultPort = 0;
            TIdSocketHandle binding;
            binding.IP = "127.0.0.1";
            binding.Port = 0;
            proxy.Bindings.push_back(binding);
            try {
                proxy.SetActive(true);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "proxy: %s\n", e.what());
                ReportPort(0);
                return;
            }
            ReportPort(proxy.Bindings[0].BoundPort);
            WaitForEndOfFile(kChildControl);
            try {
                proxy.SetActive(false);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "proxy deactivation: %s\n", e.what());
                ::_exit(1);  // threads still run; do not wait for them
            }
        },
        child.pid_, child.control_, child.port_);
    return child;
}

ChildProcess StartUpstream(int workers) {
    ChildProcess child;
    Spawn(
        [workers] {
            int port = 0;
            int fd = ListenLoopback(port);
            // The socket already listens at this point, so clients that connect right after the
            // report wait in the backlog until the server loop accepts them.
            ReportPort(fd < 0 ? 0 : port);
            if (fd < 0) return;
            RunUpstreamServer(fd, kChildControl, workers);
        },
        child.pid_, child.control_, child.port_);
    return child;
}

ChildProcess StartPeerRelay(const std::string& kind, int upstreamPort) {
    ChildProcess child;
    char dirTemplate[] = "/tmp/tarnwick-bench-XXXXXX";
    if (!::mkdtemp(dirTemplate)) return child;
    const std::string dir = dirTemplate;
    Spawn(
        [&] {
            // A free port: bound by the system, released for the relay.
            int port = 0;
            const int fd = ListenLoopback(port);
            if (fd >= 0) ::close(fd);
            const std::string config = dir + "/relay.cfg";
            FILE* f = fd >= 0 ? std::fopen(config.c_str(), "w") : nullptr;
            if (!f) {
                ReportPort(0);
                return;
            }
            std::fputs(PeerConfig(kind, dir, port, upstreamPort).c_str(), f);
            std::fclose(f);
            ReportPort(port);
            ::close(kChildControl);
            if (kind == "haproxy")
                ::execlp("haproxy", "haproxy", "-db", "-q", "-f", config.c_str(), nullptr);
            else
                ::execlp("nginx", "nginx", "-q", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
                         config.c_str(), nullptr);
            ::_exit(127);
        },
        child.pid_, child.control_, child.port_);
    child.tempDir_ = dir;
    // Running once it accepts a connection (or given up after 5 s).
    bool up = false;
    for (int i = 0; i < 500 && child.port_ > 0 && !up; ++i) {
        int status = 0;
        if (::waitpid(child.pid_, &status, WNOHANG) == child.pid_) {
            child.pid_ = -1;
            break;
        }
        LineSocket probe;
        up = probe.Connect(child.port_, 1);
        if (!up) ::usleep(10000);
    }
    if (!up) child.Stop();
    return child;
}

// sched_setaffinity changes a single thread, hence the walk over the task directory. A failure
// does not end the walk; the remaining threads are still changed.
bool SetProcessCpus(pid_t pid, unsigned long long cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Bit n selects CPU n: a mask of 5 gives CPUs 0 and 2.
    for (int cpu = 0; cpu < 64; ++cpu)
        if (cpus & (1ull << cpu)) CPU_SET(cpu, &set);
    const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool ok = true;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (sched_setaffinity(tid, sizeof set, &set) != 0) ok = false;
    }
    closedir(d);
    return ok;
}

// If the affinity can't be read, every bit is set, so that callers exclude no CPU.
unsigned long long CurrentCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return ~0ull;
    unsigned long long mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= 1ull << cpu;
    return mask;
}

int IdlestCpu() {
    auto idleTimes = [] {
        std::vector<unsigned long long> idle;
        const std::string stat = ReadFile("/proc/stat");
        std::size_t at = 0;
        while ((at = stat.find("\ncpu", at)) != std::string::npos) {
            ++at;
            int cpu = -1;
            unsigned long long v[5] = {};
            // The kernel writes these counters: no field overflows its type.
            // NOLINTNEXTLINE(cert-err34-c)
            if (std::sscanf(stat.c_str() + at, "cpu%d %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                            &v[3]) == 5 &&
                cpu >= 0) {
                if (idle.size() <= static_cast<std::size_t>(cpu))
                    idle.resize(static_cast<std::size_t>(cpu) + 1);
                idle[static_cast<std::size_t>(cpu)] = v[3];
            }
        }
        return idle;
    };
    const auto before = idleTimes();
    ::usleep(200000);
    const auto after = idleTimes();
    int best = -1;
    unsigned long long bestIdle = 0;
    const unsigned long long allowed = CurrentCpus();
    for (std::size_t i = 0; i < std::min(before.size(), after.size()) && i < 64; ++i) {
        if ((allowed & (1ull << i)) && after[i] - before[i] >= bestIdle) {
            bestIdle = after[i] - before[i];
            best = static_cast<int>(i);
        }
    }
    return best < 0 ? 0 : best;
}

// Returns false and leaves `out` untouched when the status file can't be read, for instance
// because the process is gone.
bool SampleProcess(pid_t pid, ProcessSample& out) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string status = ReadFile(dir + "/status");
    if (status.empty()) return false;
    out.rssKiB = StatusField(status, "VmRSS:");
    out.threads = StatusField(status, "Threads:");

    out.openFds = 0;
    if (DIR* d = opendir((dir + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++out.openFds;
        closedir(d);
    }
    const std::string limits = ReadFile(dir + "/limits");
    // The soft limit is the first number after the label, so "Max open files 1024 4096 files"
    // gives 1024.
    std::size_t at = limits.find("Max open files");
    if (at != std::string::npos)
        out.fdLimit = std::strtol(limits.c_str() + at + std::strlen("Max open files"), nullptr, 10);
    return true;
}

// Prefers the process's CPU clock, which is finer than the ticks in /proc. Returns -1 when both
// ways fail.
double ProcessCpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    // Fallback: utime and stime (fields 14 and 15) in clock ticks.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. Two characters on is field 3, the state.
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    const char* p = stat.c_str() + paren + 2;
    unsigned long long utime = 0, stime = 0;
    // NOLINTNEXTLINE(cert-err34-c): the kernel's counters fit their type
    if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// Sums the first line of /proc/stat, which covers all CPUs. Idle and iowait are parsed only to
// reach the fields behind them.
double MachineBusySeconds() {
    const std::string stat = ReadFile("/proc/stat");
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    // NOLINTNEXTLINE(cert-err34-c): the kernel's counters fit their type
    if (std::sscanf(stat.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                    &iowait, &irq, &softirq, &steal) < 8)
        return 0;
    return static_cast<double>(user + nice + system + irq + softirq + steal) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The monotonic clock is unaffected when the system time is set.
double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

LoadMeter::LoadMeter(std::vector<pid_t> children) : children_(std::move(children)) { Restart(); }

double LoadMeter::OurSeconds() const {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    double sum = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    // A child that can't be read yields -1, which counts as 0 here.
    for (pid_t pid : children_) sum += std::max(0.0, ProcessCpuSeconds(pid));
    return sum;
}

void LoadMeter::Restart() {
    machine_ = MachineBusySeconds();
    ours_ = OurSeconds();
    wall_ = WallSeconds();
}

// If 2 s have passed, the machine was busy for 5 CPU seconds and 3 of them were ours, the result
// is 1.0. The two sources differ in resolution, so a slightly negative difference is raised to 0.
double LoadMeter::OtherCpus() const {
    const double wall = WallSeconds() - wall_;
    if (wall <= 0) return 0;
    const double others = (MachineBusySeconds() - machine_) - (OurSeconds() - ours_);
    return std::max(0.0, others / wall);
}

}  // namespace bench
