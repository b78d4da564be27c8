// The portable part of the service manager's notifications: the datagram's
// text. Sending it is the platform's (posix/service_notify_posix.cpp).
#include "control/ServiceNotify.h"

#include "base/OneLine.h"

std::string ServiceNotifyMessage(const std::string& state, const std::string& status) {
    std::string message = state;
    if (!status.empty()) {
        if (!message.empty()) message += '\n';
        message += "STATUS=" + one_line::WithoutControls(status, 1000);
    }
    return message;
}
