// The window classes of the tray's own top-level windows, registered one
// way: the program's icon, the arrow cursor and the dialogs' background.
#pragma once

#include <windows.h>

namespace tray {

// Registers the class `name` of this module with `proc`. Registering a
// class a second time fails harmlessly (the first one stays).
void RegisterTrayWindowClass(const wchar_t* name, WNDPROC proc);

}  // namespace tray
