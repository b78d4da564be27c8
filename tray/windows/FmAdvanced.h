// The advanced settings dialog, opened from the settings dialog.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tray {

// Shows the dialog over `owner` with one text per row of AdvancedFields();
// OK takes the texts only when each passes its row's check (the first
// that does not is reported in a message box and gets the focus). True,
// with `texts` replaced, when the dialog was closed with OK.
bool ShowAdvancedDialog(HWND owner, std::vector<std::string>& texts);

}  // namespace tray
