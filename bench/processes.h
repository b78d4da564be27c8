// The proxy and the upstream each run in a child process of their own, so
// that the proxy's CPU time, memory and thread count are its own and the
// descriptor limit applies to each process separately.
//
// A child reports its listening port through a pipe and runs until the
// parent closes its control pipe (or the parent dies: the child then gets
// SIGKILL from the kernel).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept { *this = static_cast<ChildProcess&&>(other); }
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    bool Running() const { return pid_ > 0 && port_ > 0; }
    pid_t Pid() const { return pid_; }
    int Port() const { return port_; }

    // Closes the control pipe and waits for the child to end, at most
    // 15 seconds; then kills it.
    void Stop();

private:
    friend ChildProcess StartProxy();
    friend ChildProcess StartUpstream(int workers);
    friend ChildProcess StartPeerRelay(const std::string& kind, int upstreamPort);

    pid_t pid_ = -1;
    int control_ = -1;
    int port_ = 0;
    std::string tempDir_;  // a peer relay's private configuration, removed by Stop
};

// The NNTP login proxy listening on 127.0.0.1, port chosen by the system.
ChildProcess StartProxy();
// The benchmark upstream (see upstream_server.h).
ChildProcess StartUpstream(int workers);
// Another relay from the system, for comparison: "haproxy" (TCP mode with
// kernel splicing, option splice-auto) or "nginx" (its stream module),
// forwarding a loopback port to the upstream. Its configuration lives in a
// private temporary directory; Stop ends it with SIGTERM by its pid. Not
// Running() when the program is missing or does not start.
ChildProcess StartPeerRelay(const std::string& kind, int upstreamPort);

struct ProcessSample {
    long rssKiB = -1;
    long threads = -1;
    long openFds = -1;
    long fdLimit = -1;
};
bool SampleProcess(pid_t pid, ProcessSample& out);

// User plus system CPU time of a process, threads that ended included.
double ProcessCpuSeconds(pid_t pid);

// Restricts every thread of a process (0: this one) to the CPUs in `cpus`
// (a bit mask of the first 64 CPUs; bit n is CPU n). Threads created later inherit it from
// their creator. False when a thread could not be changed.
bool SetProcessCpus(pid_t pid, unsigned long long cpus);
// The CPUs this process may run on, as such a mask.
unsigned long long CurrentCpus();
// The CPU that was idle the most during a 200 ms sample.
int IdlestCpu();

// How busy the rest of the machine is: the CPU time all processes used
// (from /proc/stat, time stolen by a hypervisor included) minus that of
// this process and the given children, over the time since Restart().
class LoadMeter {
public:
    explicit LoadMeter(std::vector<pid_t> children);
    void Restart();
    // The average number of CPUs others kept busy.
    double OtherCpus() const;

private:
    double OurSeconds() const;

    std::vector<pid_t> children_;
    double machine_ = 0;
    double ours_ = 0;
    double wall_ = 0;
};

}  // namespace bench
