// The two roles that program entry drives: the service application and the
// main form with its message loop. On Windows the service host (service/)
// and the tray window (tray/) provide them; on POSIX, where there is neither,
// the process itself does (posix/roles_posix.cpp).
#pragma once

// Entry step 3: the service object, owned by the service application.
void CreateServiceObject();
// Entry step 5 when the process is the service process: installs,
// uninstalls or serves, and returns when that is done.
void RunServiceApplication();
// Entry step 5 otherwise: the main form, before the message loop runs.
void CreateMainForm();
// Entry step 6: the main form goes first, before the controller.
void DestroyMainForm();
