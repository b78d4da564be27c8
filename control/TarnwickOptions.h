// The proxy's two settings, kept in the registry of the local machine.
#pragma once

#include <cstdint>
#include <string>

struct TTarnwickOptions {
    std::int32_t ListenPort = 119;        // the port on which the proxy listens
    std::string UserHostSeparator = "#";  // between user and host in a login
};
