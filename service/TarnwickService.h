// The program's service: its registration parameters and its
// handlers, which start, stop and reconfigure the proxy of the controller and record
// the service's command line, description, recovery actions and firewall
// rule at the installation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/FirewallRule.h"
#include "service/ServiceApplication.h"
#include "service/StatusPipe.h"

// The service-specific exit codes of a failed start (see
// TService::SetExitCode); TService::kStartFailedExitCode (1) is any other
// failure of the start.
inline constexpr unsigned long kSettingErrorExitCode = 2;  // a setting is wrong
inline constexpr unsigned long kListenFailedExitCode = 3;  // the listener could not be opened

class TTarnwickService : public TService {
public:
    TTarnwickService();

    // Starts the proxy and writes the start to the event log, with the port
    // and the address. A failure goes to the event log as what it is (a
    // setting that is wrong, each on its own entry; a listener that could
    // not be opened, with port, address and the system's words; any other),
    // sets the exit code of that kind, is recorded for the tray
    // (RecordServiceFailure) and makes `started` false. Once it runs, it
    // answers on the status pipe (a failure of that is a warning), and the
    // program's firewall rule, where there is one, is brought to the port it
    // listens on (UpdateFirewallRule); a failure of that is a warning in the
    // event log.
    void ServiceStart(TService& sender, bool& started);
    // Stops the proxy and its status pipe and writes the stop to the event
    // log; `stopped` stays true.
    void ServiceStop(TService& sender, bool& stopped);
    // Takes the stored settings in place (TDMProxy::ApplySettings): the
    // live sessions the new rules allow go on. What it did is noted in the
    // event log; a new ListenPort is carried to the firewall rule as at the
    // start. A failure (a bad setting: nothing changed) propagates.
    void ServiceParamChange(TService& sender);
    // Makes the image path the quoted program path followed by " -svc".
    // Failures are not examined: the service then keeps the plain path.
    // Then sets the description and the recovery actions (restart after a
    // failure) and adds the program's firewall rule (ServiceFirewallRule:
    // the ListenPort of the settings, Public only with the switch
    // /publicnetworks); these failures are warnings in the event log, the
    // installation stands.
    void ServiceAfterInstall(TService& sender);
    // Removes the program's firewall rule; a failure is a warning in the
    // event log.
    void ServiceAfterUninstall(TService& sender);

private:
    // One reason of a failed start: its entry, the exit code, and the
    // record for the tray (the first reason only).
    void StartFailed(DWORD eventId, const std::vector<std::wstring>& inserts, unsigned long code);
    bool failureRecorded_ = false;
    // Answers the tray while the proxy runs.
    std::unique_ptr<TStatusPipeServer> statusPipe_;
};

// The status the service's pipe answers with, as JSON: the listener and
// the count of live sessions ("live_sessions").
std::string ServiceStatusJson();

// The service object of this process, owned by the service application.
extern TTarnwickService* TarnwickService;

// The name of the inbound firewall rule for the program.
inline constexpr const wchar_t* kFirewallRuleName = L"Tarnwick";

// The switch of /install that lets the firewall rule cover the Public
// profile too.
inline constexpr const char* kPublicNetworksSwitch = "publicnetworks";

// The firewall rule that /install adds for `program`, from the arguments of
// the installing process and the port the settings give.
TFirewallRule InstallFirewallRule(const std::vector<std::string>& arguments, const std::wstring& program,
                                  int listenPort);

// The image path that the installation records for a program path.
std::wstring ServiceCommandLine(const std::wstring& programPath);
