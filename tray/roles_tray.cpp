// The main form of program entry on Windows: the tray window, which also
// shows failures inside a proxy server running in this process.
#include <exception>
#include <memory>
#include <string>

#include "control/Application.h"
#include "control/Roles.h"
#include "tray/MainForm.h"
#include "tray/ServerErrorNotice.h"

namespace {
std::unique_ptr<tray::TMainForm> form;
}

void CreateMainForm() {
    try {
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

void ReportServerError(const std::string& line) { tray::PostServerError(line); }
