#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "control/DMProxy.h"
#include "support/wait.h"

extern char** environ;

namespace control_test {

using testing_support::Clock;
using testing_support::MsLeft;

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& registryRoot) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child gets the default signal handling and mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TARNWICK_REGISTRY_ROOT=", 23) != 0) envStrings.emplace_back(*e);
    envStrings.push_back("TARNWICK_REGISTRY_ROOT=" + registryRoot);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{exe};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    if (posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::ReadSome(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errHeld_ ? -1 : errFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return false;
    bool any = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || fds[i].fd < 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            any = true;
        } else {
            ::close(i == 0 ? outFd_ : errFd_);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
    return any || outFd_ >= 0 || errFd_ >= 0;
}

// Lines passed over are consumed too: with "pid 7\nTarn" read, a search for "pid " returns "pid 7"
// and leaves scanned_ at 6, and "Tarn" waits for its newline.
std::string ChildProcess::WaitForLine(const std::string& text, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t nl;
        while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
            std::string line = out_.substr(scanned_, nl - scanned_);
            scanned_ = nl + 1;
            if (line.find(text) != std::string::npos) return line;
        }
        if (outFd_ < 0 || MsLeft(deadline) == 0) return {};
        ReadSome(MsLeft(deadline));
    }
}

bool ChildProcess::WaitForErr(const std::function<bool(const std::string& err)>& pred, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred(err_)) return true;
        if (errFd_ < 0 || MsLeft(deadline) == 0) return false;
        ReadSome(MsLeft(deadline));
    }
}

void ChildProcess::Signal(int sig) {
    // A pid of -1 would make kill signal every process it may reach.
    if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Both pipes are drained before the exit is awaited, because a child blocked on a full pipe
    // would never end.
    while (outFd_ >= 0 || errFd_ >= 0) {
        if (MsLeft(deadline) == 0) return -1;
        ReadSome(MsLeft(deadline));
    }
    // Its output has ended; the exit follows.
    int status = 0;
    if (!testing_support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, deadline))
        return -1;
    // The child is reaped, so its number may be reused; the destructor and Signal must not touch
    // it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunToEnd(const std::string& exe, const std::vector<std::string>& args, const std::string& registryRoot,
             std::string* out, std::string* err) {
    // After a timeout the caller gets -1 and the partial output, and the destructor kills the
    // child.
    ChildProcess child(exe, args, registryRoot);
    int rc = child.Wait();
    if (out) *out = child.Out();
    if (err) *err = child.Err();
    return rc;
}

std::string WithoutConnectionLog(const std::string& err) {
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        const bool logLine = line.size() > 11 && line[4] == '-' && line[7] == '-' && line[10] == 'T' &&
                             line.find(" client=") != std::string::npos;
        if (!logLine) kept += line;
        start = end;
    }
    return kept;
}

std::string ToolSettingsKey() { return std::string("HKLM\\") + kSettingsKey + "\\" + kSettingsSection; }

void RegAdd(const std::string& registryRoot, const std::string& name, const std::string& text) {
    std::string err;
    ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, {"add", ToolSettingsKey(), "/v", name, "/d", text, "/f"},
                       registryRoot, nullptr, &err),
              0)
        << name << ": " << err;
}

}  // namespace control_test
