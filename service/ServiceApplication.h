// A small Windows service framework: the service objects of the process,
// the application that installs, uninstalls or serves them according to
// the command line, the service entry function, the service thread with
// its message queue for control requests, and the status reports.
#pragma once

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A failed call of the operating system: the system error code and the
// text "System Error.  Code: %d.\r\n%s", or "A call to an OS function
// failed" for code 0.
class ESystemError : public std::exception {
public:
    explicit ESystemError(DWORD code);
    const char* what() const noexcept override { return message_.c_str(); }
    DWORD ErrorCode() const noexcept { return code_; }

private:
    DWORD code_;
    std::string message_;
};

// Raises ESystemError for the code (by default the calling thread's last error).
[[noreturn]] void ThrowLastSystemError(DWORD code = ::GetLastError());
// The system's message text for an error code, without trailing line breaks.
std::string SystemErrorText(DWORD code);

class TService {
public:
    // Handlers: `result` is true on entry; OnStart sets it to whether the
    // service started, OnStop to whether it stopped.
    using TStartStopEvent = std::function<void(TService& sender, bool& result)>;
    using TServiceEvent = std::function<void(TService& sender)>;

    explicit TService(std::wstring name);
    virtual ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // Registration parameters.
    std::wstring Name;
    std::wstring DisplayName;
    DWORD ServiceType = SERVICE_WIN32_OWN_PROCESS;
    bool Interactive = false;
    DWORD StartType = SERVICE_AUTO_START;
    DWORD ErrorSeverity = SERVICE_ERROR_NORMAL;
    // Empty: the local system account.
    std::wstring ServiceStartName;
    std::wstring Password;
    bool AllowStop = true;
    bool AllowPause = false;
    // Whether the service takes SERVICE_CONTROL_PARAMCHANGE (OnParamChange).
    bool AllowParamChange = false;
    DWORD WaitHint = 5000;

    TStartStopEvent OnStart;
    TStartStopEvent OnStop;
    // The settings changed: take them without a stop. A failure goes to
    // the event log; the service runs on.
    TServiceEvent OnParamChange;
    TServiceEvent AfterInstall;
    TServiceEvent AfterUninstall;

    // The state last reported to the Service Control Manager.
    DWORD Status() const { return status_.load(); }
    // Makes the next report of the stopped state a failure with this
    // service-specific exit code (Win32 exit code
    // ERROR_SERVICE_SPECIFIC_ERROR), so that the manager records the
    // failure and applies the recovery actions; 0 makes it a clean stop
    // again. A start handler that fails without choosing a code stops with
    // kStartFailedExitCode; one that raises an error with the same code.
    void SetExitCode(DWORD code) { exitCode_ = code; }
    DWORD ExitCode() const { return exitCode_.load(); }
    static constexpr DWORD kStartFailedExitCode = 1;
    // The start arguments, the service name first.
    const std::vector<std::wstring>& Params() const { return params_; }

    // Installs the service in the manager `scm` and calls AfterInstall; a
    // failure raises an error.
    void Install(SC_HANDLE scm);
    // Deletes the service and calls AfterUninstall; a failure raises an
    // error.
    void Uninstall(SC_HANDLE scm);

    // Serves the service on a thread of the dispatcher: registers the
    // control callback, runs the service thread and reports stopped when it
    // has ended.
    void Main(DWORD argc, LPWSTR* argv);
    // Called by the control callback: queues the control code for the
    // service thread.
    void Controller(DWORD code);

private:
    static DWORD WINAPI ThreadEntry(LPVOID self);
    void Execute();
    // Handles queued messages: waits for them while `wait` and the thread
    // is not told to end, otherwise only takes those already queued.
    void ProcessRequests(bool wait);
    void DoControl(DWORD code);
    // Reports the state; a failed report goes to the event log.
    void ReportStatus(DWORD state);
    void LogError(const std::string& text);

    std::vector<std::wstring> params_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    std::atomic<DWORD> status_{SERVICE_STOPPED};
    std::atomic<DWORD> exitCode_{0};
    std::atomic<DWORD> threadId_{0};
    std::mutex reportLock_;
    DWORD checkPoint_ = 0;
    bool terminated_ = false;  // service thread only
};

class TServiceApplication {
public:
    TServiceApplication();
    ~TServiceApplication();
    TServiceApplication(const TServiceApplication&) = delete;
    TServiceApplication& operator=(const TServiceApplication&) = delete;

    // Creates the hidden window of the application on the calling thread,
    // the thread of the message loop (once; without a desktop there is none).
    void Initialize();
    // Takes ownership of a service object.
    void Add(std::unique_ptr<TService> service);
    // The service object of that name, compared without regard to case.
    TService* Find(const std::wstring& name) const;
    const std::vector<std::unique_ptr<TService>>& Services() const { return services_; }

    // By the command line: /install, else /uninstall (each with or without
    // /silent), else serve the services until they have stopped.
    void Run();
    // Installs or uninstalls every service; failures and, unless silent,
    // success are shown in message dialogs. Raises an error when the
    // Service Control Manager cannot be opened.
    void RegisterServices(bool install, bool silent);

    // Sends the application's errors to the event log (source: the
    // program's file name) instead of dialogs, as serving does.
    void LogErrorsToEventLog();

    // The hidden window, or null.
    HWND Handle() const { return window_; }

private:
    void Serve();

    std::vector<std::unique_ptr<TService>> services_;
    HWND window_ = nullptr;
};

extern TServiceApplication ServiceApplication;

// The window class of the application's hidden window.
inline constexpr const wchar_t* kServiceApplicationWindowClass = L"TarnwickServiceApplication";

namespace svc {

// The program's full path.
std::wstring ModuleFileName();
// Its file name with the extension, without folder: the event source of
// the service application itself.
std::wstring ExeFileName();

}  // namespace svc
