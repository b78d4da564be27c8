// The small platform interface under the TCP layer: sockets, a wake-up
// event, the readiness wait, threads. One backend per platform
// (net/posix/sock_posix.cpp, net/windows/sock_windows.cpp) implements it.
//
// Every socket is non-blocking; the portable layer blocks only in Wait(),
// which watches the sockets together with an optional wake-up event. That is
// how a deactivating server wakes a connection thread wherever it blocks,
// without closing a handle under another thread's feet: the event is
// signalled, the thread wakes, and the thread itself closes its sockets.
//
// Error numbers are Windows Sockets numbers on every platform
// (net/SocketErrors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/SocketErrors.h"

namespace sock {

// A socket as the backend keeps it. `fd` is the descriptor or SOCKET;
// `event` is the Windows event object bound to it (unused on POSIX).
struct Handle {
    std::intptr_t fd = -1;
    void* event = nullptr;
    bool Valid() const { return fd != -1; }
};

// Starts the socket library once per process (WSAStartup); harmless later.
// 0, or the error number of the start, which every later call repeats:
// OpenTcp and LookupIPv4 return it, so a library that could not start
// fails the first socket call with its own number instead of a later one.
int Startup();

// A new IPv4 stream socket, non-blocking, with SIGPIPE suppressed.
// Returns 0 or an error number.
int OpenTcp(Handle& out);
void Close(Handle& h);
// Closes with a reset instead of an orderly close.
void Abort(Handle& h);

int SetNoDelay(const Handle& h);
int SetReuseAddress(const Handle& h);
// Address reuse when the caller leaves it to the platform: on POSIX a
// restarted listener could not bind while old connections linger in
// TIME_WAIT, so reuse is on; on Windows binding works without it, so it is off.
bool ReuseAddressByDefault();
int MaxListenBacklog();

// IPv4 addresses are in host byte order; 0 means all local addresses.
int Bind(const Handle& h, std::uint32_t address, int port);
int Listen(const Handle& h, int backlog);
// The port a bound socket actually has (for binding port 0 in tests).
int LocalPort(const Handle& h);
// Accepts one pending client; kEWOULDBLOCK when none is waiting.
int Accept(const Handle& listener, Handle& out);

// Starts a connect: 0 when connected at once, kEWOULDBLOCK while it proceeds
// (wait for writability, then ConnectResult), or an error number.
int StartConnect(const Handle& h, std::uint32_t address, int port);
int ConnectResult(const Handle& h);

// Looks a host name up in the system's resolver, IPv4 only.
// 0 or an error number (11001 when the name is unknown).
int LookupIPv4(const std::string& host, std::uint32_t& address);

// Bytes waiting to be received (0 when unknown).
std::size_t Pending(const Handle& h);
// > 0 bytes received, 0 orderly close, -1 error (in err).
long Receive(const Handle& h, char* buffer, std::size_t size, int& err);
// >= 0 bytes sent, -1 error (in err).
long Send(const Handle& h, const char* data, std::size_t size, int& err);
void ShutdownSend(const Handle& h);

// A wake-up event: manual reset, any number of waiters. Set() wakes every
// Wait() that watches it and keeps waking them until Reset().
//
// The constructor throws EIdSocketError (net/IdException.h) when the system
// cannot create the event (out of descriptors or handles). An object that
// owns one, such as a server, then fails to be created: running with its
// wake-ups silently off would leave deactivation unable to reach the
// threads it has to stop.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    void Set();
    void Reset();
    bool IsSet() const;
    // Backend data: the event object, or the pipe's two descriptors.
    void* object = nullptr;
    std::intptr_t fds[2] = {-1, -1};
};

enum Interest : int { kRead = 1, kWrite = 2 };

struct WaitItem {
    const Handle* handle;
    int interest;  // kRead and/or kWrite
    int ready;     // set by Wait: the part of `interest` that is ready
};

enum : int {
    kWaitWoken = -1,   // the wake-up event is set
    kWaitFailed = -2,  // the wait itself failed
};

// Waits until one of the items is ready or the event is set, or the
// timeout passes (milliseconds; negative: no limit). Returns the number of
// ready items, 0 on timeout, kWaitWoken or kWaitFailed. A closed connection,
// a reset or a pending error count as ready for reading and writing, so
// that the next call on the socket reports them.
int Wait(WaitItem* items, int count, const WakeEvent* wake, int timeoutMs);

void SleepMs(int ms);

// Starts a detached thread with a small stack reservation.
bool StartThread(void (*entry)(void*), void* arg, std::size_t stackBytes);

// Stack reserved for each connection and listener thread.
std::size_t ConnectionThreadStack();

}  // namespace sock
