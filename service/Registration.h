// Installing and uninstalling the program's service (Windows only): the
// service application's registration, also used by the tray's install and
// uninstall commands.
#pragma once

// Installs (install true) or uninstalls the service. Each failure of the
// registration is shown in a message dialog; unless silent, so is success.
// Raises an error when the Service Control Manager cannot be opened.
void RegisterService(bool install, bool silent);
