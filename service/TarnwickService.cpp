// The program's service, and the service application's part in program
// entry.
#include "service/TarnwickService.h"

#include <stdexcept>

#include "control/Application.h"

#include "base/PortRange.h"
#include "control/DMProxy.h"
#include "control/Roles.h"
#include "control/ServerErrors.h"
#include "control/StatusReport.h"
#include "service/EventLog.h"
#include "service/FirewallRule.h"
#include "service/Registration.h"
#include "service/ScHandle.h"
#include "service/ServiceControl.h"
#include "service/ServiceDetails.h"

TTarnwickService* TarnwickService = nullptr;

namespace {

TDMProxy& ProxyController() {
    if (!DMProxy) throw std::runtime_error("The proxy controller does not exist");
    return *DMProxy;
}

}  // namespace

std::wstring ServiceCommandLine(const std::wstring& programPath) { return L"\"" + programPath + L"\" -svc"; }

namespace {

constexpr const wchar_t* kDescription =
    L"Lets newsreaders log in to any news server through this machine: the login names the server "
    L"(user#host[:port]), and the proxy relays the session to it.";
// After a failure the service starts again a minute later; a day without
// one forgets the earlier failures.
constexpr DWORD kRestartDelayMs = 60 * 1000;
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

// A step of the installation that the service works without: its failure
// is noted in the event log as a warning, and the installation goes on.
void Warn(const std::wstring& source, const std::string& text) {
    svc::LogEvent(source, text, EVENTLOG_WARNING_TYPE);
}

// Brings the program's firewall rule, where there is one, to the port the
// proxy listens on; a failure is a warning.
void FollowPortWithFirewallRule(const std::wstring& source) {
    std::string error;
    if (!UpdateFirewallRule(kFirewallRuleName, ProxyController().Options.ListenPort, error))
        Warn(source, "The Windows Firewall rule \"" + Narrow(kFirewallRuleName) +
                         "\" could not be set to port " +
                         std::to_string(ProxyController().Options.ListenPort) +
                         "; newsreaders on other machines may be blocked. " + error);
}

}  // namespace

TTarnwickService::TTarnwickService() : TService(kServiceName) {
    DisplayName = L"Tarnwick Service";
    ServiceType = SERVICE_WIN32_OWN_PROCESS;
    Interactive = false;
    StartType = SERVICE_AUTO_START;
    ErrorSeverity = SERVICE_ERROR_NORMAL;
    AllowStop = true;
    AllowPause = false;
    AllowParamChange = true;
    WaitHint = 5000;
    OnStart = [this](TService& sender, bool& started) { ServiceStart(sender, started); };
    OnStop = [this](TService& sender, bool& stopped) { ServiceStop(sender, stopped); };
    OnParamChange = [this](TService& sender) { ServiceParamChange(sender); };
    AfterInstall = [this](TService& sender) { ServiceAfterInstall(sender); };
    AfterUninstall = [this](TService& sender) { ServiceAfterUninstall(sender); };
}

namespace {

// The address a listener is opened on, as the entries name it.
std::wstring ListenAddressText(const std::string& address) {
    return address.empty() ? L"every address" : Widen(address);
}

// A failure's message on one line: the socket errors' "Socket Error # N"
// and the system's text stand on two.
std::wstring OneLineMessage(const std::exception& e) {
    std::wstring text = Widen(FailureMessage(e));
    for (std::size_t at; (at = text.find(L"\r\n")) != std::wstring::npos;) text.replace(at, 2, L": ");
    for (wchar_t& c : text)
        if (c == L'\r' || c == L'\n') c = L' ';
    return text;
}

}  // namespace

std::string ServiceStatusJson() { return StatusJson(ProxyController().Status()); }

void TTarnwickService::StartFailed(DWORD eventId, const std::vector<std::wstring>& inserts,
                                   unsigned long code) {
    svc::LogEvent(Name, eventId, inserts);
    SetExitCode(code);
    // The first reason is what the tray shows.
    if (!failureRecorded_) RecordServiceFailure(Narrow(svc::EventText(eventId, inserts)), Name.c_str());
    failureRecorded_ = true;
}

