// What the Service Control Manager shows and does beyond the service's
// basic configuration: its description, and what happens when its process
// fails (Windows only).
#pragma once

#include <windows.h>

#include <string>

// Sets the description shown beside the service. Whether it was taken.
bool SetServiceDescription(SC_HANDLE service, const std::wstring& text);

// Makes the Service Control Manager restart the service `delayMs` after each
// failure: of its process (ending without reporting stopped), and a stop
// reported with an exit code other than 0 (a start that failed, on the
// flag SERVICE_CONFIG_FAILURE_ACTIONS_FLAG); the count of failures starts
// again after `resetSeconds` without one. Whether both were taken.
bool SetRestartOnFailure(SC_HANDLE service, DWORD delayMs, DWORD resetSeconds);
