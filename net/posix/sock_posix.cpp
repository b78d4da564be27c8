// POSIX backend of the socket interface: non-blocking sockets, poll() for
// the readiness wait (select() cannot take descriptors of 1024 and above),
// a pipe as the wake-up event, pthreads with a small stack, splice() for
// relaying through a kernel pipe on Linux.
// errno values are mapped onto the Windows Sockets numbers of
// net/SocketErrors.h; their texts are shared with the Windows backend.
#include "net/sock.h"

#include "net/IdException.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <strings.h>
#include "net/sockaddr_forms.h"

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/time.h>
#endif

namespace sock {
namespace {

// Translates a native errno into the numbering that the rest of the socket layer compares against.
// Pairs such as EACCES/EPERM, EMFILE/ENFILE and ENOBUFS/ENOMEM collapse to one result, so the
// mapping cannot be reversed.
int MapErrno(int e) {
    switch (e) {
        case EINTR: return kEINTR;
        case EBADF: return kEBADF;
        case EACCES:
        case EPERM: return kEACCES;
        case EFAULT: return kEFAULT;
        case EINVAL: return kEINVAL;
        case EMFILE:
        case ENFILE: return kEMFILE;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so a second case label for it would
        // not compile there.
        case EAGAIN: return kEWOULDBLOCK;
        case EINPROGRESS: return kEINPROGRESS;
        case EALREADY: return kEALREADY;
        case ENOTSOCK: return kENOTSOCK;
        case EDESTADDRREQ: return kEDESTADDRREQ;
        case EMSGSIZE: return kEMSGSIZE;
        case EPROTOTYPE: return kEPROTOTYPE;
        case ENOPROTOOPT: return kENOPROTOOPT;
        case EPROTONOSUPPORT: return kEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return kESOCKTNOSUPPORT;
        case EOPNOTSUPP: return kEOPNOTSUPP;
        case EPFNOSUPPORT: return kEPFNOSUPPORT;
        case EAFNOSUPPORT: return kEAFNOSUPPORT;
        case EADDRINUSE: return kEADDRINUSE;
        case EADDRNOTAVAIL: return kEADDRNOTAVAIL;
        case ENETDOWN: return kENETDOWN;
        case ENETUNREACH: return kENETUNREACH;
        case ENETRESET: return kENETRESET;
        case ECONNABORTED: return kECONNABORTED;
        // A send on a connection the peer has reset reports EPIPE here and
        // WSAECONNRESET on Windows.
        case ECONNRESET:
        case EPIPE: return kECONNRESET;
        case ENOBUFS:
        case ENOMEM: return kENOBUFS;
        case EISCONN: return kEISCONN;
        case ENOTCONN: return kENOTCONN;
        case ESHUTDOWN: return kESHUTDOWN;
        case ETOOMANYREFS: return kETOOMANYREFS;
        case ETIMEDOUT: return kETIMEDOUT;
        case ECONNREFUSED: return kECONNREFUSED;
        case ELOOP: return kELOOP;
        case ENAMETOOLONG: return kENAMETOOLONG;
        case EHOSTDOWN: return kEHOSTDOWN;
        case EHOSTUNREACH: return kEHOSTUNREACH;
        case ENOTEMPTY: return kENOTEMPTY;
        // A number without a case passes through unchanged, 0 included; ReadRouteAnswer relies on
        // this when the kernel reports error 0.
        default: return e;
    }
}

// Must run straight after the failing call, since a later library call may overwrite errno.
int LastError() { return MapErrno(errno); }

int Fd(const Handle& h) { return static_cast<int>(h.fd); }
int Native(const Handle& h) { return Fd(h); }
using SockLen = socklen_t;

}  // namespace

int Startup() { return 0; }

// Formats the numeric address and adds the scope as a decimal zone for a scoped IPv6 address:
// fe80::1 with scope 3 becomes fe80::1%3. The result is empty if inet_ntop fails.
std::string ToText(const Address& address) {
    char text[INET6_ADDRSTRLEN + 16] = {};
    const int af = address.family == Family::kIPv6 ? AF_INET6 : AF_INET;
    if (!::inet_ntop(af, address.bytes, text, sizeof text)) return std::string();
    std::string out(text);
    if (address.family == Family::kIPv6 && address.scope != 0) {
        const std::string zone = std::to_string(address.scope);
        out.push_back('%');
        out.append(zone);
    }
    return out;
}

// Asking for non-blocking and close-on-exec in the socket() call leaves no moment in which another
// thread's fork and exec could inherit the descriptor. On failure `out` keeps its old value.
int OpenTcp(Family family, Handle& out) {
    int fd =
        ::socket(family == Family::kIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return LastError();
    out.fd = fd;
    return 0;
}

// Resetting the descriptor to -1 makes a second Close a no-op. Without it, a repeated call could
// close an unrelated descriptor that had been given the same number.
void Close(Handle& h) {
    if (h.fd != -1) ::close(Fd(h));
    h.fd = -1;
}

bool ReuseAddressByDefault() { return true; }

// Lets the socket bind an address that is not, or not yet, configured on this machine. Where the
// option does not exist, the call does nothing and reports success.
int SetFreeBind(const Handle& h, Family family) {
#if defined(__linux__) && defined(IP_FREEBIND)
    const int on = 1;
    // Starting at -1 sends an IPv4 socket directly to the IP_FREEBIND call below; an IPv6 socket
    // gets there only if its own option was not set.
    int rc = -1;
#if defined(IPV6_FREEBIND)
    if (family == Family::kIPv6) rc = ::setsockopt(Fd(h), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
#endif
    // IP_FREEBIND covers an IPv6 socket too on kernels without IPV6_FREEBIND.
    if (rc != 0) rc = ::setsockopt(Fd(h), IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    return rc == 0 ? 0 : MapErrno(errno);
#else
    (void)h;
    (void)family;
    return 0;
#endif
}

#include "net/bsd_socket_calls.h"

// Takes one queued connection without waiting; kEWOULDBLOCK means the queue is empty. The flags
// are passed again because on Linux an accepted socket does not inherit them from the listener.
int Accept(const Handle& listener, Handle& out) {
    int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EWOULDBLOCK) return kEWOULDBLOCK;
        return LastError();
    }
    out.fd = fd;
    return 0;
}

// Begins a connection and returns without waiting for it. 0 means it was established at once;
// kEWOULDBLOCK means it is under way, so the caller waits for writability and then asks
// ConnectResult.
int StartConnect(const Handle& h, const Address& address, int port) {
    sockaddr_storage sa;
    const auto len = static_cast<socklen_t>(forms::MakeAddress(address, port, sa));
    if (::connect(Fd(h), reinterpret_cast<sockaddr*>(&sa), len) == 0) return 0;
    // A connect interrupted by a signal carries on in the background, so EINTR counts as under
    // way; calling connect again would report EALREADY instead.
    if (errno == EINPROGRESS || errno == EINTR) return kEWOULDBLOCK;
    return LastError();
}

// Reads the outcome of a connect started earlier. SO_ERROR holds a native errno, hence the
// mapping, and reading it clears it, so a second call no longer sees the same failure.
int ConnectResult(const Handle& h) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(Fd(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastError();
    return err == 0 ? 0 : MapErrno(err);
}

// Resolves a host into distinct addresses, kept in the resolver's order. The call blocks for as
// long as getaddrinfo does. `addresses` is emptied first, so a failure leaves no earlier results
// behind.
int Lookup(const std::string& host, std::vector<Address>& addresses) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each of stream,
    // datagram and raw.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        if (result) ::freeaddrinfo(result);
        switch (rc) {
            case EAI_AGAIN: return kTRY_AGAIN;  // temporary failure of the name service
            case EAI_FAIL: return kNO_RECOVERY;
            case EAI_MEMORY: return kENOBUFS;
            // EAI_SYSTEM means the reason is in errno. It is passed on only if it is non-zero and
            // has a text in SocketErrorText; otherwise the caller gets kNO_RECOVERY rather than a
            // number without a message.
            case EAI_SYSTEM: {
                const int err = LastError();
                return err != 0 && SocketErrorText(err)[0] != '\0' ? err : kNO_RECOVERY;
            }
            default: return kHOST_NOT_FOUND;
        }
    }
    for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
        Address a;
        if (!ai->ai_addr || !forms::ReadAddress(ai->ai_addr, a)) continue;
        bool seen = false;
        // A linear search is enough for the short lists a name yields, and it keeps the first
        // occurrence in its place.
        for (const Address& b : addresses) seen = seen || b == a;
        if (!seen) addresses.push_back(a);
    }
    ::freeaddrinfo(result);
    // A lookup that succeeded but gave no address ReadAddress accepts counts as host not found, so
    // a return of 0 guarantees at least one entry.
    return addresses.empty() ? kHOST_NOT_FOUND : 0;
}

