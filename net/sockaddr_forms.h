// The seam's Address in the BSD socket address structures, which POSIX
// sockets and Windows Sockets share field for field: one conversion for
// both socket backends. A backend includes this after its system headers
// (sockaddr_in, sockaddr_in6, sockaddr_storage, htons and ntohs must be
// declared).
#pragma once

#include <cstdint>
#include <cstring>

#include "net/sock.h"

namespace sock::forms {

// The system's form of an address and port.
inline int MakeAddress(const Address& address, int port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.family == Family::kIPv6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&sa->sin6_addr, address.bytes, 16);
        sa->sin6_scope_id = address.scope;
        return sizeof(sockaddr_in6);
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa->sin_addr, address.bytes, 4);
    return sizeof(sockaddr_in);
}

// An address from the system's form; an IPv4-mapped IPv6 address becomes
// plain IPv4. False for other families.
inline bool ReadAddress(const sockaddr* sa, Address& out) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out = Address{};
        std::memcpy(out.bytes, &in->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        out = Address{};
        if (std::memcmp(b, kMapped, 12) == 0) {
            std::memcpy(out.bytes, b + 12, 4);
            return true;
        }
        out.family = Family::kIPv6;
        std::memcpy(out.bytes, b, 16);
        out.scope = in6->sin6_scope_id;
        return true;
    }
    return false;
}

// The port of an address in the system's form; 0 for other families.
inline int ReadPort(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
    return 0;
}

}  // namespace sock::forms
