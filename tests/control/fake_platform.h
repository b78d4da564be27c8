// A system of the test's choosing for the controller: family, command line
// and whether the service is installed. Service requests are recorded.
#pragma once

#include <string>
#include <vector>

#include "control/ProxyPlatform.h"

namespace control_test {

class FakePlatform : public TProxyPlatform {
public:
    bool winNT = false;
    bool installed = false;
    std::vector<std::string> args;
    // Whether the Service Control Manager accepts a stop request.
    bool stopAccepted = true;

    int installedQueries = 0;
    // Whether the service runs (only an apply request asks).
    bool running = true;
    std::vector<std::string> requests;  // "stop", "wait", "start", "apply" in order

    bool IsWinNT() override { return winNT; }
    std::vector<std::string> Arguments() override { return args; }
    bool ServiceInstalled() override {
        ++installedQueries;
        return installed;
    }
    bool SetServiceRunning(bool run) override {
        requests.push_back(run ? "start" : "stop");
        return run || stopAccepted;
    }
    void WaitServiceStopped(int) override { requests.push_back("wait"); }
    bool ApplyServiceSettings() override {
        requests.push_back("apply");
        return running;
    }
};

// The proxy stays out of this process: the service counts as installed.
inline FakePlatform ServiceHost() {
    FakePlatform p;
    p.winNT = true;
    p.installed = true;
    return p;
}

}  // namespace control_test
