// Messages for ports outside their range.
#include "base/PortRange.h"

namespace {

std::string OutOfRange(long long port, int low) {
    return "Port " + std::to_string(port) + " is out of range (" + std::to_string(low) + " to " +
           std::to_string(kPortMax) + ")";
}

}  // namespace

std::string ConnectPortOutOfRange(long long port) { return OutOfRange(port, kPortMin); }

std::string ListenPortOutOfRange(long long port) { return OutOfRange(port, 0); }
