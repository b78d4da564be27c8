// Sends the service manager's notifications on POSIX: one datagram to the
// AF_UNIX socket that NOTIFY_SOCKET names, a path or, starting with "@", a
// name in Linux's abstract namespace. The protocol is a few "NAME=value"
// lines in a datagram, so it is written here rather than taken from
// libsystemd: the package then depends on no further library, and a
// machine without systemd (or a start by hand) simply has no NOTIFY_SOCKET.
// A notification that cannot be sent is dropped: the manager would not
// hear a complaint about it either.
#include "control/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

void Send(const std::string& message) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name || message.empty()) return;
    const std::size_t length = std::strlen(name);
    const bool abstract = name[0] == '@';
    // A path needs room for its NUL; an abstract name has none.
    if ((!abstract && name[0] != '/') || length + (abstract ? 0 : 1) > sizeof(sockaddr_un::sun_path)) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, length);
    if (abstract) address.sun_path[0] = '\0';
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
}

}  // namespace

bool ServiceManagerWaitsForReady() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    return name && *name;
}

void NotifyServiceReady(const std::string& status) { Send(ServiceNotifyMessage("READY=1", status)); }

void NotifyServiceReloading(const std::string& status) { Send(ServiceNotifyMessage("RELOADING=1", status)); }

void NotifyServiceStopping() { Send(ServiceNotifyMessage("STOPPING=1", "")); }

void SetServiceStatus(const std::string& status) { Send(ServiceNotifyMessage("", status)); }
