// Program entry: the application object, the service object, the
// controller, then either the service application or the main form with
// the message loop; on the way out the main form goes before the
// controller. A process started for a job that needs no controller (see
// RunWithoutController) ends before the controller is created, and so does
// one started for help, the version or a check of the settings, which
// never starts the proxy (see control/CommandLine.h).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "control/Application.h"
#include "control/CommandLine.h"
#include "control/ConfigurationFile.h"
#include "control/DMProxy.h"
#include "control/LineQueue.h"
#include "control/ProxyPlatform.h"
#include "control/Roles.h"
#include "control/StandardErrorLog.h"

namespace {

// Reads and checks what a start would run with and prints every problem;
// nothing listens.
int CheckConfig() {
    TDMProxy proxy;
    const TSettingsCheck check = proxy.CheckSettings();
    for (const TSettingProblem& warning : check.Warnings)
        std::fprintf(stderr, "tarnwick: warning: %s\n", warning.Text().c_str());
    for (const TSettingProblem& problem : check.Problems)
        std::fprintf(stderr, "tarnwick: %s\n", problem.Text().c_str());
    if (!check.Problems.empty()) return kExitProblems;
    std::printf("tarnwick: the settings are valid\n");
    return kExitOk;
}

// What the command line asks for when it is not the proxy; empty: run it.
std::optional<int> RunCommand(const TCommandLine& line) {
    switch (line.Command) {
        case TCommand::kRun: return std::nullopt;
        case TCommand::kHelp: std::fputs(UsageText().c_str(), stdout); return kExitOk;
        case TCommand::kVersion: std::printf("%s\n", VersionText().c_str()); return kExitOk;
        case TCommand::kCheckConfig: return CheckConfig();
        case TCommand::kUsageError:
            std::fprintf(stderr, "tarnwick: %s\n%s", line.Problem.c_str(), UsageText().c_str());
            return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    SetProgramArguments(argc, argv);
    const TCommandLine line = ParseCommandLine(SystemPlatform().Arguments(), RolesTakeOwnSwitches());
    UseConfigurationFile(line.ConfigFile);
    if (const std::optional<int> code = RunCommand(line)) {
        std::fflush(nullptr);
        return *code;
    }

    // The application object first, before any thread starts.
    Application.Initialize();
    Application.Title = "Tarnwick";
    CreateServiceObject();
    if (const std::optional<int> code = RunWithoutController()) return *code;

    // The controller. An error of its creation (a settings value that is
    // not text, a port that cannot be bound) is shown, and creation counts
    // as complete all the same, except that where bad settings end the
    // process it ends here, before anything listens.
    auto proxy = std::make_unique<TDMProxy>();
    DMProxy = proxy.get();
    DMProxy->SetServerErrorHandler(ReportServerError);
    try {
        DMProxy->DataModuleCreate();
    } catch (const ESettingsError& e) {
        Application.HandleException(e);
        if (BadSettingsEndTheProcess()) {
            std::fflush(nullptr);
            DMProxy = nullptr;
            return kExitProblems;
        }
    } catch (const std::exception& e) {
        Application.HandleException(e);
    }

    if (DMProxy->RunAsService) {
        RunServiceApplication();
    } else {
        CreateMainForm();
        Application.Run();
    }

    // The main form first, then the controller, which saves the
    // settings if it created a server and stops a proxy still running.
    DestroyMainForm();
    try {
        DMProxy->DataModuleDestroy();
    } catch (const std::exception& e) {
        Application.HandleException(e);
    }
    // Every wait of a connection watches the stop, so the threads normally
    // end within the stop's wait. Should one still run, the process ends
    // anyway instead of waiting for it: freeing the server would wait.
    if (!proxy->StopForExit()) {
        proxy->ReportServerError(kConnectionError,
                                 EIdException("Connection threads were still running at exit"));
        FlushStandardError(TLineQueue::kFinalFlushMs);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    DMProxy = nullptr;
    proxy.reset();
    return 0;
}
