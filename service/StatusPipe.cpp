// The status pipe: its server thread and its client.
#include "service/StatusPipe.h"

#include <sddl.h>

#include <vector>

#include "service/ServiceApplication.h"

namespace {

constexpr DWORD kBufferSize = 64 * 1024;
// A client that connects and never reads is given up on after this long.
constexpr DWORD kClientWaitMs = 5000;

}  // namespace

TStatusPipeServer::TStatusPipeServer(std::wstring name, std::function<std::string()> status)
    : name_(std::move(name)), status_(std::move(status)) {
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) ThrowLastSystemError();
    HANDLE first = NewInstance(true);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        ::CloseHandle(stop_);
        ThrowLastSystemError(code);
    }
    thread_ = std::thread([this, first] { Serve(first); });
}

TStatusPipeServer::~TStatusPipeServer() {
    ::SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    ::CloseHandle(stop_);
}

HANDLE TStatusPipeServer::NewInstance(bool first) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStatusPipeSecurity, SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // The first instance makes sure no other process owns the name.
    // Duplex only so that the server can tell when the client has closed
    // its end (a read then fails): a disconnect before that would drop
    // what the client has not read yet.
    const DWORD mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE pipe =
        ::CreateNamedPipeW(name_.c_str(), mode,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                           PIPE_UNLIMITED_INSTANCES, kBufferSize, 0, 0, &attributes);
    const DWORD code = ::GetLastError();
    ::LocalFree(descriptor);
    ::SetLastError(code);
    return pipe;
}

namespace {

// Waits for an operation pending on `overlapped` until it completes (true),
// the stop event is set (`stopped`) or `ms` have passed. One that has not
// completed is cancelled and waited for, so nothing is written into
// `overlapped` once this returns.
bool FinishPending(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD ms, bool& stopped) {
    HANDLE waits[] = {stop, overlapped.hEvent};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, ms);
    stopped = woke == WAIT_OBJECT_0;
    if (woke != WAIT_OBJECT_0 + 1) ::CancelIo(pipe);
    DWORD n = 0;
    return ::GetOverlappedResult(pipe, &overlapped, &n, TRUE) != FALSE && woke == WAIT_OBJECT_0 + 1;
}

}  // namespace

void TStatusPipeServer::Serve(HANDLE pipe) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (pipe != INVALID_HANDLE_VALUE && overlapped.hEvent) {
        ::ResetEvent(overlapped.hEvent);
        bool connected = ::ConnectNamedPipe(pipe, &overlapped) != FALSE;
        if (!connected) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (code == ERROR_IO_PENDING) {
                bool stopped = false;
                connected = FinishPending(pipe, overlapped, stop_, INFINITE, stopped);
                if (stopped) break;
            }
        }
        if (connected) {
            std::string text;
            try {
                text = status_ ? status_() : std::string();
            } catch (const std::exception&) {
                text = "{\"error\": \"the status could not be read\"}";
            }
            // One message: the reader knows where it ends.
            ::ResetEvent(overlapped.hEvent);
            bool stopped = false;
            if (!::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &overlapped) &&
                ::GetLastError() == ERROR_IO_PENDING) {
                FinishPending(pipe, overlapped, stop_, kClientWaitMs, stopped);
                if (stopped) break;
            }
            // Until the client has read it all and closed its end.
            ::ResetEvent(overlapped.hEvent);
            char ignored = 0;
            if (!::ReadFile(pipe, &ignored, 1, nullptr, &overlapped) &&
                ::GetLastError() == ERROR_IO_PENDING) {
                FinishPending(pipe, overlapped, stop_, kClientWaitMs, stopped);
                if (stopped) break;
            }
        }
        ::DisconnectNamedPipe(pipe);
        if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    }
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    if (overlapped.hEvent) ::CloseHandle(overlapped.hEvent);
}

std::optional<std::string> ReadStatusPipe(const wchar_t* name, DWORD& code) {
    code = NO_ERROR;
    HANDLE pipe = ::CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY) {
        if (::WaitNamedPipeW(name, 1000))
            pipe = ::CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        code = ::GetLastError();
        return std::nullopt;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    // The status is one message, read in pieces until it is complete.
    std::string text;
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
            text.append(buffer.data(), n);
            break;
        }
        code = ::GetLastError();
        if (code != ERROR_MORE_DATA) break;
        code = NO_ERROR;
        text.append(buffer.data(), n);
    }
    ::CloseHandle(pipe);
    if (code != NO_ERROR) return std::nullopt;
    return text;
}
