// The main form of program entry on Windows: the tray window, which also
// shows failures of the listener inside a proxy server running in this
// process. A single connection's failure (a newsreader or a news server
// resetting its connection) is routine for a relay, so it goes to the
// debug output that a trace viewer shows, not to a message box the user
// must dismiss. Before the controller exists, a tray process may instead
// run one action with administrator rights for another tray, or, as a
// second tray of the session, hand over to the first.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "base/windows/wide.h"
#include "control/Application.h"
#include "control/DMProxy.h"
#include "control/ProxyPlatform.h"
#include "control/Roles.h"
#include "control/ServerErrors.h"
#include "tray/windows/AdminRights.h"
#include "tray/windows/Dpi.h"
#include "tray/windows/MainForm.h"
#include "tray/windows/ServerErrorNotice.h"
#include "tray/windows/SingleInstance.h"

namespace {
std::unique_ptr<tray::TMainForm> form;
}

bool RolesTakeOwnSwitches() { return true; }

bool BadSettingsEndTheProcess() { return false; }

std::optional<int> RunWithoutController() {
    const std::vector<std::string> args = SystemPlatform().Arguments();
    if (tray::IsElevatedRequest(args)) return tray::RunElevatedRequest(args);
    // The service's processes (serving, installing, uninstalling) are no
    // tray, and never bound to one per session.
    if (SystemPlatform().IsWinNT() &&
        (HasSwitch(args, "svc") || HasSwitch(args, "install") || HasSwitch(args, "uninstall")))
        return std::nullopt;
    if (!tray::ClaimSingleInstance()) return tray::HandOverToFirstInstance();
    return std::nullopt;
}

void CreateMainForm() {
    try {
        // The tray's windows are per-monitor DPI aware.
        tray::EnablePerMonitorDpi();
        form = std::make_unique<tray::TMainForm>();
        tray::MainForm = form.get();
        tray::SetServerErrorWindow(form->Handle());
        form->FormCreate();
    } catch (const std::exception& e) {
        Application.HandleException(e);
        // Without a window there is nothing to end the message loop.
        if (!form) Application.Terminate();
    }
}

void DestroyMainForm() {
    tray::SetServerErrorWindow(nullptr);
    tray::MainForm = nullptr;
    form.reset();
}

void ReportServerError(const std::string& line) {
    if (line.starts_with(kListenerError)) {
        tray::PostServerError(line);
        return;
    }
    ::OutputDebugStringW(Widen(Application.Title + ": " + line + "\n").c_str());
}
