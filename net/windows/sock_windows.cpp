// Windows backend of the socket interface, on Winsock 2.
//
// Each socket gets its own event object through WSAEventSelect (which also
// makes it non-blocking). The readiness wait first asks select() with a zero
// timeout, which tells the present state exactly, and only then blocks in
// WSAWaitForMultipleEvents on the sockets' events and the wake-up event.
// Network events are edge-triggered: the zero-timeout select() before every
// block is what keeps a ready socket from being missed.
#include "net/sock.h"

#include "net/IdException.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <netioapi.h>
#include <process.h>

#include <cstring>
#include <vector>

#include "net/AddressBlock.h"
#include "net/sockaddr_forms.h"

namespace sock {
namespace {

constexpr long kNetworkEvents = FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT | FD_ACCEPT;
// How long a wait for room to send blocks before it asks select() again.
constexpr DWORD kWriteRecheckMs = 10;

SOCKET S(const Handle& h) { return static_cast<SOCKET>(h.fd); }
SOCKET Native(const Handle& h) { return S(h); }
using SockLen = int;

int LastError() { return WSAGetLastError(); }

// Binds a fresh event to the socket; 0 or an error number.
int AttachEvent(Handle& h) {
    WSAEVENT ev = WSACreateEvent();
    if (ev == WSA_INVALID_EVENT) return LastError();
    if (WSAEventSelect(S(h), ev, kNetworkEvents) != 0) {
        // Taken before WSACloseEvent, which could replace the error number.
        int err = LastError();
        WSACloseEvent(ev);
        return err;
    }
    // From here on the handle owns the event, and Close releases it.
    h.event = ev;
    return 0;
}

// Takes a new socket into a handle: not inherited by child processes, with
// its own event; on failure the socket is closed. 0 or an error number.
int Adopt(SOCKET s, Handle& out) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Stored first because AttachEvent reads the socket out of the handle.
    out.fd = static_cast<std::intptr_t>(s);
    if (int err = AttachEvent(out)) {
        ::closesocket(s);
        // Leaves the handle empty, so a later Close by the caller does not touch a socket that is
        // already closed.
        out.fd = -1;
        return err;
    }
    return 0;
}

}  // namespace

// The function-local static runs the start once, even when several threads arrive together, and
// hands the same result to later callers.
int Startup() {
    // WSAStartup returns its error number itself; WSAGetLastError cannot be
    // asked before the library has started.
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

std::string ToText(const Address& address) {
    Startup();
    char text[INET6_ADDRSTRLEN + 16] = {};
    const int af = address.family == Family::kIPv6 ? AF_INET6 : AF_INET;
    if (!::inet_ntop(af, const_cast<std::uint8_t*>(address.bytes), text, sizeof text)) return std::string();
    std::string out(text);
    if (address.family == Family::kIPv6 && address.scope != 0) {
        const std::string zone = std::to_string(address.scope);
        out.push_back('%');
        out.append(zone);
    }
    return out;
}

int OpenTcp(Family family, Handle& out) {
    // A failed start surfaces here with its own number, before socket() could report a less
    // telling one.
    if (int err = Startup()) return err;
    SOCKET s = ::socket(family == Family::kIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return LastError();
    return Adopt(s, out);
}

// Each part is released only if present, and both fields are cleared, so calling it again does
// nothing.
void Close(Handle& h) {
    if (h.fd != -1) ::closesocket(S(h));
    if (h.event) WSACloseEvent(static_cast<WSAEVENT>(h.event));
    h.fd = -1;
    h.event = nullptr;
}

bool ReuseAddressByDefault() { return false; }

int SetFreeBind(const Handle&, Family) { return 0; }  // Windows has no such option

#include "net/bsd_socket_calls.h"

int Accept(const Handle& listener, Handle& out) {
    SOCKET s = ::accept(S(listener), nullptr, nullptr);
    // With no client waiting this is WSAEWOULDBLOCK, the same number as kEWOULDBLOCK, so no
    // translation is needed.
    if (s == INVALID_SOCKET) return LastError();
    // An accepted socket inherits the listener's event binding: Adopt gives
    // it its own.
    return Adopt(s, out);
}

int StartConnect(const Handle& h, const Address& address, int port) {
    sockaddr_storage sa;
    const int len = forms::MakeAddress(address, port, sa);
    if (::connect(S(h), reinterpret_cast<sockaddr*>(&sa), len) == 0) return 0;
    int err = LastError();
    // A non-blocking connect normally answers WSAEWOULDBLOCK. Both codes mean it is under way, and
    // the caller sees one value on either platform.
    return (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) ? kEWOULDBLOCK : err;
}

// SO_ERROR already holds a Winsock number here. Reading it clears it, so the outcome of a connect
// should be fetched once and kept.
int ConnectResult(const Handle& h) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(S(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return LastError();
    return err;
}

int Lookup(const std::string& host, std::vector<Address>& addresses) {
    addresses.clear();
    if (int err = Startup()) return err;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        if (result) ::freeaddrinfo(result);
        switch (rc) {
            case WSATRY_AGAIN: return kTRY_AGAIN;
            case WSANO_RECOVERY: return kNO_RECOVERY;
            case WSA_NOT_ENOUGH_MEMORY: return kENOBUFS;
            case WSAHOST_NOT_FOUND:
            case WSANO_DATA:
            case WSATYPE_NOT_FOUND: return kHOST_NOT_FOUND;
            default: return SocketErrorText(rc)[0] != '\0' ? rc : kNO_RECOVERY;
        }
    }
    for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
        Address a;
        if (!ai->ai_addr || !forms::ReadAddress(ai->ai_addr, a)) continue;
        bool seen = false;
        for (const Address& b : addresses) seen = seen || b == a;
        if (!seen) addresses.push_back(a);
    }
    ::freeaddrinfo(result);
    return addresses.empty() ? kHOST_NOT_FOUND : 0;
}

int InterfaceAddresses(std::vector<Address>& addresses) {
    addresses.clear();
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few rounds settle it.
    for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
        buffer.assign(size, 0);
        rc = ::GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return 0;
    if (rc != NO_ERROR) return static_cast<int>(rc);
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            Address a;
            if (!u->Address.lpSockaddr || !forms::ReadAddress(u->Address.lpSockaddr, a)) continue;
            bool seen = false;
            for (const Address& b : addresses) seen = seen || b == a;
            if (!seen) addresses.push_back(a);
        }
    }
    return 0;
}

