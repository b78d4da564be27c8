// The two roles that program entry drives: the service application and the
// main form with its message loop. On Windows the service host (service/)
// and the tray window (tray/windows/) provide them; on POSIX, where there is neither,
// the console front end does (console/roles_console.cpp).
#pragma once

#include <optional>
#include <string>

// Creates the service object, owned by the service application; before the
// controller exists.
void CreateServiceObject();
// Also before the controller: runs what this process was started for when
// that needs no proxy of its own (on Windows an action the tray asked to
// run with administrator rights, or a second start of the tray in a
// session, which hands over to the first) and gives the exit code; empty
// when the process goes on with the controller.
std::optional<int> RunWithoutController();
// In the service process: installs, uninstalls or serves, and returns when
// that is done.
void RunServiceApplication();
// Otherwise: creates the main form, before the message loop runs.
void CreateMainForm();
// Destroys the main form; it goes first, before the controller.
void DestroyMainForm();
// Shows one line about a failure inside the running proxy server, where the
// role reports such things (standard error, the event log, the tray). Runs
// on the server's threads, at any time while the controller exists.
void ReportServerError(const std::string& line);
// Whether the roles take switches of their own on the command line (the
// Windows service and tray do), which the command line then leaves to them.
bool RolesTakeOwnSwitches();
// Whether settings that do not pass their check at the start end the
// process (a daemon exits, so that its supervisor sees the failure) rather
// than leaving a front end that shows the error and waits for a correction.
bool BadSettingsEndTheProcess();
