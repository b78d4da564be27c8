// The service framework.
#include "service/ServiceApplication.h"

#include <cstdio>
#include <cwchar>
#include <thread>

#include "base/AsciiText.h"
#include "control/Application.h"
#include "control/DMProxy.h"
#include "service/EventLog.h"
#include "service/ScHandle.h"

// Runs services under the Service Control Manager, or installs and uninstalls them when a
// command-line switch asks for it. When serving, the control dispatcher has a thread of its own
// while the application's message loop runs on the caller's. The dispatcher leads to ServiceEntry,
// which finds the service by name and enters Main; Main starts a second thread for Execute and
// waits for it to end. Control codes arrive in Controller and are posted to that second thread, so
// the service's handlers run there one at a time. Services must be added before Run, which builds
// its table from those present.
TServiceApplication ServiceApplication;

namespace {

// The thread message that carries a control code to the service thread.
constexpr UINT CM_SERVICE_CONTROL_CODE = WM_USER + 1;

const char* ControlName(DWORD code) {
    switch (code) {
        case SERVICE_CONTROL_STOP: return "stop";
        case SERVICE_CONTROL_PAUSE: return "pause";
        case SERVICE_CONTROL_CONTINUE: return "continue";
        case SERVICE_CONTROL_INTERROGATE: return "interrogate";
        case SERVICE_CONTROL_SHUTDOWN: return "shutdown";
        case SERVICE_CONTROL_PARAMCHANGE: return "paramchange";
        default: return "control";
    }
}

// The prefix of the service's own log entries, such as "Service failed on start: " before the
// exception's text.
std::string FailedOn(const char* what, const char* message) {
    return std::string("Service failed on ") + what + ": " + message;
}

void ShowDialog(const std::wstring& text, const wchar_t* caption, UINT icon) {
    ::MessageBoxW(nullptr, text.c_str(), caption, MB_OK | icon);
}

// The service whose control callback the Service Control Manager calls.
// A process of type SERVICE_WIN32_OWN_PROCESS serves exactly one.
std::atomic<TService*> servedService{nullptr};

// Does no work itself: Controller only posts the code on, so the manager is not kept waiting for a
// handler to finish.
void WINAPI ControlCallback(DWORD code) {
    if (TService* service = servedService.load()) service->Controller(code);
}

void WINAPI ServiceEntry(DWORD argc, LPWSTR* argv) {
    // The manager passes the service's name as the first argument. A name that was not added is
    // ignored, and no control handler is registered for it.
    TService* service = argc > 0 && argv ? ServiceApplication.Find(argv[0]) : nullptr;
    if (!service) return;
    // Set before Main, because codes can arrive as soon as Main has registered the callback.
    servedService = service;
    service->Main(argc, argv);
}

// The application's hidden window. The system's end-of-session message is
// marked handled, so that a user logging off never ends the message loop
// and with it the process.
LRESULT CALLBACK ApplicationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_QUERYENDSESSION: return TRUE;
        case WM_ENDSESSION: return 0;
        default: return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// A logoff reaches a console program as a console control event too; the
// service process ignores it rather than letting the default handler end
// the process.
BOOL WINAPI IgnoreLogoff(DWORD type) { return type == CTRL_LOGOFF_EVENT ? TRUE : FALSE; }

}  // namespace

// ---- errors -----------------------------------------------------------------

std::string SystemErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, so the parameter is really the address of a pointer and
    // LocalFree must release it. Inserts are ignored because some system texts contain
    // placeholders such as %1 and there are no arguments for them here.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    // System texts usually end in a line break. Without it the result can stand inside a sentence,
    // as in the parentheses of a longer message.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return Narrow(text);
}

ESystemError::ESystemError(DWORD code) : code_(code) {
    // Code 0 means no error was recorded, and the system's text for it would speak of success.
    if (code == 0) {
        message_ = "A call to an OS function failed";
    } else {
        char head[64];
        std::snprintf(head, sizeof head, "System Error.  Code: %lu.\r\n", static_cast<unsigned long>(code));
        message_ = head + SystemErrorText(code);
    }
}

void ThrowLastSystemError(DWORD code) { throw ESystemError(code); }

