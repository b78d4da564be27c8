// Drives many loopback connections at once through a short script (connect,
// expect a line, send, expect bytes) with non-blocking sockets and epoll.
// Used for the login burst, the concurrent relays and the idle relays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Step {
    enum Kind { Connect, Send, ExpectLine, ExpectBytes };
    Kind kind;
    // Send: the bytes. ExpectLine: the prefix the line must have.
    // ExpectBytes: the bytes expected (empty: any `count` bytes).
    std::string text;
    std::uint64_t count = 0;  // ExpectBytes
};
using Script = std::vector<Step>;

Step ConnectStep();
Step SendStep(std::string bytes);
Step ExpectLineStep(std::string prefix);
Step ExpectBytesStep(std::string bytes);
Step ExpectCountStep(std::uint64_t count);

// One connection. A script without a Connect step runs on the open socket
// `fd`; a finished script leaves the socket open for the next one.
struct Job {
    int fd = -1;
    bool ok = false;
    double startedAt = 0;  // seconds after the run started
    double finishedAt = 0;
};

struct RunOptions {
    int port = 0;    // for Connect steps
    int window = 0;  // most jobs in progress at once per thread; 0: all
    double timeoutSeconds = 30;
    int threads = 1;  // jobs are split evenly among this many threads
};

struct RunSummary {
    int ok = 0;
    int failed = 0;
    double seconds = 0;  // until the last job finished or failed
    std::string firstError;
};

// Runs the script on every job. A failed job's socket is closed.
RunSummary RunScript(std::vector<Job>& jobs, const Script& script, const RunOptions& options);

void CloseJobs(std::vector<Job>& jobs);

}  // namespace bench