int RoutedToSelf(const Address& address, bool& local) {
    local = false;
    // The whole table, not GetBestRoute2: Wine (8.0) does not have it.
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD rc = ::GetIpForwardTable2(address.family == Family::kIPv6 ? AF_INET6 : AF_INET, &table);
    if (rc == ERROR_NOT_FOUND) return 0;
    if (rc != NO_ERROR) return static_cast<int>(rc);
    // The most specific route to the address decides; of several as
    // specific, one through a loopback interface is enough.
    int best = -1;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& row = table->Table[i];
        TIdAddressBlock route;
        if (!forms::ReadAddress(reinterpret_cast<const sockaddr*>(&row.DestinationPrefix.Prefix),
                                route.prefix) ||
            route.prefix.family != address.family)
            continue;
        route.bits = row.DestinationPrefix.PrefixLength;
        // (::ffff:0:0/96 reads as an IPv4 prefix of 96 bits: no route of IPv4's.)
        if (route.bits > (address.family == Family::kIPv6 ? 128 : 32)) continue;
        if (route.bits < best || !route.Contains(address)) continue;
        const bool loopback = row.InterfaceLuid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        local = (route.bits > best ? false : local) || loopback;
        best = route.bits;
    }
    ::FreeMibTable(table);
    return 0;
}

