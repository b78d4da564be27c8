// The two roles that program entry drives: the service application and the
// main form with its message loop. On Windows the service host (service/)
// and the tray window (tray/) provide them; on POSIX, where there is neither,
// the console front end does (console/roles_console.cpp).
#pragma once

// Creates the service object, owned by the service application; before the
// controller exists.
void CreateServiceObject();
// In the service process: installs, uninstalls or serves, and returns when
// that is done.
void RunServiceApplication();
// Otherwise: creates the main form, before the message loop runs.
void CreateMainForm();
// Destroys the main form; it goes first, before the controller.
void DestroyMainForm();
