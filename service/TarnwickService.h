// The program's service: its registration parameters and its three
// handlers, which start and stop the proxy of the controller and record
// the service's command line after the installation.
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
    void ServiceAfterInstall(TService& sender);
};

// The service object of this process, owned by the service application.
extern TTarnwickService* TarnwickService;

// The image path that the installation records for a program path.
std::wstring ServiceCommandLine(const std::wstring& programPath);