std::size_t Pending(const Handle& h) {
    u_long n = 0;
    if (::ioctlsocket(S(h), FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
}

long Receive(const Handle& h, char* buffer, std::size_t size, int& err) {
    // Winsock takes the length as an int, so size must not exceed 2,147,483,647. A result of 0
    // means the peer closed in order, and err is set only along with -1.
    int n = ::recv(S(h), buffer, static_cast<int>(size), 0);
    if (n >= 0) return n;
    err = LastError();
    return -1;
}

void AckReceivedNow(const Handle& h) {
    // Every segment acknowledged at once (Windows 10 and later); an older
    // system, and Wine, refuse the request and keep their delayed ones.
    TCP_ACK_FREQUENCY_PARAMETERS every{1};
    DWORD returned = 0;
    ::WSAIoctl(S(h), SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &returned, nullptr,
               nullptr);
}

long Send(const Handle& h, const char* data, std::size_t size, int& err) {
    // May accept fewer bytes than offered; the caller continues from the returned count. Windows
    // has no SIGPIPE, so a broken connection shows only as an error number.
    int n = ::send(S(h), data, static_cast<int>(size), 0);
    if (n >= 0) return n;
    err = LastError();
    return -1;
}

void ShutdownSend(const Handle& h) { ::shutdown(S(h), SD_SEND); }

void ShutdownBoth(const Handle& h) { ::shutdown(S(h), SD_BOTH); }

int OpenPair(Handle&, Handle&) { return kEOPNOTSUPP; }

// No splicing on Windows: the relay copies.
#include "net/splice_unsupported.h"

WakeEvent::WakeEvent() {
    object = WSACreateEvent();
    if (object == WSA_INVALID_EVENT) {
        object = nullptr;
        throw EIdSocketError(LastError());
    }
}
WakeEvent::~WakeEvent() {
    if (object) WSACloseEvent(static_cast<WSAEVENT>(object));
}
void WakeEvent::Set() { WSASetEvent(static_cast<WSAEVENT>(object)); }
void WakeEvent::Reset() { WSAResetEvent(static_cast<WSAEVENT>(object)); }
bool WakeEvent::IsSet() const { return WaitForSingleObject(static_cast<HANDLE>(object), 0) == WAIT_OBJECT_0; }

int Wait(WaitItem* items, int count, const WakeEvent* wake, int timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // The present state, exactly.
        fd_set readSet, writeSet, exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        for (int i = 0; i < count; ++i) {
            items[i].ready = 0;
            SOCKET s = S(*items[i].handle);
            if (items[i].interest & kRead) FD_SET(s, &readSet);
            if (items[i].interest & kWrite) {
                FD_SET(s, &writeSet);
                FD_SET(s, &exceptSet);  // a failed connect shows here
            }
        }
        timeval zero{0, 0};
        // select() refuses empty sets; a wait on the event alone skips it.
        int n = count > 0 ? ::select(0, &readSet, &writeSet, &exceptSet, &zero) : 0;
        if (n == SOCKET_ERROR) return kWaitFailed;
        if (n > 0) {
            int ready = 0;
            for (int i = 0; i < count; ++i) {
                SOCKET s = S(*items[i].handle);
                int got = 0;
                if (FD_ISSET(s, &readSet)) got |= kRead;
                if (FD_ISSET(s, &writeSet)) got |= kWrite;
                if (FD_ISSET(s, &exceptSet)) got |= kRead | kWrite;
                items[i].ready = got & items[i].interest;
                if (items[i].ready) ++ready;
            }
            if (ready > 0) return ready;
        }
        if (wake && wake->IsSet()) return kWaitWoken;

        DWORD wait = WSA_INFINITE;
        if (timeoutMs >= 0) {
            ULONGLONG spent = GetTickCount64() - start;
            if (spent >= static_cast<ULONGLONG>(timeoutMs)) return 0;
            wait = static_cast<DWORD>(timeoutMs - spent);
        }
        // FD_WRITE is recorded again only after a send that failed with
        // WSAEWOULDBLOCK; after a send that took part of its bytes, room that
        // opens later signals nothing, and a wait for it alone would never
        // end. So a wait that wants room asks select() again now and then.
        for (int i = 0; i < count; ++i)
            if ((items[i].interest & kWrite) && wait > kWriteRecheckMs) wait = kWriteRecheckMs;
        WSAEVENT events[WSA_MAXIMUM_WAIT_EVENTS];
        int nev = 0;
        for (int i = 0; i < count && nev < WSA_MAXIMUM_WAIT_EVENTS - 1; ++i)
            events[nev++] = static_cast<WSAEVENT>(items[i].handle->event);
        if (wake) events[nev++] = static_cast<WSAEVENT>(wake->object);
        DWORD rc = WSAWaitForMultipleEvents(nev, events, FALSE, wait, FALSE);
        if (rc == WSA_WAIT_FAILED) return kWaitFailed;
        // Clear the socket events; the next select() tells what is ready.
        for (int i = 0; i < count; ++i) {
            WSANETWORKEVENTS ne;
            WSAEnumNetworkEvents(S(*items[i].handle), static_cast<WSAEVENT>(items[i].handle->event), &ne);
        }
        // On a timeout the next round's select() tells what is ready, and
        // the deadline check above ends the wait once its time is up.
    }
}

int WaitEvents(const WakeEvent* const* events, int count, int timeoutMs) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    const int n = count < MAXIMUM_WAIT_OBJECTS ? count : MAXIMUM_WAIT_OBJECTS;
    for (int i = 0; i < n; ++i) handles[i] = static_cast<HANDLE>(events[i]->object);
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(n), handles, FALSE, wait);
    if (rc == WAIT_TIMEOUT) return -1;
    // The result counts from WAIT_OBJECT_0, so the third event gives index 2; when several are
    // set, Windows reports the lowest. The events stay set for the caller to reset.
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + static_cast<DWORD>(n))
        return static_cast<int>(rc - WAIT_OBJECT_0);
    return kWaitFailed;
}

void SleepMs(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

namespace {
// Carries the two arguments through the single pointer a thread receives. It is allocated by
// StartThread and deleted by the thread that starts with it.
struct ThreadStart {
    void (*entry)(void*);
    void* arg;
};

unsigned __stdcall ThreadMain(void* p) {
    auto* s = static_cast<ThreadStart*>(p);
    auto fn = s->entry;
    auto a = s->arg;
    // Copied out and freed before fn runs, so the block is not kept for as long as the thread
    // lives.
    delete s;
    fn(a);
    return 0;
}
}  // namespace

bool StartThread(void (*entry)(void*), void* arg, std::size_t stackBytes) {
    auto* start = new ThreadStart{entry, arg};
    // _beginthreadex prepares the C runtime for the thread, which a bare CreateThread leaves out.
    // The flag makes stackBytes the reserved size; without it the number would be the initially
    // committed size and the reservation would stay at the program's default.
    uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), ThreadMain, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) {
        // No thread took the block over, so it is still owned here.
        delete start;
        return false;
    }
    // Closing the handle does not stop the thread. It only gives up the means to wait for it,
    // which makes the thread detached.
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return true;
}

// 128 KiB of reserved address space per thread: 10,000 connections take
// 1.25 GiB, which fits the 2 GiB of a 32-bit process (more with the
// large-address-aware flag the build sets). Only touched pages are committed.
std::size_t ConnectionThreadStack() { return 128u << 10; }

int UsableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
}

}  // namespace sock
