// Service Control Manager queries and requests.
#include "service/ServiceControl.h"

#include <windows.h>

#include "service/ScHandle.h"

bool ServiceInstalled(const wchar_t* name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, READ_CONTROL));
    if (!manager) return false;
    ScHandle service(::OpenServiceW(manager.get(), name, READ_CONTROL));
    return static_cast<bool>(service);
}

bool ServiceRunning(const wchar_t* name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, READ_CONTROL));
    if (!manager) return false;
    ScHandle service(::OpenServiceW(manager.get(), name, READ_CONTROL | SERVICE_QUERY_STATUS));
    if (!service) return false;
    SERVICE_STATUS status{};
    return ::QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
}

bool SetServiceRunning(bool run, const wchar_t* name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, READ_CONTROL));
    if (!manager) return false;
    ScHandle service(::OpenServiceW(manager.get(), name, SERVICE_START | SERVICE_STOP));
    if (!service) return false;
    if (run) return ::StartServiceW(service.get(), 0, nullptr) != FALSE;
    SERVICE_STATUS status{};
    return ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) != FALSE;
}

bool ApplyServiceSettings(const wchar_t* name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, READ_CONTROL));
    if (!manager) return false;
    // The right to send this control is the right to pause and continue.
    ScHandle service(::OpenServiceW(manager.get(), name, SERVICE_PAUSE_CONTINUE));
    if (!service) return false;
    SERVICE_STATUS status{};
    return ::ControlService(service.get(), SERVICE_CONTROL_PARAMCHANGE, &status) != FALSE;
}

unsigned long ServiceState(const wchar_t* name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, READ_CONTROL));
    if (!manager) return 0;
    ScHandle service(::OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
    if (!service) return 0;
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.get(), &status)) return 0;
    return status.dwCurrentState;
}

void WaitServiceStopped(int timeoutMs, const wchar_t* name) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        const unsigned long state = ServiceState(name);
        if (state == 0 || state == SERVICE_STOPPED) return;
        if (::GetTickCount64() >= deadline) return;
        ::Sleep(100);
    }
}
