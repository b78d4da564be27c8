// Runs one of the built programs as a child process with a chosen store
// root, reading its output without ever waiting longer than a given time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace control_test {

class ChildProcess {
public:
    ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& registryRoot);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line containing `text` arrives; that
    // line, or empty on timeout or end of output.
    std::string WaitForLine(const std::string& text, int timeoutMs = 30000);
    // Reads standard error until pred(everything read from it) holds;
    // false on timeout or end of output.
    bool WaitForErr(const std::function<bool(const std::string& err)>& pred, int timeoutMs = 30000);
    // While held, standard error is not read at all: the child's writes to
    // it block once the pipe is full, as with a reader that has stalled.
    void HoldErr(bool held) { errHeld_ = held; }
    void Signal(int sig);
    // The exit code, or -1 when the child did not end in time or was killed.
    int Wait(int timeoutMs = 30000);
    // Everything read so far (the rest is read by Wait).
    const std::string& Out() const { return out_; }
    pid_t Pid() const { return pid_; }
    const std::string& Err() const { return err_; }

private:
    bool ReadSome(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t scanned_ = 0;
    bool errHeld_ = false;
};

// Runs a program to its end; its exit code, standard output in `out`.
int RunToEnd(const std::string& exe, const std::vector<std::string>& args, const std::string& registryRoot,
             std::string* out = nullptr, std::string* err = nullptr);

// The settings key as tarnwick-reg names it (HKLM\...\Settings).
std::string ToolSettingsKey();

// Sets a text value of the settings key in the store at `registryRoot` with
// the built tarnwick-reg; a failure of the tool fails the test (check with
// ASSERT_NO_FATAL_FAILURE).
void RegAdd(const std::string& registryRoot, const std::string& name, const std::string& text);

// Standard error without the connection log's lines (each begins with its
// time, "YYYY-MM-DDT", and names the client), for tests of the other lines.
std::string WithoutConnectionLog(const std::string& err);

}  // namespace control_test
