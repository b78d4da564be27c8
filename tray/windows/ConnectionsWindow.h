// The tray's "Connections" window: the live sessions of the proxy, one row
// each, read again every second while the window is open. One window per
// tray; opening it again brings it to the front.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace tray {

// Gives the status document (control/StatusReport.h) of the proxy shown,
// or nullopt and, in `problem`, one line saying why it cannot be read.
using TConnectionsSource = std::function<std::optional<std::string>(std::string& problem)>;

// Opens the window owned by `owner` reading `source`, or brings the one
// open to the front.
void ShowConnectionsWindow(HWND owner, TConnectionsSource source);
// The open window, or nullptr.
HWND ConnectionsWindowHandle();

}  // namespace tray