void TTarnwickService::ServiceStart(TService&, bool& started) {
    failureRecorded_ = false;
    TDMProxy& proxy = ProxyController();
    const auto listenFailed = [&](const std::exception& e, int port, const std::string& address) {
        StartFailed(TARNWICK_EVENT_LISTEN_FAILED,
                    {std::to_wstring(port), ListenAddressText(address), OneLineMessage(e)},
                    kListenFailedExitCode);
    };
    try {
        proxy.StartServer();
        started = true;
    } catch (const ESettingsError& e) {
        for (const TSettingProblem& problem : e.Problems())
            StartFailed(TARNWICK_EVENT_SETTING_ERROR,
                        {Widen(problem.Setting.empty() ? std::string("store") : problem.Setting),
                         Widen(problem.Text())},
                        kSettingErrorExitCode);
        started = false;
    } catch (const EListenFailure& e) {
        listenFailed(e, e.Port(), e.Address());  // the listener that failed; the words are the system's
        started = false;
    } catch (const EIdCouldNotBindSocket& e) {
        listenFailed(e, proxy.Options.ListenPort, proxy.Options.ListenAddress);
        started = false;
    } catch (const EIdSocketError& e) {
        listenFailed(e, proxy.Options.ListenPort, proxy.Options.ListenAddress);
        started = false;
    } catch (const std::exception& e) {
        StartFailed(TARNWICK_EVENT_START_FAILED, {OneLineMessage(e)}, kStartFailedExitCode);
        started = false;
    }
    if (!started) return;
    RecordServiceFailure("", Name.c_str());
    try {
        statusPipe_ = std::make_unique<TStatusPipeServer>(kStatusPipeName, ServiceStatusJson);
    } catch (const std::exception& e) {
        Warn(Name, "The status pipe " + Narrow(kStatusPipeName) +
                       " could not be made; the tray cannot count the sessions. " + e.what());
    }
    svc::LogEvent(
        Name, TARNWICK_EVENT_STARTED,
        {std::to_wstring(proxy.Options.ListenPort), ListenAddressText(proxy.Options.ListenAddress)});
    FollowPortWithFirewallRule(Name);
}

// An apply in place: a bad setting changes nothing, and each problem is an
// entry of its own, as at a start; the service goes on as it was. Why an
// apply failed is left for the tray as a failure is (the service runs on
// with the settings in force); the next good apply or start clears it.
void TTarnwickService::ServiceParamChange(TService&) {
    TDMProxy& proxy = ProxyController();
    const int before = proxy.Options.ListenPort;
    try {
        const TApplyReport report = proxy.ApplySettings();
        svc::LogEvent(Name, "Settings applied: " + report.Text(), EVENTLOG_INFORMATION_TYPE);
    } catch (const ESettingsError& e) {
        std::string first;
        for (const TSettingProblem& problem : e.Problems()) {
            const std::string setting = problem.Setting.empty() ? std::string("store") : problem.Setting;
            svc::LogEvent(Name, TARNWICK_EVENT_APPLY_SETTING_ERROR, {Widen(setting), Widen(problem.Text())});
            if (first.empty()) first = "The setting " + setting + " is wrong. " + problem.Text();
        }
        RecordServiceFailure(first, Name.c_str());
        return;
    } catch (const std::exception& e) {
        // A new listener another program holds, or any other failure.
        const std::string text = OperatorText(e);
        svc::LogEvent(Name, "The settings were not applied: " + text, EVENTLOG_ERROR_TYPE);
        RecordServiceFailure(text, Name.c_str());
        return;
    }
    RecordServiceFailure("", Name.c_str());
    if (proxy.Options.ListenPort != before) FollowPortWithFirewallRule(Name);
}

TFirewallRule InstallFirewallRule(const std::vector<std::string>& arguments, const std::wstring& program,
                                  int listenPort) {
    return ServiceFirewallRule(kFirewallRuleName, program, listenPort,
                               HasSwitch(arguments, kPublicNetworksSwitch));
}

