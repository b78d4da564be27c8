// The tray's "Connections" window: the live sessions of the proxy, one row
// each, read again every second while the window is open. One window per
// process; opening it again brings it to the front. For a normal user the
// service's sessions are refused, and the window offers to show them in an
// elevated copy of the program, which shows this window alone.
#pragma once

#include <windows.h>

#include <functional>

#include "tray/ConnectionsModel.h"

namespace tray {

// Reads the status document (control/StatusReport.h) of the proxy shown,
// or why there is none.
using TConnectionsSource = std::function<TStatusReading()>;

struct TConnectionsWindowOptions {
    TConnectionsReader Reader;
    // Starts the elevated copy when the offer's button is pressed: true
    // when it started (this window then closes), false when the user
    // cancelled (nothing changes). Raises what failed otherwise.
    std::function<bool()> Elevate;
    // Closing the window ends this thread's message loop.
    bool QuitOnClose = false;
};

// Opens the window owned by `owner` reading `source`, or brings the one
// open to the front.
void ShowConnectionsWindow(HWND owner, TConnectionsSource source, TConnectionsWindowOptions options);
// The open window, or nullptr.
HWND ConnectionsWindowHandle();

// The service's status from its pipe.
TStatusReading ReadServiceStatus();

// The elevated copy's whole work: the window for the service's sessions,
// without an owner, until it is closed. The copy's exit code.
int ShowServiceConnectionsUntilClosed(const TConnectionsReader& reader);

}  // namespace tray
