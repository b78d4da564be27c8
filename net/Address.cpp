// The portable part of sock::Address: building addresses and comparing them.
// The text forms need the system's conversions and live in the backends.
#include <cstring>

#include "net/sock.h"

namespace sock {

// The shifts put the most significant octet first whatever the host's byte order, so 0x7F000001 is
// stored as 127, 0, 0, 1.
Address Address::IPv4(std::uint32_t hostOrder) {
    Address a;
    a.family = Family::kIPv4;
    a.bytes[0] = static_cast<std::uint8_t>(hostOrder >> 24);
    a.bytes[1] = static_cast<std::uint8_t>(hostOrder >> 16);
    a.bytes[2] = static_cast<std::uint8_t>(hostOrder >> 8);
    a.bytes[3] = static_cast<std::uint8_t>(hostOrder);
    return a;
}

Address Address::IPv6(const std::uint8_t (&octets)[16], std::uint32_t scope) {
    Address a;
    a.family = Family::kIPv6;
    std::memcpy(a.bytes, octets, sizeof a.bytes);
    a.scope = scope;
    return a;
}

Address Address::Any(Family family) {
    Address a;
    a.family = family;
    return a;
}

Address Address::Loopback(Family family) {
    if (family == Family::kIPv4) return IPv4(0x7F000001u);
    Address a;
    a.family = Family::kIPv6;
    // Only the last octet is written, so ::1 depends on a fresh Address starting with zeroed
    // bytes.
    a.bytes[15] = 1;
    return a;
}

// Undoes IPv4(): it reads the first four bytes and does not check the family, so the caller must
// know the address is IPv4.
std::uint32_t Address::IPv4Value() const {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// IPv4 compares four bytes and ignores the rest of the array and the scope. For IPv6 the scope
// counts, so fe80::1 with scope 2 differs from fe80::1 with scope 3.
bool Address::operator==(const Address& other) const {
    if (family != other.family) return false;
    const std::size_t n = family == Family::kIPv4 ? 4 : 16;
    return std::memcmp(bytes, other.bytes, n) == 0 && (family == Family::kIPv4 || scope == other.scope);
}

}  // namespace sock
