// The console front end (POSIX roles). There is no service (the system is not of the NT family)
// and no tray: in place of the main form, the process reports the proxy's
// state on standard output whenever it may have changed, in the words of
// the tray hint, SIGHUP applies the stored settings anew (in place,
// keeping the live sessions), and failures inside the running server go
// to standard error, one line each.
#include <cstdio>
#include <string>

#include "control/Application.h"
#include "control/DMProxy.h"
#include "control/Roles.h"
#include "control/StandardErrorLog.h"

namespace {

void PrintStatus() {
    std::string line = Application.Title;
    if (DMProxy && DMProxy->ServerActive()) {
        const auto& bindings = DMProxy->Server->Bindings;
        line += " running on port " + std::to_string(bindings.empty() ? 0 : bindings.front().BoundPort);
    } else {
        line += " error binding socket";
        if (!Application.LastError.empty()) line += ": " + Application.LastError;
    }
    Application.LastError.clear();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The warnings of the settings applied: one line each, as errors are.
void ShowWarnings() {
    for (const TSettingProblem& warning : DMProxy->TakeWarnings())
        StandardErrorLine(Application.Title + ": warning: " + warning.Text());
}

void Hangup() {
    std::printf("%s applying the stored settings\n", Application.Title.c_str());
    std::fflush(stdout);
    try {
        const TApplyReport report = DMProxy->ApplySettings();
        if (report.InPlace) {
            std::printf("%s applied the settings: %s\n", Application.Title.c_str(), report.Text().c_str());
            std::fflush(stdout);
        }
    } catch (const ESettingsError& e) {
        // Checked before anything changed: the proxy goes on as it was.
        Application.HandleException(e);
        Application.HandleException(
            EIdException("the settings were not applied; the proxy keeps running with those in force"));
    } catch (const std::exception& e) {
        Application.HandleException(e);
    }
    ShowWarnings();
    PrintStatus();
}

}  // namespace

void CreateServiceObject() {}

bool RolesTakeOwnSwitches() { return false; }

bool BadSettingsEndTheProcess() { return true; }

std::optional<int> RunWithoutController() { return std::nullopt; }

void ReportServerError(const std::string& line) {
    // Queued with the connection log's lines: whole, in order, and never
    // waiting for standard error.
    StandardErrorLine(Application.Title + ": " + line);
}

void RunServiceApplication() {}  // never asked for: RunAsService needs the NT family

void CreateMainForm() {
    // The settings are the operator's: this front end never writes them.
    DMProxy->SaveAtExit = false;
    Application.OnHangup = Hangup;
    // After a stop that timed out, the proxy starts again by itself.
    DMProxy->OnServerStateChanged = PrintStatus;
    ShowWarnings();
    PrintStatus();
}

void DestroyMainForm() {
    Application.OnHangup = nullptr;
    std::printf("%s stopping\n", Application.Title.c_str());
    std::fflush(stdout);
}
