// The calls of sock.h that both socket backends make the same way: BSD
// socket calls that POSIX sockets and Windows Sockets share call for call
// (socket options, bind, listen, the local and the peer's address). A
// backend includes this inside namespace sock, once (the definitions are
// not inline: other files call them), after its system headers and
// net/sockaddr_forms.h, and after it has defined
//   Native(h)    the system's socket of a Handle
//   Startup()    0 once the socket library is ready (Windows Sockets
//                needs WSAStartup; elsewhere always 0)
//   Close(h)     the close of sock.h
//   LastError()  the last call's error as a Windows Sockets number
//   SockLen      the system's type for an address length.
#pragma once

// The definitions below are this header's purpose: one backend includes it
// once.
// NOLINTBEGIN(misc-definitions-in-headers)

namespace bsd {

// An int-sized option: every option set here is a flag (BOOL, DWORD or int,
// 4 bytes on every system the backends serve).
inline int SetFlag(const Handle& h, int level, int name, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(Native(h), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : LastError();
}

}  // namespace bsd

bool ParseIPv6(const std::string& text, Address& address) {
    if (text.empty() || text.find('\0') != std::string::npos || Startup() != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        if (result) ::freeaddrinfo(result);
        return false;
    }
    Address parsed;
    const bool ok = result->ai_family == AF_INET6 && forms::ReadAddress(result->ai_addr, parsed);
    ::freeaddrinfo(result);
    // An IPv4-mapped literal (::ffff:a.b.c.d) gives its IPv4 address.
    if (ok) address = parsed;
    return ok;
}

bool ParseAddress(const std::string& text, Address& address) {
    if (text.empty() || text.find('\0') != std::string::npos || Startup() != 0) return false;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address = Address::IPv4(ntohl(v4.s_addr));
        return true;
    }
    return text.find(':') != std::string::npos && ParseIPv6(text, address);
}

void Abort(Handle& h) {
    if (h.fd == -1) return;
    linger l{1, 0};
    ::setsockopt(Native(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    Close(h);
}

int SetNoDelay(const Handle& h) { return bsd::SetFlag(h, IPPROTO_TCP, TCP_NODELAY, true); }

int SetReuseAddress(const Handle& h) { return bsd::SetFlag(h, SOL_SOCKET, SO_REUSEADDR, true); }

int SetV6Only(const Handle& h, bool on) { return bsd::SetFlag(h, IPPROTO_IPV6, IPV6_V6ONLY, on); }

int MaxListenBacklog() { return SOMAXCONN; }

int Bind(const Handle& h, const Address& address, int port) {
    sockaddr_storage sa;
    const auto len = static_cast<SockLen>(forms::MakeAddress(address, port, sa));
    return ::bind(Native(h), reinterpret_cast<sockaddr*>(&sa), len) == 0 ? 0 : LastError();
}

int Listen(const Handle& h, int backlog) { return ::listen(Native(h), backlog) == 0 ? 0 : LastError(); }

int LocalPort(const Handle& h) {
    sockaddr_storage sa{};
    SockLen len = sizeof sa;
    if (::getsockname(Native(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return forms::ReadPort(sa);
}

bool PeerAddress(const Handle& h, Address& out) {
    sockaddr_storage sa{};
    SockLen len = sizeof sa;
    if (::getpeername(Native(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    return forms::ReadAddress(reinterpret_cast<sockaddr*>(&sa), out);
}

int PeerPort(const Handle& h) {
    sockaddr_storage sa{};
    SockLen len = sizeof sa;
    if (::getpeername(Native(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return forms::ReadPort(sa);
}

// NOLINTEND(misc-definitions-in-headers)
