// What the proxy tells a service manager that started it with a notify
// socket (systemd's Type=notify): that it is ready once it listens, that a
// reload is under way and when it is done, that it is stopping, and a line
// of status text saying what it is doing ("listening on [::]:119", or why
// it is not). Each call is one datagram; without a notify socket, and on
// Windows, every call does nothing.
#pragma once

#include <string>

// READY=1 and the status: every listener listens (after a start or once a
// reload is done).
void NotifyServiceReady(const std::string& status);
// RELOADING=1 and the status: a reload of the settings has begun.
void NotifyServiceReloading(const std::string& status);
// STOPPING=1: the process is on its way out.
void NotifyServiceStopping();
// The status text alone. The text is made one line (a line break would end
// the field).
void SetServiceStatus(const std::string& status);

// Whether a service manager waits for READY=1 (NOTIFY_SOCKET names its
// socket): a start that cannot listen then ends the process, so that the
// manager's restart policy applies at once. Always false on Windows.
bool ServiceManagerWaitsForReady();

// The datagram for the given state fields ("READY=1") and status text;
// STATUS= is left out when the text is empty.
std::string ServiceNotifyMessage(const std::string& state, const std::string& status);
