// The console front end (POSIX roles). There is no service (the system is not of the NT family)
// and no tray: in place of the main form, the process reports the proxy's
// state on standard output whenever it may have changed, in the words of
// the tray hint, SIGHUP applies the stored settings anew (in place,
// keeping the live sessions), and failures inside the running server go
// to standard error, one line each. The control socket answers
// `tarnwick status`, which this front end also runs (without a controller
// of its own). A service manager that asked for notifications hears when
// the proxy is ready, when a reload begins and ends, and what it is doing
// (control/ServiceNotify.h).
#include <cstdio>
#include <string>

#include "base/HostPort.h"
#include "control/Application.h"
#include "control/CommandLine.h"
#include "control/ControlSocket.h"
#include "control/DMProxy.h"
#include "control/ProxyPlatform.h"
#include "control/Roles.h"
#include "control/ServerErrors.h"
#include "control/ServiceNotify.h"
#include "control/SettingsTable.h"
#include "control/StandardErrorLog.h"

namespace {

TControlSocket controlSocket;

// Opens the control socket where the settings say: an apply that moved it
// opens it anew, and one that failed is tried again at the next apply. A
// socket that cannot be made is reported once per place; the proxy runs on
// without it. Settings that could not be read name no place: the socket
// stays as it was.
std::string reportedPath;

void OpenControlSocket() {
    if (!DMProxy->SettingsRead()) return;
    const std::string path = ControlSocketPath(DMProxy->Options.ControlSocket);
    if (path == controlSocket.Path()) return;
    controlSocket.Close();
    try {
        controlSocket.Open(path, [](bool json) {
            const TProxyStatus status = DMProxy->Status();
            return json ? StatusJson(status) : StatusText(status);
        });
    } catch (const std::exception& e) {
        if (path != reportedPath) ReportServerError(e.what());
        reportedPath = path;
    }
}

// The ControlSocket setting as the store has it; its default when the
// store cannot say.
std::string StoredControlSocket() {
    TTarnwickOptions options;
    try {
        if (const TSetting* row = FindSetting("ControlSocket"))
            ReadSetting(*row,
                        ReadSettingText(reg::Root::LocalMachine,
                                        std::string(kSettingsKey) + "\\" + kSettingsSection, row->Name),
                        options);
    } catch (const std::exception&) {
    }
    return ControlSocketPath(options.ControlSocket);
}

// The service manager's status line: what the last event left the proxy
// doing, and how many sessions are live. The count is read anew each time
// the line is made; the timer below sends the line again when only the
// count has changed since.
std::mutex statusLock;
std::string statusEvent;
std::size_t statusSessions = 0;

std::string SessionsText(std::size_t live) {
    return std::to_string(live) + (live == 1 ? " live session" : " live sessions");
}

std::string StatusLine(const std::string& event) {
    const std::size_t live = DMProxy ? DMProxy->LiveSessions() : 0;
    std::lock_guard<std::mutex> lock(statusLock);
    statusEvent = event;
    statusSessions = live;
    return event + "; " + SessionsText(live);
}

// Looks at the count every few seconds while a service manager listens,
// and tells it only when the count has moved. Stopped before the proxy
// goes away.
class SessionCountTimer {
public:
    void Start() {
        if (thread_.joinable() || !ServiceManagerWaitsForReady()) return;
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(lock_);
        while (!wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; })) {
            lock.unlock();
            const std::size_t live = DMProxy->LiveSessions();
            std::string line;
            {
                std::lock_guard<std::mutex> status(statusLock);
                if (live != statusSessions && !statusEvent.empty()) {
                    statusSessions = live;
                    line = statusEvent + "; " + SessionsText(live);
                }
            }
            if (!line.empty()) SetServiceStatus(line);
            lock.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

SessionCountTimer sessionCountTimer;

// The last failure's text as the operator reads it; cleared once told.
std::string lastError;

void PrintLine(TLogPriority priority, const std::string& line) {
    std::printf("%s\n", PriorityLine(StandardOutputIsJournal(), priority, line).c_str());
    std::fflush(stdout);
}

// "listening on *:119" (each listener's address and port).
std::string ListeningText() {
    std::string text = "listening on";
    const char* separator = " ";
    for (const TIdSocketHandle& binding : DMProxy->Server->Bindings) {
        text += separator + HostPortText(binding.IP.empty() ? "*" : binding.IP, binding.BoundPort);
        separator = ", ";
    }
    return text;
}

// Tells the state on standard output, and to the service manager: ready
// when it listens or a reload is over (`reload` is the result of the
// reload that led here, empty otherwise), and what it does or why it does
// not listen.
void PrintStatus(const std::string& reload = "") {
    std::string line = Application.Title;
    if (DMProxy && DMProxy->ServerActive()) {
        // Told before the state line, which is the sign that the start is done.
        for (const std::string& absent : DMProxy->AbsentListenAddresses())
            StandardErrorLine(Application.Title + ": listening on " + absent +
                                  ", an address this machine does not have yet: its connections arrive once "
                                  "it has",
                              TLogPriority::kWarning);
        const auto& bindings = DMProxy->Server->Bindings;
        line += " running on port " + std::to_string(bindings.empty() ? 0 : bindings.front().BoundPort);
        PrintLine(TLogPriority::kInfo, line);
        NotifyServiceReady(StatusLine(ListeningText() + (reload.empty() ? "" : "; " + reload)));
    } else {
        line += " error binding socket";
        if (!lastError.empty()) line += ": " + lastError;
        // Information: the failure itself went out as an error already.
        PrintLine(TLogPriority::kInfo, line);
        const std::string status = StatusLine("not listening" + (lastError.empty() ? "" : ": " + lastError));
        // A reload is over either way; the status says it left the proxy deaf.
        if (reload.empty())
            SetServiceStatus(status);
        else
            NotifyServiceReady(status);
    }
    lastError.clear();
    Application.LastError.clear();
}

// The warnings of the settings applied: one line each, as errors are.
void ShowWarnings() {
    for (const TSettingProblem& warning : DMProxy->TakeWarnings())
        StandardErrorLine(Application.Title + ": warning: " + warning.Text(), TLogPriority::kWarning);
}

void Hangup() {
    PrintLine(TLogPriority::kInfo, Application.Title + " applying the stored settings");
    NotifyServiceReloading(StatusLine("reloading the settings"));
    std::string result = "last reload applied";
    try {
        const TApplyReport report = DMProxy->ApplySettings();
        if (report.InPlace) {
            std::printf("%s applied the settings: %s\n", Application.Title.c_str(), report.Text().c_str());
            std::fflush(stdout);
        }
    } catch (const ESettingsError& e) {
        // Checked before anything changed: the proxy goes on as it was.
        result = "last reload refused: " + OperatorText(e);
        Application.HandleException(e);
        Application.HandleException(
            EIdException("the settings were not applied; the proxy keeps running with those in force"));
    } catch (const std::exception& e) {
        Application.HandleException(e);
        result = "last reload failed: " + OperatorText(e);
    }
    ShowWarnings();
    OpenControlSocket();
    PrintStatus(result);
}

}  // namespace

void CreateServiceObject() {
    // Failures are shown as always, and kept in the operator's words for
    // the next state line.
    Application.OnException = [](const std::exception& e) {
        lastError = OperatorText(e);
        Application.ShowException(e);
    };
}

bool RolesTakeOwnSwitches() { return false; }

bool BadSettingsEndTheProcess() { return true; }

std::optional<int> RunWithoutController() {
    const TCommandLine line = ParseCommandLine(SystemPlatform().Arguments(), RolesTakeOwnSwitches());
    if (line.Command != TCommand::kStatus) return std::nullopt;
    return RunStatusCommand(StoredControlSocket(), line.Json);
}

void ReportServerError(const std::string& line) {
    // Queued with the connection log's lines: whole, in order, and never
    // waiting for standard error.
    StandardErrorLine(Application.Title + ": " + line, ServerErrorPriority(line));
}

void RunServiceApplication() {}  // never asked for: RunAsService needs the NT family

void CreateMainForm() {
    // The settings are the operator's: this front end never writes them.
    DMProxy->SaveAtExit = false;
    Application.OnHangup = Hangup;
    // After a stop that timed out, the proxy starts again by itself.
    DMProxy->OnServerStateChanged = [] { PrintStatus(); };
    ShowWarnings();
    OpenControlSocket();
    PrintStatus();
    sessionCountTimer.Start();
}

void DestroyMainForm() {
    Application.OnHangup = nullptr;
    sessionCountTimer.Stop();
    controlSocket.Close();
    NotifyServiceStopping();
    PrintLine(TLogPriority::kInfo, Application.Title + " stopping");
}
