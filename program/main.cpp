// Program entry: the application object, the service object, the
// controller, then either the service application or the main form with
// the message loop; on the way out the main form goes before the
// controller. A process started for a job that needs no controller (see
// RunWithoutController) ends before the controller is created.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "control/Application.h"
#include "control/DMProxy.h"
#include "control/LineQueue.h"
#include "control/ProxyPlatform.h"
#include "control/Roles.h"
#include "control/StandardErrorLog.h"

int main(int argc, char** argv) {
    SetProgramArguments(argc, argv);

    // The application object first, before any thread starts.
    Application.Initialize();
    Application.Title = "Tarnwick";
    CreateServiceObject();
    if (const std::optional<int> code = RunWithoutController()) return *code;

    // The controller. An error of its creation (a settings value that is
    // not text, a port that cannot be bound) is shown, and creation counts
    // as complete all the same.
    auto proxy = std::make_unique<TDMProxy>();
    DMProxy = proxy.get();
    DMProxy->SetServerErrorHandler(ReportServerError);
    try {
        DMProxy->DataModuleCreate();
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
