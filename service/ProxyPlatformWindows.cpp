// The controller's view of Windows: the platform identifier that the
// system reports, the process's command line, and the program's service.
#include "control/ProxyPlatform.h"

#include <windows.h>
#include <shellapi.h>

#include "base/windows/wide.h"
#include "service/ServiceControl.h"

#include <cwchar>

namespace {

class WindowsPlatform : public TProxyPlatform {
public:
    bool IsWinNT() override {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        return ::GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
    }

    // Taken from the process's own command line, so that arguments in any
    // script reach the program unchanged.
    std::vector<std::string> Arguments() override {
        std::vector<std::string> result;
        int count = 0;
        LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        if (!argv) return result;
        for (int i = 1; i < count; ++i) result.push_back(Narrow(argv[i], std::wcslen(argv[i])));
        ::LocalFree(argv);
        return result;
    }

    bool ServiceInstalled() override { return ::ServiceInstalled(); }
    bool SetServiceRunning(bool run) override { return ::SetServiceRunning(run); }
    void WaitServiceStopped(int timeoutMs) override { ::WaitServiceStopped(timeoutMs); }
    bool ApplyServiceSettings() override { return ::ApplyServiceSettings(); }
};

}  // namespace

TProxyPlatform& SystemPlatform() {
    static WindowsPlatform platform;
    return platform;
}

void SetProgramArguments(int, char**) {}