// Collects the distinct addresses of the local interfaces. Unlike Lookup, an empty list is a
// success here.
int InterfaceAddresses(std::vector<Address>& addresses) {
    addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return LastError();
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        Address a;
        // getifaddrs may list an interface with a null address, which has to be tested before
        // ReadAddress looks at it.
        if (!entry->ifa_addr || !forms::ReadAddress(entry->ifa_addr, a)) continue;
        bool seen = false;
        for (const Address& b : addresses) seen = seen || b == a;
        if (!seen) addresses.push_back(a);
    }
    ::freeifaddrs(list);
    return 0;
}

#if defined(__linux__)

namespace {

// One route request, as "ip route get" sends it: the destination, and for a
// scoped IPv6 address its interface.
struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    // Room for the attributes AddAttribute appends. The largest request built here is a scoped
    // IPv6 one: 20 bytes for the destination and 8 for the interface, 28 in total.
    char attributes[64];
};

// Appends one attribute at the aligned end of the message and advances nlmsg_len past it. For IPv4
// the length goes from 28 (16 of header, 12 of rtmsg) to 36: 4 bytes of attribute header and 4 of
// address. There is no bounds check, so a new attribute must still fit in `attributes`.
void AddAttribute(RouteRequest& request, unsigned short type, const void* data, std::size_t size) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Builds the request in a zeroed structure. nlmsg_len must cover the header and rtmsg before the
// first AddAttribute, which uses it as the write position.
RouteRequest RouteRequestFor(const Address& address) {
    const bool v6 = address.family == Family::kIPv6;
    const std::size_t length = v6 ? 16 : 4;
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = v6 ? AF_INET6 : AF_INET;
    // The prefix length in bits, 32 for IPv4 and 128 for IPv6, so the question is about this one
    // address and not a network.
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    AddAttribute(request, RTA_DST, address.bytes, length);
    if (v6 && address.scope != 0) {
        const std::uint32_t oif = address.scope;
        AddAttribute(request, RTA_OIF, &oif, sizeof oif);
    }
    return request;
}

