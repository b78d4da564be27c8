// Service Control Manager queries and requests.
#include "service/ServiceControl.h"

#include <windows.h>

#include "base/windows/wide.h"
#include "service/ScHandle.h"

namespace {

// The key that holds the service's own values, below HKEY_LOCAL_MACHINE,
// and the value of the failure text.
std::wstring ParametersKey(const wchar_t* name) {
    return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + name + L"\\Parameters";
}
constexpr const wchar_t* kFailureValue = L"FailureText";

}  // namespace

// Asks the Service Control Manager about a service by name and starts or stops it, with handles
// that last for one call. When the manager or the service cannot be opened, the result is false or
// 0, without the reason. SetServiceRunning just requests a change; WaitServiceStopped polls
// ServiceState to follow a stop.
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
    // True means the request was accepted, not that the service is running yet. Starting a service
    // that already runs gives false.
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
        // Real states begin at 1; 0 means the query failed, so there is nothing to wait for.
        if (state == 0 || state == SERVICE_STOPPED) return;
        // Tested after the query, so a timeout of 0 still checks once. With 250 ms the checks fall
        // near 0, 100, 200 and 300, and the last gives up.
        if (::GetTickCount64() >= deadline) return;
        ::Sleep(100);
    }
}

TServiceStatusReport ServiceStatusReport(const wchar_t* name) {
    TServiceStatusReport report;
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, READ_CONTROL));
    if (!manager) return report;
    ScHandle service(::OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
    if (!service) return report;
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.get(), &status)) return report;
    report.State = status.dwCurrentState;
    report.Win32ExitCode = status.dwWin32ExitCode;
    report.SpecificExitCode = status.dwServiceSpecificExitCode;
    return report;
}

std::string ServiceFailureText(const wchar_t* name) {
    HKEY key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(name).c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return {};
    std::wstring text(2048, L'\0');
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const LSTATUS rc =
        ::RegQueryValueExW(key, kFailureValue, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return Narrow(text);
}

bool RecordServiceFailure(const std::string& text, const wchar_t* name) {
    HKEY key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(name).c_str(), 0, nullptr,
                          REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS rc;
    if (text.empty()) {
        rc = ::RegDeleteValueW(key, kFailureValue);
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
        const std::wstring wide = Widen(text);
        rc = ::RegSetValueExW(key, kFailureValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                              static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}
