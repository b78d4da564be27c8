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
// Addresses are IPv4 or IPv6 (sock::Address). A socket is opened for one
// family; a listener opened for IPv6 with V6Only off also takes IPv4
// clients, which then show as plain IPv4 addresses, never as ::ffff:a.b.c.d.
//
// Error numbers are Windows Sockets numbers on every platform
// (net/SocketErrors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/SocketErrors.h"

namespace sock {

// A socket as the backend keeps it. `fd` is the descriptor or SOCKET;
// `event` is the Windows event object bound to it (unused on POSIX).
struct Handle {
    std::intptr_t fd = -1;
    void* event = nullptr;
    bool Valid() const { return fd != -1; }
};

enum class Family : int { kIPv4 = 4, kIPv6 = 6 };

// An IPv4 or IPv6 address. `bytes` holds it in network order (an IPv4
// address in the first four); `scope` is the IPv6 zone (0: none).
struct Address {
    Family family = Family::kIPv4;
    std::uint8_t bytes[16] = {};
    std::uint32_t scope = 0;

    // From an IPv4 address in host byte order (0x7F000001 is 127.0.0.1).
    static Address IPv4(std::uint32_t hostOrder);
    static Address IPv6(const std::uint8_t (&octets)[16], std::uint32_t scope = 0);
    // Every local address of the family (0.0.0.0 or ::).
    static Address Any(Family family);
    static Address Loopback(Family family);
    // The IPv4 address in host byte order (IPv4 addresses only).
    std::uint32_t IPv4Value() const;
    bool operator==(const Address& other) const;
    bool operator!=(const Address& other) const { return !(*this == other); }
};

// The numeric text form: "192.0.2.7", "2001:db8::1", "fe80::1%3".
std::string ToText(const Address& address);
// An IPv6 literal ("::1", "2001:db8::1", with an optional "%zone"); never
// asks a name service. False when the text is not one. An IPv4-mapped
// literal (::ffff:192.0.2.7) gives the IPv4 address.
bool ParseIPv6(const std::string& text, Address& address);

// An address literal as the system reads it (inet_pton): an IPv4 address
// of four decimal parts, or an IPv6 literal as ParseIPv6 takes it. Never
// asks a name service. False for any other text. Portable code reads
// literals through net/AddressLiteral.h, which adds the forms it refuses.
bool ParseAddress(const std::string& text, Address& address);

// Starts the socket library once per process (WSAStartup); harmless later.
// 0, or the error number of the start, which every later call repeats:
// OpenTcp and Lookup return it, so a library that could not start
// fails the first socket call with its own number instead of a later one.
int Startup();

// A new stream socket of the family, non-blocking, with SIGPIPE suppressed.
// Returns 0 or an error number (kEAFNOSUPPORT where the system has no IPv6).
int OpenTcp(Family family, Handle& out);
inline int OpenTcp(Handle& out) { return OpenTcp(Family::kIPv4, out); }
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
// Lets a socket bind to an address this machine does not hold yet (an
// interface that comes up later): Linux's IP_FREEBIND, IPV6_FREEBIND on an
// IPv6 socket. Elsewhere it does nothing. Set before binding.
int SetFreeBind(const Handle& h, Family family);

// An IPv6 socket: whether it takes IPv6 only (on) or IPv4 as well (off).
// Set before binding.
int SetV6Only(const Handle& h, bool on);

// The address must be of the socket's family.
int Bind(const Handle& h, const Address& address, int port);
// IPv4 form: the address in host byte order; 0 means all local addresses.
inline int Bind(const Handle& h, std::uint32_t address, int port) {
    return Bind(h, Address::IPv4(address), port);
}
int Listen(const Handle& h, int backlog);
// The port a bound socket actually has, either family (for binding port 0).
int LocalPort(const Handle& h);
// The address of the other end of a connected socket; an IPv4 client of a
// dual-stack socket gives its IPv4 address. False when it cannot be told.
bool PeerAddress(const Handle& h, Address& out);
// The port of the other end of a connected socket; 0 when it cannot be told.
int PeerPort(const Handle& h);
// Accepts one pending client; kEWOULDBLOCK when none is waiting.
int Accept(const Handle& listener, Handle& out);

// Starts a connect: 0 when connected at once, kEWOULDBLOCK while it proceeds
// (wait for writability, then ConnectResult), or an error number. The
// address must be of the socket's family.
int StartConnect(const Handle& h, const Address& address, int port);
inline int StartConnect(const Handle& h, std::uint32_t address, int port) {
    return StartConnect(h, Address::IPv4(address), port);
}
int ConnectResult(const Handle& h);

// Looks a host name up in the system's resolver: every IPv4 and IPv6
// address of the name, in the resolver's order, each once. Blocks as long as
// the name service takes; callers that must stay wakeable run it on a
// thread of its own. 0 or an error number (11001 when the name is unknown,
// 11002 on a temporary failure of the name service).
int Lookup(const std::string& host, std::vector<Address>& addresses);

// The addresses of this machine's own network interfaces, IPv4 and IPv6
// (getifaddrs on POSIX, GetAdaptersAddresses on Windows), each once. 0 or
// an error number; on an error `addresses` may hold only part of them.
int InterfaceAddresses(std::vector<Address>& addresses);

// Whether the routing table delivers `address` to this machine itself,
// whether or not an interface holds it: blocks routed as local (on Linux
// "ip route add local 198.51.100.0/24 dev lo", as anycast and
// transparent-proxy set-ups do) as well as the interfaces' own addresses.
// Linux asks the kernel how it would route the address (a route of type
// local); Windows looks for the most specific route to it through a
// loopback interface; other systems know no such routes and answer no.
// 0 with the answer in `local` (an address without any route is not
// local), or an error number when the table cannot be asked.
int RoutedToSelf(const Address& address, bool& local);

// Bytes waiting to be received (0 when unknown).
std::size_t Pending(const Handle& h);
// > 0 bytes received, 0 orderly close, -1 error (in err).
long Receive(const Handle& h, char* buffer, std::size_t size, int& err);
// >= 0 bytes sent, -1 error (in err).
long Send(const Handle& h, const char* data, std::size_t size, int& err);
// Acknowledges what the socket has received at once, instead of when the
// system's delayed-acknowledgement timer runs out (40 ms on Linux, up to
// 200 ms on Windows). A sender that follows Nagle's rule (most news
// servers do) holds a small last piece of its reply until the piece before
// it is acknowledged, so without this every such reply would wait for
// that timer. A receiver calls it after each receive that emptied the
// socket: Linux goes back to delaying by itself after a while (this turns
// its quick acknowledgement on again), Windows keeps the socket
// acknowledging every segment once set. Harmless where the system has no
// such choice; failures are ignored (acknowledgements then come as before).
void AckReceivedNow(const Handle& h);
void ShutdownSend(const Handle& h);
// Ends both directions of the socket without closing it: a thread waiting
// on it with kClosed wakes, and its peer sees the end.
void ShutdownBoth(const Handle& h);

// Two connected local stream sockets, non-blocking, for handing bytes
// between two threads of the process. 0, or the error (kEOPNOTSUPP where
// the system has no such pair: callers then keep to one thread).
int OpenPair(Handle& a, Handle& b);

// A kernel pipe through which bytes move from one socket to another without
// being copied through user space (splice on Linux). Where the system has
// no such thing, opening one fails with kEOPNOTSUPP and callers copy.
struct SplicePipe {
    std::intptr_t fds[2] = {-1, -1};
    bool Valid() const { return fds[0] != -1; }
};
// Opens a non-blocking pipe holding at most `capacity` bytes (rounded up
// to whole pages): 0, or an error number with the pipe left closed.
int OpenSplicePipe(SplicePipe& pipe, std::size_t capacity);
void CloseSplicePipe(SplicePipe& pipe);
// Moves at most `size` bytes the socket has received into the pipe, never
// waiting: > 0 bytes moved, 0 orderly close, -1 error (in err; kEWOULDBLOCK
// when nothing is waiting, kEOPNOTSUPP when this socket cannot splice).
long SpliceFromSocket(const Handle& from, SplicePipe& pipe, std::size_t size, int& err);
// Moves at most `size` bytes of the pipe into the socket, never waiting:
// >= 0 bytes moved, -1 error (in err; as above).
long SpliceToSocket(SplicePipe& pipe, const Handle& to, std::size_t size, int& err);
// Reads bytes out of the pipe into memory: > 0 bytes read, -1 error.
long ReadSplicePipe(SplicePipe& pipe, char* buffer, std::size_t size, int& err);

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

// kClosed: ready once the socket has ended both ways (the peer closed it,
// or ShutdownBoth), so that a thread with nothing else to wait for on it
// still learns of its end. Reported on POSIX systems, which alone open
// pairs (OpenPair); elsewhere it is never ready.
enum Interest : int { kRead = 1, kWrite = 2, kClosed = 4 };

struct WaitItem {
    const Handle* handle;
    int interest;  // kRead, kWrite and/or kClosed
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

// Waits until one of the events is set or the timeout passes (milliseconds;
// negative: no limit). Returns the index of the first event that is set
// (the lowest index when several are), -1 on timeout, kWaitFailed when
// the wait itself failed.
int WaitEvents(const WakeEvent* const* events, int count, int timeoutMs);

void SleepMs(int ms);

// Starts a detached thread with a small stack reservation.
bool StartThread(void (*entry)(void*), void* arg, std::size_t stackBytes);

// Stack reserved for each connection and listener thread.
std::size_t ConnectionThreadStack();

// The processors this process may run on (its affinity where the system
// has one), at least 1.
int UsableProcessors();

}  // namespace sock
