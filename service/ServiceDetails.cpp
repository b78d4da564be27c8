// The service's description and recovery actions.
#include "service/ServiceDetails.h"

bool SetServiceDescription(SC_HANDLE service, const std::wstring& text) {
    std::wstring copy = text;
    SERVICE_DESCRIPTIONW description{copy.data()};
    return ::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description) != FALSE;
}

bool SetRestartOnFailure(SC_HANDLE service, DWORD delayMs, DWORD resetSeconds) {
    // The first, second and every later failure alike.
    SC_ACTION actions[3];
    for (SC_ACTION& action : actions) action = {SC_ACTION_RESTART, delayMs};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = resetSeconds;
    failure.lpRebootMsg = nullptr;
    failure.lpCommand = nullptr;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return false;
    // Without the flag only a crash counts: a start that failed and said so
    // would never be tried again.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    return ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) != FALSE;
}
