// The Windows suites' runner of system commands: CreateProcess with the
// standard handles set (output to a pipe or to NUL), then the exit code.
#include "support/windows/command.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/windows/wide.h"

namespace testing_support {

namespace {

// Starts a command line as a child process with NUL or a pipe as its standard handles, collects
// its output when asked and returns its exit code. The order matters: open the handles, start the
// child, drain the pipe to its end, then wait for the exit. Each failed step becomes a test
// failure carrying the text SystemWords makes of the error code, and returns -1. Handle closes
// what was opened on whichever path the function leaves.
std::string SystemWords(DWORD code) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // The call returns 0 when it has no text for the code, and the bare number is used instead.
    std::string words = n ? std::string(text, n) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
    return words;
}

// Null and INVALID_HANDLE_VALUE both mean nothing to close: CreateFileW reports failure with the
// latter, and unused pipe ends stay null.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

}  // namespace

int RunCommand(const std::string& commandLine, std::string* out) {
    // TRUE makes the handles inheritable, without which the child could not use them as its
    // standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle nul, readEnd, writeEnd;
    nul.h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open NUL for " << commandLine << ": " << SystemWords(::GetLastError());
        return -1;
    }
    if (out) {
        // Inheritance is taken back from the read end, which belongs to this process alone.
        if (!::CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0) ||
            !::SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0)) {
            ADD_FAILURE() << "cannot make a pipe for " << commandLine << ": "
                          << SystemWords(::GetLastError());
            return -1;
        }
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.h;
    si.hStdOutput = out ? writeEnd.h : nul.h;
    si.hStdError = nul.h;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line it is given, so it gets a writable copy.
    std::wstring line = Widen(commandLine);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &si, &pi)) {
        ADD_FAILURE() << "cannot run " << commandLine << ": " << SystemWords(::GetLastError());
        return -1;
    }
    ::CloseHandle(pi.hThread);
    Handle process{pi.hProcess};
    if (out) {
        // Only the child holds the pipe's write end now, so the read ends
        // when the program does.
        ::CloseHandle(writeEnd.h);
        // Cleared so that the destructor does not close the same handle a second time.
        writeEnd.h = nullptr;
        out->clear();
        char buf[512];
        DWORD n = 0;
        while (::ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n) out->append(buf, n);
    }
    DWORD code = 0;
    // Waiting follows the reading because a child blocked on a full pipe would never exit.
    if (::WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.h, &code)) {
        ADD_FAILURE() << "cannot wait for " << commandLine << ": " << SystemWords(::GetLastError());
        return -1;
    }
    return static_cast<int>(code);
}

}  // namespace testing_support
