// The main form of program entry on Windows: the tray window.
#include <exception>
#include <memory>

#include "control/Application.h"
#include "control/Roles.h"
#include "tray/MainForm.h"

namespace {
std::unique_ptr<tray::TMainForm> form;
}

void CreateMainForm() {
    try {
        form = std::make_unique<tray::TMainForm>();
        tray::MainForm = form.get();
        form->FormCreate();
    } catch (const std::exception& e) {
        Application.HandleException(e);
        // Without a window there is nothing to end the message loop.
        if (!form) Application.Terminate();
    }
}

void DestroyMainForm() {
    tray::MainForm = nullptr;
    form.reset();
}
