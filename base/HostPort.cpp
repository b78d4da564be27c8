// Writing a host and its port together.
#include "base/HostPort.h"

std::string HostPortText(std::string_view host, int port) {
    std::string text;
    if (host.find(':') != std::string_view::npos)
        text.append("[").append(host).append("]");
    else
        text.append(host);
    return text.append(":").append(std::to_string(port));
}
