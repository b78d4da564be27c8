// Program entry.
#include <exception>
#include <memory>

#include "control/Application.h"
#include "control/DMProxy.h"
#include "control/ProxyPlatform.h"
#include "control/Roles.h"

int main(int argc, char** argv) {
    SetProgramArguments(argc, argv);

    // 1. The application, before any thread starts.
    Application.Initialize();
    // 2.
    Application.Title = "Tarnwick";
    // 3.
    CreateServiceObject();

    // 4. The controller. An error of its creation (a settings value that is
    // not text, a port that cannot be bound) is shown, and creation counts
    // as complete all the same.
    auto proxy = std::make_unique<TDMProxy>();
    DMProxy = proxy.get();
    try {
        DMProxy->DataModuleCreate();
    } catch (const std::exception& e) {
        Application.HandleException(e);
    }

    // 5.
    if (DMProxy->RunAsService) {
        RunServiceApplication();
    } else {
        CreateMainForm();
        Application.Run();
    }

    // 6. The main form first, then the controller, which saves the
    // settings if it created a server and stops a proxy still running.
    DestroyMainForm();
    try {
        DMProxy->DataModuleDestroy();
    } catch (const std::exception& e) {
        Application.HandleException(e);
    }
    DMProxy = nullptr;
    proxy.reset();
    return 0;
}
