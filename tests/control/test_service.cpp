// A minimal Windows service for the tests of the service queries: it
// reports running until it is asked to stop, then stays stop pending for
// a moment before it reports stopped, as a proxy closing its connections
// would.
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE statusHandle;
HANDLE stopEvent;

void Report(DWORD state) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    s.dwWaitHint = 5000;
    ::SetServiceStatus(statusHandle, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        ::SetEvent(stopEvent);
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
    statusHandle = ::RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (!statusHandle) return;
    Report(SERVICE_START_PENDING);
    Report(SERVICE_RUNNING);
    ::WaitForSingleObject(stopEvent, INFINITE);
    ::Sleep(500);
    Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
