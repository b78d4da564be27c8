// Socket error messages and the socket failure kind. The texts come from
// the one table of net/SocketErrors.cpp.
#include "net/IdException.h"

#include <cstdio>

std::string SocketErrorMessage(int code) {
    char head[48];
    std::snprintf(head, sizeof head, "Socket Error # %d\r\n", code);
    return std::string(head) + SocketErrorText(code);
}

EIdSocketError::EIdSocketError(int code)
    : EIdException("EIdSocketError", SocketErrorMessage(code)), code_(code) {}