namespace svc {

std::wstring ModuleFileName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A result shorter than the buffer is complete. A truncated path returns the full buffer
        // size instead, so the buffer doubles, 260, 520, 1040, until the path fits. A failed call
        // returns 0 and so gives an empty path.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring ExeFileName() {
    const std::wstring path = ModuleFileName();
    const std::size_t slash = path.find_last_of(L"\\/:");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace svc

// ---- the service object -------------------------------------------------------

TService::TService(std::wstring name) : Name(std::move(name)), DisplayName(Name) {}

TService::~TService() = default;

// Entries go under the service's name, whereas errors of the application itself use the
// executable's file name. Installation registers both as sources.
void TService::LogError(const std::string& text) { svc::LogEvent(Name, text, EVENTLOG_ERROR_TYPE); }

void TService::Install(SC_HANDLE scm) {
    const std::wstring path = svc::ModuleFileName();
    const DWORD type = ServiceType | (Interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
    // A null account name makes the service run as LocalSystem.
    ScHandle service(::CreateServiceW(scm, Name.c_str(), DisplayName.c_str(), SERVICE_ALL_ACCESS, type,
                                      StartType, ErrorSeverity, path.c_str(), nullptr, nullptr, nullptr,
                                      ServiceStartName.empty() ? nullptr : ServiceStartName.c_str(),
                                      Password.empty() ? nullptr : Password.c_str()));
    if (!service) ThrowLastSystemError();
    // Installation is all or nothing: when the follow-up step throws, the new service is deleted
    // again and the error goes on to the caller, which shows it.
    try {
        if (AfterInstall) AfterInstall(*this);
    } catch (...) {
        ::DeleteService(service.get());
        throw;
    }
}

void TService::Uninstall(SC_HANDLE scm) {
    ScHandle service(::OpenServiceW(scm, Name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) ThrowLastSystemError();
    if (!::DeleteService(service.get())) ThrowLastSystemError();
    // Reached only when the deletion was accepted, so the follow-up step never runs for a service
    // that stays installed.
    if (AfterUninstall) AfterUninstall(*this);
}

void TService::ReportStatus(DWORD state) {
    // Main and Execute report from different threads; the lock keeps the recorded state, the
    // checkpoint and the order of the reports consistent.
    std::lock_guard<std::mutex> lock(reportLock_);
    // Recorded before the handle is checked, so the state is kept even when there is no manager to
    // tell.
    status_ = state;
    if (!statusHandle_) return;
    SERVICE_STATUS s{};
    s.dwServiceType = ServiceType | (Interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
    s.dwCurrentState = state;
    // While the service is starting it accepts no controls, so a stop is not sent before it has
    // reported another state.
    if (state != SERVICE_START_PENDING) {
        if (AllowStop) s.dwControlsAccepted |= SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        if (AllowPause) s.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
        if (AllowParamChange) s.dwControlsAccepted |= SERVICE_ACCEPT_PARAMCHANGE;
    }
    // The exit code goes out only with the final state. With exitCode_ 5 the manager sees
    // ERROR_SERVICE_SPECIFIC_ERROR and the specific code 5; with 0 it sees a normal end.
    const DWORD code = state == SERVICE_STOPPED ? exitCode_.load() : 0;
    s.dwWin32ExitCode = code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    s.dwServiceSpecificExitCode = code;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
    // A rising checkpoint tells the manager that a pending operation is making progress. From 0,
    // two start-pending reports and then running give 1, 2 and 0.
    checkPoint_ = pending ? checkPoint_ + 1 : 0;
    s.dwCheckPoint = checkPoint_;
    s.dwWaitHint = WaitHint;
    if (!::SetServiceStatus(statusHandle_, &s)) LogError(SystemErrorText(::GetLastError()));
}

void TService::Main(DWORD argc, LPWSTR* argv) {
    params_.assign(argv, argv + argc);
    statusHandle_ = ::RegisterServiceCtrlHandlerW(Name.c_str(), ControlCallback);
    // Without a status handle no state can be reported, so the event log is the only place left
    // for the failure.
    if (!statusHandle_) {
        LogError(SystemErrorText(::GetLastError()));
        return;
    }
    try {
        ReportStatus(SERVICE_START_PENDING);
        DWORD id = 0;
        // Created suspended so that threadId_ is stored before Execute runs. From then on
        // Controller has a thread to post to.
        HANDLE thread = ::CreateThread(nullptr, 0, ThreadEntry, this, CREATE_SUSPENDED, &id);
        if (!thread) ThrowLastSystemError();
        threadId_ = id;
        ::ResumeThread(thread);
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    } catch (const std::exception& e) {
        LogError(FailedOn("execute", e.what()));
    }
    // From here on Controller drops any code, rather than posting to a thread that has ended and
    // whose number may be reused.
    threadId_ = 0;
    // Without this report the manager would wait for a start forever.
    ReportStatus(SERVICE_STOPPED);
}

void TService::Controller(DWORD code) {
    // Zero before the service thread is created and after it has ended; there is nobody to handle
    // the code then.
    const DWORD thread = threadId_.load();
    if (!thread) return;
    // The thread creates its queue first thing; until then a post fails,
    // so it is retried for a moment.
    for (int i = 0; i < 100; ++i) {
        // With 100 tries 10 ms apart this gives up after about a second. Other errors would not
        // pass by waiting, so they end the attempt at once.
        if (::PostThreadMessageW(thread, CM_SERVICE_CONTROL_CODE, code, 0)) return;
        if (::GetLastError() != ERROR_INVALID_THREAD_ID) return;
        ::Sleep(10);
    }
}

DWORD WINAPI TService::ThreadEntry(LPVOID self) {
    static_cast<TService*>(self)->Execute();
    return 0;
}

void TService::Execute() {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue
    bool running = false;
    try {
        ReportStatus(SERVICE_START_PENDING);
        bool started = true;
        // Cleared before OnStart, so that the handler can set a code of its own. A refusal without
        // one gets kStartFailedExitCode, and Main sends the code with its stopped report once this
        // thread has ended.
        exitCode_ = 0;
        if (OnStart) OnStart(*this, started);
        if (!started) {
            if (!exitCode_) exitCode_ = kStartFailedExitCode;
            return;
        }
        ReportStatus(SERVICE_RUNNING);
        running = true;
        // The first call blocks and serves messages until the service is terminated; the second
        // handles what is still queued and returns as soon as the queue is empty.
        ProcessRequests(true);
        ProcessRequests(false);
    } catch (const std::exception& e) {
        // Only a failed start is given the start exit code, and only if the handler set none.
        // After running was reported, the code stays as it was.
        if (!running && !exitCode_) exitCode_ = kStartFailedExitCode;
        LogError(FailedOn(running ? "execute" : "start", e.what()));
    }
}

void TService::ProcessRequests(bool wait) {
    MSG msg;
    for (;;) {
        if (wait) {
            // Must come before GetMessageW: the stop was itself a message, and with none after it
            // the next call would block and the thread would not end.
            if (terminated_) return;
            // Zero is WM_QUIT and -1 an error; both end the loop.
            if (::GetMessageW(&msg, nullptr, 0, 0) <= 0) return;
        } else if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            return;
        }
        // Posted thread messages have no window. The same number sent to a window on this thread
        // is that window's own message and is dispatched as usual.
        if (msg.hwnd == nullptr && msg.message == CM_SERVICE_CONTROL_CODE) {
            DoControl(static_cast<DWORD>(msg.wParam));
        } else {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

void TService::DoControl(DWORD code) {
    // Kept because the pending report below overwrites the state, and a refused or failed request
    // has to put it back.
    const DWORD before = Status();
    try {
        switch (code) {
            case SERVICE_CONTROL_STOP: {
                ReportStatus(SERVICE_STOP_PENDING);
                // Without a handler a stop is granted. The handler refuses by setting this to
                // false; the earlier state is then reported again and the loop goes on. A granted
                // stop only sets terminated_, and Main reports the stopped state after the thread
                // has ended.
                bool stopped = true;
                if (OnStop) OnStop(*this, stopped);
                if (stopped)
                    terminated_ = true;
                else
                    ReportStatus(before);
                break;
            }
            case SERVICE_CONTROL_SHUTDOWN:
                // No shutdown handler: the proxy ends with the process.
                ReportStatus(SERVICE_STOP_PENDING);
                terminated_ = true;
                break;
            // The manager is asking for the current state, so the unchanged one is sent again.
            case SERVICE_CONTROL_INTERROGATE: ReportStatus(before); break;
            case SERVICE_CONTROL_PARAMCHANGE:
                if (OnParamChange) OnParamChange(*this);
                ReportStatus(before);
                break;
            default:
                // Pause and continue are not accepted, so never sent.
                break;
        }
    } catch (const std::exception& e) {
        // A stop whose handler threw leaves the service running, since terminated_ was not set, so
        // the pending state is withdrawn. A shutdown is not taken back.
        if (code != SERVICE_CONTROL_SHUTDOWN) ReportStatus(before);
        LogError(FailedOn(ControlName(code), e.what()));
    }
}

// ---- the application -------------------------------------------------------------

TServiceApplication::TServiceApplication() = default;

TServiceApplication::~TServiceApplication() {
    if (window_) ::DestroyWindow(window_);
}

void TServiceApplication::Initialize() {
    // A second call keeps the existing window.
    if (window_) return;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = ApplicationWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kServiceApplicationWindowClass;
    ::RegisterClassW(&wc);
    // A hidden top-level window: only those receive the end-of-session
    // messages (message-only windows do not).
    window_ = ::CreateWindowExW(0, kServiceApplicationWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, instance, nullptr);
}

// Takes ownership. Pointers given out by Find stay valid when the list grows, because the services
// themselves do not move.
void TServiceApplication::Add(std::unique_ptr<TService> service) { services_.push_back(std::move(service)); }

// Ignores case, as the Service Control Manager does with service names. The result still belongs
// to the application.
TService* TServiceApplication::Find(const std::wstring& name) const {
    for (const auto& service : services_)
        if (ascii::EqualsIgnoringCase(service->Name, name)) return service.get();
    return nullptr;
}

void TServiceApplication::Run() {
    // The install switch wins when both are given. The silent switch suppresses only the message
    // of success.
    if (HasSwitch("install")) {
        RegisterServices(true, HasSwitch("silent"));
    } else if (HasSwitch("uninstall")) {
        RegisterServices(false, HasSwitch("silent"));
    } else {
        Serve();
    }
}

void TServiceApplication::RegisterServices(bool install, bool silent) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Without the manager no service can be handled, so this ends the whole run, unlike the
    // failure of a single service below.
    if (!scm) ThrowLastSystemError();
    const std::wstring program = svc::ModuleFileName();
    bool success = true;
    for (const auto& service : services_) {
        // Each service is tried on its own: a failure is shown and the loop goes on, but the
        // closing success message is then left out.
        try {
            if (install) {
                service->Install(scm.get());
                // The entries' texts come from the program's message table.
                svc::RegisterEventSource(service->Name, program);
                svc::RegisterEventSource(svc::ExeFileName(), program);
            } else {
                // Throws when the service could not be deleted, which leaves its event sources
                // registered.
                service->Uninstall(scm.get());
                svc::UnregisterEventSource(service->Name);
                svc::UnregisterEventSource(svc::ExeFileName());
            }
        } catch (const std::exception& e) {
            success = false;
            // "Service "%s" failed to install with error: "%s"", and the
            // same with "uninstall".
            const std::wstring text = L"Service \"" + service->DisplayName + L"\" failed to " +
                                      (install ? L"install" : L"uninstall") + L" with error: \"" +
                                      Widen(e.what()) + L"\"";
            ShowDialog(text, L"Error", MB_ICONERROR);
        }
    }
    if (success && !silent)
        ShowDialog(install ? L"Service installed successfully" : L"Service uninstalled successfully",
                   L"Information", MB_ICONINFORMATION);
}

void TServiceApplication::LogErrorsToEventLog() {
    // The handler outlives this call, so it holds its own copy of the source name.
    Application.OnException = [source = svc::ExeFileName()](const std::exception& e) {
        svc::LogEvent(source, e.what(), EVENTLOG_ERROR_TYPE);
    };
}

void TServiceApplication::Serve() {
    const std::wstring source = svc::ExeFileName();
    LogErrorsToEventLog();
    ::SetConsoleCtrlHandler(IgnoreLogoff, TRUE);

    // All names are copied before any pointer is taken. A list that still grew could move its
    // strings and leave the table pointing at old buffers.
    std::vector<std::wstring> names;
    for (const auto& service : services_) names.push_back(service->Name);
    std::vector<SERVICE_TABLE_ENTRYW> table;
    for (auto& name : names) table.push_back({name.data(), ServiceEntry});
    table.push_back({nullptr, nullptr});

    // The dispatcher returns when the services have stopped, or fails at
    // once (after a while under some systems) when the process was not
    // started by the Service Control Manager. Either way it ends the loop.
    std::thread dispatcher([&table, source] {
        // Blocks for as long as services run, which is why it has a thread of its own. A failure
        // is logged, and Terminate then lets Application.Run return.
        if (!::StartServiceCtrlDispatcherW(table.data()))
            svc::LogEvent(source, SystemErrorText(::GetLastError()), EVENTLOG_ERROR_TYPE);
        Application.Terminate();
    });
    Application.Run();
    // The thread uses table by reference, and the table points into names, so both must live until
    // it ends. Destroying a std::thread that was not joined would also end the process.
    dispatcher.join();
}
