// The controller's view of a POSIX system: not of the NT family, so the
// program never runs as a service and the proxy always runs in the process.
#include "control/ProxyPlatform.h"

namespace {

std::vector<std::string> programArguments;

class PosixPlatform : public TProxyPlatform {
public:
    bool IsWinNT() override { return false; }
    std::vector<std::string> Arguments() override { return programArguments; }
    bool ServiceInstalled() override { return false; }
    bool SetServiceRunning(bool) override { return false; }
    void WaitServiceStopped(int) override {}
};

}  // namespace

TProxyPlatform& SystemPlatform() {
    static PosixPlatform platform;
    return platform;
}

void SetProgramArguments(int argc, char** argv) {
    programArguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}
