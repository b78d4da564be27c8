// Administrator rights on Windows: whether this process has them; the
// elevated copy of the program that runs one action for a tray without
// them, seen from both sides; the shield drawn beside such commands.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tray/Elevation.h"

namespace tray {

// How long uninstalling waits for a service it stopped to let go of the
// port (the tray starts a proxy on the same port afterwards).
inline constexpr int kUninstallStopWaitMs = 10000;

// This process has an administrator's full rights. True where the system
// cannot tell (no elevation there): the commands are then tried directly.
bool ProcessElevated();

// Starts the program again with administrator rights for one action (the
// system asks the user) and gives the copy's process, which the caller
// closes; nullptr when the user cancelled. Raises what failed otherwise,
// in the system's words.
HANDLE StartElevatedCopy(HWND owner, const TElevatedRequest& request);

// Starts the program again with administrator rights for one action (the
// system asks the user), waits for it while this thread's messages are
// handled, and returns the copy's exit code. Raises the action's failure
// text when the copy could not be started (refused, cancelled).
int RunElevatedCopy(HWND owner, const TElevatedRequest& request);

// In the elevated copy: runs the request of the command line and returns
// the exit code (kElevatedDone, kElevatedFailed after showing the error,
// kElevatedRefused for arguments of no valid form).
int RunElevatedRequest(const std::vector<std::string>& arguments);

// The system's shield as a bitmap for a menu item, or null. The caller
// deletes it.
HBITMAP CreateShieldBitmap();

}  // namespace tray
