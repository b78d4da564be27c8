// POSIX backend of the socket interface: non-blocking sockets, poll() for
// the readiness wait (select() cannot take descriptors of 1024 and above),
// a pipe as the wake-up event, pthreads with a small stack.
// errno values are mapped onto the Windows Sockets numbers of
// net/SocketErrors.h; their texts are shared with the Windows backend.
#include "net/sock.h"

#include "net/IdException.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <strings.h>

namespace sock {
namespace {

int MapErrno(int e) {
    switch (e) {
        case EINTR: return kEINTR;
        case EBADF: return kEBADF;
        case EACCES: case EPERM: return kEACCES;
        case EFAULT: return kEFAULT;
        case EINVAL: return kEINVAL;
        case EMFILE: case ENFILE: return kEMFILE;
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
        case ECONNRESET: case EPIPE: return kECONNRESET;
        case ENOBUFS: case ENOMEM: return kENOBUFS;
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
        default: return e;
    }
}

int LastError() { return MapErrno(errno); }

sockaddr_in MakeAddress(std::uint32_t address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

int Fd(const Handle& h) { return static_cast<int>(h.fd); }

}  // namespace

int Startup() { return 0; }

int OpenTcp(Handle& out) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return LastError();
    out.fd = fd;
    return 0;
}

void Close(Handle& h) {
    if (h.fd != -1) ::close(Fd(h));
    h.fd = -1;
}

void Abort(Handle& h) {
    if (h.fd == -1) return;
    linger l{1, 0};
    ::setsockopt(Fd(h), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close(h);
}

int SetNoDelay(const Handle& h) {
    int on = 1;
    return ::setsockopt(Fd(h), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : LastError();
}

int SetReuseAddress(const Handle& h) {
    int on = 1;
    return ::setsockopt(Fd(h), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : LastError();
}

bool ReuseAddressByDefault() { return true; }

int MaxListenBacklog() { return SOMAXCONN; }

int Bind(const Handle& h, std::uint32_t address, int port) {
    sockaddr_in sa = MakeAddress(address, port);
    return ::bind(Fd(h), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : LastError();
}

int Listen(const Handle& h, int backlog) {
    return ::listen(Fd(h), backlog) == 0 ? 0 : LastError();
}

int LocalPort(const Handle& h) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(Fd(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

int Accept(const Handle& listener, Handle& out) {
    int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EWOULDBLOCK) return kEWOULDBLOCK;
        return LastError();
    }
    out.fd = fd;
    return 0;
}

int StartConnect(const Handle& h, std::uint32_t address, int port) {
    sockaddr_in sa = MakeAddress(address, port);
    if (::connect(Fd(h), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno == EINPROGRESS || errno == EINTR) return kEWOULDBLOCK;
    return LastError();
}

int ConnectResult(const Handle& h) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(Fd(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastError();
    return err == 0 ? 0 : MapErrno(err);
}

int LookupIPv4(const std::string& host, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        if (result) ::freeaddrinfo(result);
        if (rc == EAI_AGAIN) return kTRY_AGAIN;  // temporary failure of the name server
        if (rc == EAI_SYSTEM) return LastError();
        return kHOST_NOT_FOUND;
    }
    address = ntohl(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(result);
    return 0;
}

std::size_t Pending(const Handle& h) {
    int n = 0;
    if (::ioctl(Fd(h), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

long Receive(const Handle& h, char* buffer, std::size_t size, int& err) {
    for (;;) {
        ssize_t n = ::recv(Fd(h), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        err = (errno == EWOULDBLOCK) ? kEWOULDBLOCK : LastError();
        return -1;
    }
}

long Send(const Handle& h, const char* data, std::size_t size, int& err) {
    for (;;) {
        ssize_t n = ::send(Fd(h), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        err = (errno == EWOULDBLOCK) ? kEWOULDBLOCK : LastError();
        return -1;
    }
}

void ShutdownSend(const Handle& h) { ::shutdown(Fd(h), SHUT_WR); }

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
    if (IsSet()) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(fds[1]), &b, 1);
}

void WakeEvent::Reset() {
    char buf[64];
    while (::read(static_cast<int>(fds[0]), buf, sizeof buf) > 0) {
    }
}

bool WakeEvent::IsSet() const {
    pollfd p{static_cast<int>(fds[0]), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

int Wait(WaitItem* items, int count, const WakeEvent* wake, int timeoutMs) {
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
            long long left = (deadline.tv_sec - now.tv_sec) * 1000LL +
                             (deadline.tv_nsec - now.tv_nsec) / 1000000L;
            wait = left < 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
        }
        int n = ::poll(pfds, static_cast<nfds_t>(total), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n == 0) return 0;
        if (wake && (pfds[count].revents & POLLIN)) return kWaitWoken;
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            short r = pfds[i].revents;
            if (r & (POLLERR | POLLHUP | POLLNVAL)) r |= POLLIN | POLLOUT;
            int got = 0;
            if (r & POLLIN) got |= kRead;
            if (r & POLLOUT) got |= kWrite;
            items[i].ready = got & items[i].interest;
            if (items[i].ready) ++ready;
        }
        if (ready > 0) return ready;
    }
}

void SleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool StartThread(void (*entry)(void*), void* arg, std::size_t stackBytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN))
        stackBytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t tid;
    struct Start {
        void (*entry)(void*);
        void* arg;
    };
    auto* start = new Start{entry, arg};
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            auto* s = static_cast<Start*>(p);
            auto fn = s->entry;
            auto a = s->arg;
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

std::size_t ConnectionThreadStack() {
#if defined(TARNWICK_SANITIZED)
    // Sanitizer runtimes need far more stack than the code itself.
    return 4u << 20;
#else
    return 128u << 10;
#endif
}

}  // namespace sock
