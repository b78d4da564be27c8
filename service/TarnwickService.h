// The program's service: its registration parameters and its
// handlers, which start and stop the proxy of the controller and record
// the service's command line, description, recovery actions and firewall
// rule at the installation.
#pragma once

#include "service/ServiceApplication.h"

class TTarnwickService : public TService {
public:
    TTarnwickService();

    // Starts the proxy; a failure goes to the event log and `started`
    // becomes false.
    void ServiceStart(TService& sender, bool& started);
    // Stops the proxy; `stopped` stays true.
    void ServiceStop(TService& sender, bool& stopped);
    // Makes the image path the quoted program path followed by " -svc".
    // Failures are not examined: the service then keeps the plain path.
    // Then sets the description and the recovery actions (restart after a
    // failure) and adds the program's firewall rule; these failures are
    // warnings in the event log, the installation stands.
    void ServiceAfterInstall(TService& sender);
    // Removes the program's firewall rule; a failure is a warning in the
    // event log.
    void ServiceAfterUninstall(TService& sender);
};

// The service object of this process, owned by the service application.
extern TTarnwickService* TarnwickService;

// The name of the inbound firewall rule for the program.
inline constexpr const wchar_t* kFirewallRuleName = L"Tarnwick";

// The image path that the installation records for a program path.
std::wstring ServiceCommandLine(const std::wstring& programPath);