void TTarnwickService::ServiceStop(TService&, bool&) {
    statusPipe_.reset();
    ProxyController().StopServer();
    svc::LogEvent(Name, TARNWICK_EVENT_STOPPED, {});
}

void TTarnwickService::ServiceAfterInstall(TService& sender) {
    const std::wstring commandLine = ServiceCommandLine(svc::ModuleFileName());
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return;
    ScHandle service(::OpenServiceW(scm.get(), sender.Name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return;
    ::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                           commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!SetServiceDescription(service.get(), kDescription))
        Warn(sender.Name, "The service description could not be set: " + SystemErrorText(::GetLastError()));
    if (!SetRestartOnFailure(service.get(), kRestartDelayMs, kFailureResetSeconds))
        Warn(sender.Name,
             "The service recovery actions could not be set: " + SystemErrorText(::GetLastError()));
    std::string error;
    const int port = DMProxy ? DMProxy->Options.ListenPort : 0;
    if (!IsConnectPort(port)) {
        Warn(sender.Name, "The Windows Firewall rule \"" + Narrow(kFirewallRuleName) +
                              "\" was not added: ListenPort " + std::to_string(port) + " is no port.");
        return;
    }
    const TFirewallRule rule = InstallFirewallRule(SystemPlatform().Arguments(), svc::ModuleFileName(), port);
    if (!AddFirewallRule(rule, error))
        Warn(sender.Name, "The Windows Firewall rule \"" + Narrow(kFirewallRuleName) +
                              "\" could not be added; newsreaders on other machines may be blocked. " +
                              error);
}

void TTarnwickService::ServiceAfterUninstall(TService& sender) {
    std::string error;
    if (!RemoveFirewallRule(kFirewallRuleName, error))
        Warn(sender.Name, "The Windows Firewall rule \"" + Narrow(kFirewallRuleName) +
                              "\" could not be removed. " + error);
}

// ---- program entry and the tray's registration commands ----------------------------

void CreateServiceObject() {
    ServiceApplication.Initialize();
    if (TarnwickService) return;
    // A process started to serve has no one to read a dialog, and one left
    // open would keep the start from ever answering the Service Control
    // Manager: from here on, even before the controller exists, its errors
    // go to the event log. (The start itself reports bad settings again,
    // with their kind and exit code.)
    if (HasSwitch("svc") && !HasSwitch("install") && !HasSwitch("uninstall"))
        ServiceApplication.LogErrorsToEventLog();
    auto service = std::make_unique<TTarnwickService>();
    TarnwickService = service.get();
    ServiceApplication.Add(std::move(service));
}

void RunServiceApplication() {
    const bool serving = !HasSwitch("install") && !HasSwitch("uninstall");
    // The serving process has no desktop to show anything on: failures
    // inside its proxy server go to the event log, under the service's name.
    if (serving && DMProxy && TarnwickService) {
        DMProxy->SetServerErrorHandler([source = TarnwickService->Name](const std::string& line) {
            svc::LogEvent(source, TARNWICK_EVENT_SERVER_ERROR, {Widen(line)});
        });
    }
    try {
        ServiceApplication.Run();
    } catch (const std::exception& e) {
        // The last resort: the registration could not open the Service
        // Control Manager. The process ends after the report.
        Application.ShowException(e);
    }
    // The serving process only reads the settings. Were its controller to
    // save them on the way out, it would write back the values it loaded at
    // its start over those the operator saved meanwhile: a change of
    // settings stops the service and starts it again, and the new process
    // could read the old values. So the stopped server is released here,
    // and the controller has nothing to save.
    if (serving && DMProxy && DMProxy->Server) {
        try {
            DMProxy->StopServer();
        } catch (const std::exception& e) {
            Application.HandleException(e);
        }
        DMProxy->Server.reset();
    }
}

void RegisterService(bool install, bool silent) {
    if (!TarnwickService) CreateServiceObject();
    ServiceApplication.RegisterServices(install, silent);
}
