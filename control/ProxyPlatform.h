// What the controller asks of the operating system when it decides the run
// mode and restarts the proxy: the system family, the command line and the
// program's service. One implementation per platform; tests hand the
// controller their own to try every run mode on any system.
#pragma once

#include <string>
#include <vector>

class TProxyPlatform {
public:
    virtual ~TProxyPlatform() = default;

    // The system is of the Windows NT family.
    virtual bool IsWinNT() = 0;
    // The command-line arguments after the program's own path.
    virtual std::vector<std::string> Arguments() = 0;

    // The program's service exists (false also when the Service Control
    // Manager cannot be asked).
    virtual bool ServiceInstalled() = 0;
    // Asks the service to start or stop; whether the request was accepted.
    virtual bool SetServiceRunning(bool run) = 0;
    // Returns once the service reports stopped, cannot be asked, or the
    // time has passed.
    virtual void WaitServiceStopped(int timeoutMs) = 0;
    // Asks the running service to take the stored settings in place
    // (it keeps its sessions); a service that is not running is left
    // alone. Whether the request was accepted.
    virtual bool ApplyServiceSettings() { return false; }
};

// The running system.
TProxyPlatform& SystemPlatform();

// Keeps the arguments that program entry received, for systems whose
// command line is not available otherwise.
void SetProgramArguments(int argc, char** argv);
