// The controller's view of Windows: the platform identifier that the
// system reports, the process's command line, and the program's service.
#include "control/ProxyPlatform.h"

#include <windows.h>
#include <shellapi.h>

#include "service/ServiceControl.h"

namespace {

std::string Narrow(const wchar_t* s) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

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
        for (int i = 1; i < count; ++i) result.push_back(Narrow(argv[i]));
        ::LocalFree(argv);
        return result;
    }

    bool ServiceInstalled() override { return ::ServiceInstalled(); }
    bool SetServiceRunning(bool run) override { return ::SetServiceRunning(run); }
    void WaitServiceStopped(int timeoutMs) override { ::WaitServiceStopped(timeoutMs); }
};

}  // namespace

TProxyPlatform& SystemPlatform() {
    static WindowsPlatform platform;
    return platform;
}

void SetProgramArguments(int, char**) {}
