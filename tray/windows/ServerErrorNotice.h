// Failures inside the proxy server that runs in the tray process, shown by
// the application's error display on the main window's thread. They happen
// on the server's threads, which must neither open a window nor wait for
// one: each line is posted to the main window, and while one is waiting or
// shown, later ones are dropped, so a burst never stacks up message boxes.
#pragma once

#include <windows.h>

#include <string>

namespace tray {

// The window whose thread shows them (the main form's), or null, after
// which they are dropped.
void SetServerErrorWindow(HWND window);
// Any thread: hands the line to the window's thread.
void PostServerError(const std::string& line);
// The window's thread, on TARNWICK_WM_SERVER_ERROR: shows the posted line.
void ShowPostedServerError();

}  // namespace tray
