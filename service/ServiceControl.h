// Queries and requests on the program's service in the local Service
// Control Manager. Each call opens what it needs, does one thing and closes
// its handles again; none waits for the service to change its state, and
// every failure (of the manager, of the access rights or of the request)
// gives false, never an error.
#pragma once

#include <string>

// The service name of the program's service.
inline constexpr const wchar_t* kServiceName = L"TarnwickService";

// The service exists.
bool ServiceInstalled(const wchar_t* name = kServiceName);
// The service's present state is running (start and stop pending are not).
bool ServiceRunning(const wchar_t* name = kServiceName);
// Asks the service to start (run true) or to stop; whether the Service
// Control Manager accepted the request.
bool SetServiceRunning(bool run, const wchar_t* name = kServiceName);

// Asks the running service to take the stored settings in place
// (SERVICE_CONTROL_PARAMCHANGE); false when it is not running (it is not
// started) or the request was refused.
bool ApplyServiceSettings(const wchar_t* name = kServiceName);

// The service's present state (SERVICE_STOPPED, SERVICE_RUNNING, ...), or
// 0 when it cannot be queried.
unsigned long ServiceState(const wchar_t* name = kServiceName);
// The service's present state with the exit codes of its last stop.
struct TServiceStatusReport {
    unsigned long State = 0;          // 0: cannot be queried
    unsigned long Win32ExitCode = 0;  // ERROR_SERVICE_SPECIFIC_ERROR: see SpecificExitCode
    unsigned long SpecificExitCode = 0;
};
TServiceStatusReport ServiceStatusReport(const wchar_t* name = kServiceName);

// Why the service's last start failed, in its own words: the service writes
// it below its key in the registry (readable by every user) as it stops
// with a failure and clears it when a start succeeds. Empty when there is
// none or it cannot be read.
std::string ServiceFailureText(const wchar_t* name = kServiceName);
// Records that text (empty: clears it). Whether it was written.
bool RecordServiceFailure(const std::string& text, const wchar_t* name = kServiceName);

// Polls the state until the service reports stopped, cannot be queried, or
// the time has passed.
void WaitServiceStopped(int timeoutMs, const wchar_t* name = kServiceName);
