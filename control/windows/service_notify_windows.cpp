// Windows has no notify socket: the Service Control Manager hears of the
// service's state through the service host (service/), so these do nothing.
#include "control/ServiceNotify.h"

bool ServiceManagerWaitsForReady() { return false; }
void NotifyServiceReady(const std::string&) {}
void NotifyServiceReloading(const std::string&) {}
void NotifyServiceStopping() {}
void SetServiceStatus(const std::string&) {}
