// The service's status for the tray: a named pipe on which the running
// service answers every client with one text, the status as JSON, and
// closes. Only Administrators and SYSTEM may open it (its DACL is
// protected and admits those two alone): the status names every client
// and server address, which a normal user's tray sees only elevated.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

// The pipe of the program's service.
inline constexpr const wchar_t* kStatusPipeName = L"\\\\.\\pipe\\TarnwickStatus";
// The security descriptor of the pipe, in the system's string form.
inline constexpr const wchar_t* kStatusPipeSecurity = L"D:P(A;;GA;;;BA)(A;;GA;;;SY)";

class TStatusPipeServer {
public:
    // Starts answering on `name` with what `status` gives at each
    // connection (called on the server's thread). Raises ESystemError when
    // the pipe cannot be made (another process holds the name).
    TStatusPipeServer(std::wstring name, std::function<std::string()> status);
    // Stops answering and closes the pipe.
    ~TStatusPipeServer();
    TStatusPipeServer(const TStatusPipeServer&) = delete;
    TStatusPipeServer& operator=(const TStatusPipeServer&) = delete;

private:
    HANDLE NewInstance(bool first);
    void Serve(HANDLE pipe);

    std::wstring name_;
    std::function<std::string()> status_;
    HANDLE stop_ = nullptr;
    std::thread thread_;
};

// Reads the status from the pipe. On failure nothing, and `error` says
// why: the system's error code (ERROR_ACCESS_DENIED: the caller is no
// administrator; ERROR_FILE_NOT_FOUND: no service answers) in `code`.
std::optional<std::string> ReadStatusPipe(const wchar_t* name, DWORD& code);
