// From the host text of a login or a binding to addresses: the forms used
// directly (LOCALHOST, dotted IPv4, IPv6 literals), the name lookup behind
// them, and a lookup a connection thread can walk away from.
//
// getaddrinfo cannot be cancelled portably, so the abandonable lookup runs
// on a small detached thread of its own and shares a reference-counted
// state with the thread that waits for it. The waiter also watches its stop
// request and its deadline; when either ends the wait it leaves, and the
// lookup thread finishes on its own later and frees the state. Nobody ever
// waits for a lookup thread.
//
// A lookup walked away from still holds a thread until the name service
// answers, which may be never. So one connection has at most one lookup
// running (TIdHostLookup: a later login waits for it), and the lookups of a
// whole server are counted until their threads really end (TIdLookupCount)
// and held below a limit: past it a lookup fails at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/sock.h"

struct TIdStopRequest;

using TIdClock = std::chrono::steady_clock;
// When a connect gives up; none: no limit.
using TIdDeadline = std::optional<TIdClock::time_point>;

// Milliseconds left before the deadline (0 once it has passed), -1 for none.
int MillisecondsLeft(const TIdDeadline& deadline);

// Parses a dotted IPv4 address ("a.b.c.d", each 0 to 255).
bool ParseDottedQuad(const std::string& text, std::uint32_t& address);

// The address a host text names without a lookup: "LOCALHOST" in any case
// is 127.0.0.1, a dotted IPv4 address and an IPv6 literal (without
// brackets) are used directly. False for any other text.
bool ParseHostAddress(const std::string& host, sock::Address& address);

// The lookup used for names: sock::Lookup (the system's resolver) unless
// tests put their own in place, so that no test depends on the machine's
// name service. It answers like sock::Lookup: 0 and every address in order,
// or an error number (11001 when the name is unknown). It runs on a lookup
// thread of its own, so it may block as long as it likes. nullptr puts the
// system's back; the one in place before is returned.
using Resolver = int (*)(const std::string& host, std::vector<sock::Address>& addresses);
Resolver SetResolverForTesting(Resolver resolver);

// Every address of a host text, the direct forms first: one address for
// them, the lookup's addresses in its order for names. An empty text, one
// holding a NUL, or one with ':' that is no IPv6 literal is an unknown
// host. Blocks in the lookup. Raises EIdSocketError.
std::vector<sock::Address> ResolveHost(const std::string& host);

// The name lookups of one server running now, those its connections have
// walked away from included: each lookup thread holds its place until it
// ends. Shared by the server and its lookup threads, so it may outlive
// the server.
class TIdLookupCount {
public:
    // Takes a place when fewer than `limit` are taken (limit 0 or less: no
    // limit); false when none is free.
    bool TryTake(int limit);
    void Give();
    int Running() const { return running_.load(std::memory_order_acquire); }

private:
    std::atomic<int> running_{0};
};

// The name lookups of one connection: at most one runs at a time. A lookup
// of the same name as the one still running waits for its answer instead
// of starting another; one of another name first waits for it to end.
// Freeing the connection's lookups walks away from a running one.
class TIdHostLookup {
public:
    TIdHostLookup();
    ~TIdHostLookup();
    TIdHostLookup(const TIdHostLookup&) = delete;
    TIdHostLookup& operator=(const TIdHostLookup&) = delete;

    // Every address of a host text, as ResolveHost(host) gives them; a name
    // is looked up on a lookup thread that can be abandoned: the wait ends
    // with EIdSocketError(10004) when the stop request is meant for this
    // thread (stop may be null), and with EIdConnectTimeout at the deadline.
    // Without a free place in Count (Limit) the lookup fails at once with
    // an EIdException that says so.
    std::vector<sock::Address> Resolve(const std::string& host, const TIdStopRequest* stop,
                                       const TIdDeadline& deadline);
    // A lookup of this connection has not ended yet.
    bool Running() const;

    // Where the server counts its lookups (none: not counted), and its limit.
    std::shared_ptr<TIdLookupCount> Count;
    int Limit = 0;

    struct State;

private:
    std::shared_ptr<State> last_;  // the latest lookup thread's, until its answer is taken
};

// The message of a lookup refused for want of a place.
std::string LookupLimitMessage(int limit);