// The kernel's answer to a route request: whether the route is of type
// local, 0 or an error number.
int ReadRouteAnswer(char* answer, ssize_t n, bool& local) {
    int left = static_cast<int>(n);
    // NLMSG_OK compares the header's unsigned length with the signed count
    // it is given, which clang reports under -Wextra.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // The length is checked before the payload is read as an rtmsg, since NLMSG_OK vouches
        // only for the message header and its stated length.
        if (h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            local = static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
            return 0;
        }
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            // The kernel sends the error as a negative errno; -ENETUNREACH, for example, becomes
            // ENETUNREACH here.
            const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            // No route at all (or none usable): not delivered here.
            return (e == ENETUNREACH || e == EHOSTUNREACH || e == ENETDOWN || e == EACCES || e == EPERM ||
                    e == EINVAL || e == ENODEV)
                       ? 0
                       : MapErrno(e);
        }
    }
#pragma GCC diagnostic pop
    return kEINVAL;  // no answer of either kind
}

}  // namespace

// Asks the kernel's routing table whether packets to the address would be delivered to this
// machine. `local` is set to false first and stays so on failure, so the return value has to be
// looked at before `local` is taken as an answer.
int RoutedToSelf(const Address& address, bool& local) {
    local = false;
    RouteRequest request = RouteRequestFor(address);
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return LastError();
    // The kernel answers at once; the bound only guards against a system
    // that never does.
    timeval bound{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // The zeroed nl_pid addresses the message to the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        result = LastError();
    } else {
        // The buffer is read in place as nlmsghdr structures, so it needs their alignment, which a
        // plain char array does not promise.
        alignas(nlmsghdr) char answer[8192];
        ssize_t n;
        do {
            n = ::recv(fd, answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
        // LastError runs before the close below, which could change errno.
        result = n < 0 ? LastError() : ReadRouteAnswer(answer, n, local);
    }
    ::close(fd);
    return result;
}

#else

int RoutedToSelf(const Address&, bool& local) {
    local = false;
    return 0;
}

#endif

// The number of bytes that can be read without waiting. A failed query also gives 0, so 0 does not
// prove that the connection is alive or idle.
std::size_t Pending(const Handle& h) {
    int n = 0;
    if (::ioctl(Fd(h), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

// Returns the byte count, 0 once the peer has ended its side, or -1 with the reason in `err`.
// `err` is written only on failure. A call interrupted by a signal is repeated, so callers do not
// see EINTR.
long Receive(const Handle& h, char* buffer, std::size_t size, int& err) {
    for (;;) {
        ssize_t n = ::recv(Fd(h), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        err = (errno == EWOULDBLOCK) ? kEWOULDBLOCK : LastError();
        return -1;
    }
}

// Asks for a pending acknowledgement to go out without the usual delay. On Linux the setting is
// not permanent: the kernel may return to delayed acknowledgements, so it has to be requested
// again when needed.
void AckReceivedNow(const Handle& h) {
#ifdef TCP_QUICKACK
    int on = 1;
    ::setsockopt(Fd(h), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)h;
#endif
}

// May accept fewer bytes than asked, so the caller must continue from the returned count.
// MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE, which by
// default ends the process.
long Send(const Handle& h, const char* data, std::size_t size, int& err) {
    for (;;) {
        ssize_t n = ::send(Fd(h), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        err = (errno == EWOULDBLOCK) ? kEWOULDBLOCK : LastError();
        return -1;
    }
}

// Ends the sending direction while data can still be received; the descriptor stays open until
// Close.
void ShutdownSend(const Handle& h) { ::shutdown(Fd(h), SHUT_WR); }

void ShutdownBoth(const Handle& h) { ::shutdown(Fd(h), SHUT_RDWR); }

int OpenPair(Handle& a, Handle& b) {
    int fds[2];
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return errno;
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return errno;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
    a.fd = fds[0];
    b.fd = fds[1];
    return 0;
}

// Splicing: Linux only; elsewhere every call reports it unsupported.
#if defined(__linux__)

namespace {

// A socket or pipe that cannot take part in a splice answers with one of
// these; the caller then copies instead.
bool SpliceUnsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

// Common ending of both splice directions: passes a count through, 0 included, or turns errno into
// `err` and returns -1. kEOPNOTSUPP tells the caller to fall back to copying.
long SpliceResult(ssize_t n, int& err) {
    if (n >= 0) return static_cast<long>(n);
    if (errno == EPIPE) {
        // A splice into a reset connection raises SIGPIPE (there is no
        // MSG_NOSIGNAL for it); the thread blocks the signal, and the one
        // now pending is taken off so that it never fires later.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // A zero timeout makes sigtimedwait return at once when no SIGPIPE is pending.
        const timespec none{};
        // sigtimedwait sets errno itself when it finds nothing, and the tests below still need the
        // splice error.
        const int keep = errno;
        ::sigtimedwait(&pipeSignal, nullptr, &none);
        errno = keep;
    }
    if (errno == EWOULDBLOCK)
        err = kEWOULDBLOCK;
    else if (SpliceUnsupported(errno))
        err = kEOPNOTSUPP;
    else
        err = LastError();
    return -1;
}

}  // namespace

// Opens the pipe that a relay splices through: SpliceFromSocket fills it, and SpliceToSocket or
// ReadSplicePipe drains it. The signal mask belongs to a thread, so a pipe should be opened on the
// thread that will splice with it.
int OpenSplicePipe(SplicePipe& pipe, std::size_t capacity) {
    // Splicing threads keep SIGPIPE blocked (see SpliceResult); every other
    // send of theirs already suppresses it.
    static thread_local bool blocked = false;
    // The flag is per thread, like the mask, and is set only if blocking worked, so a failed
    // attempt is repeated at the next open.
    if (!blocked) {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        blocked = ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr) == 0;
    }
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return LastError();
    pipe.fds[0] = p[0];
    pipe.fds[1] = p[1];
    // The pipe must hold no more than asked: it bounds what a relay holds.
    const int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
    const int got = ::fcntl(p[1], F_SETPIPE_SZ, size);
    // Linux rounds a pipe up to a power-of-two number of pages. With 4096-byte pages a request for
    // 65536 gets exactly that and passes, one for 100000 gets 131072 and is refused, and one for
    // 1000 gets 4096, which the lower bound allows.
    if (got < 0 || static_cast<std::size_t>(got) > std::max<std::size_t>(capacity, 4096)) {
        // The error is saved first because closing the pipe may change errno.
        const int err = got < 0 ? LastError() : kENOBUFS;
        CloseSplicePipe(pipe);
        return err;
    }
    return 0;
}

// Closes both ends and marks them -1, so calling it again does nothing.
void CloseSplicePipe(SplicePipe& pipe) {
    for (std::intptr_t& fd : pipe.fds) {
        if (fd != -1) ::close(static_cast<int>(fd));
        fd = -1;
    }
}

// Moves up to `size` bytes from the socket into the pipe without passing them through user memory.
// 0 means the peer has ended its side. kEWOULDBLOCK can mean either an empty socket or a full
// pipe, so the caller has to know whether the pipe still holds data.
long SpliceFromSocket(const Handle& from, SplicePipe& pipe, std::size_t size, int& err) {
    for (;;) {
        const ssize_t n = ::splice(Fd(from), nullptr, static_cast<int>(pipe.fds[1]), nullptr, size,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        return SpliceResult(n, err);
    }
}

// Drains the pipe into the socket. Less than `size` may move, and the rest stays in the pipe for
// the next call.
long SpliceToSocket(SplicePipe& pipe, const Handle& to, std::size_t size, int& err) {
    for (;;) {
        const ssize_t n = ::splice(static_cast<int>(pipe.fds[0]), nullptr, Fd(to), nullptr, size,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        return SpliceResult(n, err);
    }
}

// Copies bytes out of the pipe into memory, for data already spliced in that cannot be spliced
// onward. An empty pipe gives -1 with kEWOULDBLOCK, so 0 is not returned.
long ReadSplicePipe(SplicePipe& pipe, char* buffer, std::size_t size, int& err) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(pipe.fds[0]), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) return static_cast<long>(n);
        err = n == 0 ? kEWOULDBLOCK : (errno == EWOULDBLOCK ? kEWOULDBLOCK : LastError());
        return -1;
    }
}

#else

#include "net/splice_unsupported.h"

#endif

// Both ends are non-blocking: Reset reads until the pipe is empty and would otherwise hang on its
// last read. Having no descriptors left is reported by an exception, as a constructor has no
// return value.
WakeEvent::WakeEvent() {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) throw EIdSocketError(LastError());
    fds[0] = p[0];
    fds[1] = p[1];
}

WakeEvent::~WakeEvent() {
    if (fds[0] != -1) ::close(static_cast<int>(fds[0]));
    if (fds[1] != -1) ::close(static_cast<int>(fds[1]));
}

// The pipe holds one byte while the event is set.
void WakeEvent::Set() {
    // Two threads may both find the event unset and write a byte each; this does no harm, because
    // Reset empties the pipe whatever it holds.
    if (IsSet()) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(fds[1]), &b, 1);
}

void WakeEvent::Reset() {
    char buf[64];
    while (::read(static_cast<int>(fds[0]), buf, sizeof buf) > 0) {
    }
}

// Polls with a zero timeout and reads nothing, so looking at the event does not reset it.
bool WakeEvent::IsSet() const {
    pollfd p{static_cast<int>(fds[0]), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Waits until an item is ready, the wake event is set or the time runs out. Returns the number of
// ready items, 0 on timeout, kWaitWoken or kWaitFailed; a negative timeout waits without limit.
// The wake event is left set, so the caller must Reset it before waiting again.
int Wait(WaitItem* items, int count, const WakeEvent* wake, int timeoutMs) {
    // Up to three items and a wake event, or four items without one, fit on the stack; only larger
    // waits allocate.
    pollfd fixed[4];
    std::vector<pollfd> grown;
    pollfd* pfds = fixed;
    const int total = count + (wake ? 1 : 0);
    if (total > 4) {
        grown.resize(total);
        pfds = grown.data();
    }
    for (int i = 0; i < count; ++i) {
        short events = 0;
        if (items[i].interest & kRead) events |= POLLIN;
        if (items[i].interest & kWrite) events |= POLLOUT;
        pfds[i] = pollfd{static_cast<int>(items[i].handle->fd), events, 0};
        items[i].ready = 0;
    }
    if (wake) pfds[count] = pollfd{static_cast<int>(wake->fds[0]), POLLIN, 0};

    // A fixed deadline keeps interrupted polls from stretching the wait. 1500 ms from 10.7 s gives
    // 11 s and 1200000000 ns, which the carry turns into 12.2 s. The monotonic clock is unaffected
    // by changes to the system time.
    timespec deadline{};
    if (timeoutMs >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative: from 11.9 s to a deadline of 12.2 s it is 1000
            // - 700 = 300 ms.
            long long left =
                (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
            wait = left < 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
        }
        int n = ::poll(pfds, static_cast<nfds_t>(total), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n == 0) return 0;
        // The wake event takes precedence over ready items, whose `ready` fields are still 0 at
        // this return.
        if (wake && (pfds[count].revents & POLLIN)) return kWaitWoken;
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            short r = pfds[i].revents;
            // Errors and hang-ups count as readable and writable, so whoever waits for either goes
            // on to make the call that reports the actual error.
            if (r & (POLLERR | POLLHUP | POLLNVAL)) r |= POLLIN | POLLOUT;
            int got = 0;
            if (r & POLLIN) got |= kRead;
            if (r & POLLOUT) got |= kWrite;
            if (r & (POLLHUP | POLLNVAL)) got |= kClosed;
            // Nothing is reported that was not asked for; kClosed too reaches only an item that
            // lists it in its interest.
            items[i].ready = got & items[i].interest;
            if (items[i].ready) ++ready;
        }
        if (ready > 0) return ready;
    }
}

// Waits for one of several events and returns its index, the lowest if more than one is set, or -1
// on timeout. The event found stays set.
int WaitEvents(const WakeEvent* const* events, int count, int timeoutMs) {
    std::vector<pollfd> pfds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        pfds[static_cast<std::size_t>(i)] = pollfd{static_cast<int>(events[i]->fds[0]), POLLIN, 0};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000L;
            // Recomputed after an interruption: with a limit of 250 ms and 100 ms spent, the next
            // poll waits 150 ms.
            wait = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
        }
        int n = ::poll(pfds.data(), static_cast<nfds_t>(count), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n == 0) return -1;
        for (int i = 0; i < count; ++i)
            if (pfds[static_cast<std::size_t>(i)].revents & POLLIN) return i;
    }
}

void SleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the time left back into `ts`, so an interrupted sleep resumes with the
    // remainder instead of starting over.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Starts a detached thread, which cannot be joined; a caller that needs to know when it ends must
// arrange that through `arg`. Returns false if no thread was created, in which case `entry` does
// not run and `arg` remains the caller's concern.
bool StartThread(void (*entry)(void*), void* arg, std::size_t stackBytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // pthread_attr_setstacksize rejects a size below the minimum, and the thread would then get
    // the much larger default stack.
    if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN))
        stackBytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t tid;
    struct Start {
        void (*entry)(void*);
        void* arg;
    };
    // Allocated on the heap because this function may return before the new thread reads it. The
    // thread frees it, or the failure path below if there is no thread.
    auto* start = new Start{entry, arg};
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            auto* s = static_cast<Start*>(p);
            auto fn = s->entry;
            auto a = s->arg;
            // Freed before the entry function runs, so a long-lived thread does not hold on to it.
            delete s;
            fn(a);
            return nullptr;
        },
        start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

// Counts the processors this process may run on, which an affinity mask can make fewer than the
// machine has. If the mask cannot be read, the number online is used; the result is at least 1.
int UsableProcessors() {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(std::min<long>(n, INT_MAX)) : 1;
}

std::size_t ConnectionThreadStack() {
#if defined(TARNWICK_SANITIZED)
    // Sanitizer runtimes need far more stack than the code itself.
    return 4u << 20;
#else
    // 131072 bytes per connection thread, kept small because many such threads may exist at once.
    // Large local buffers in code that runs on them count against this.
    return 128u << 10;
#endif
}

}  // namespace sock
