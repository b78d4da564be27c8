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
#pragma once

#include <chrono>
#include <cstdint>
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

// The address a host text names without a lookup: "LOCALHOST" in any case
// is 127.0.0.1, an address literal (net/AddressLiteral.h) is used
// directly. False for any other text.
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
// host. Blocks in the lookup. Raises EIdSocketError; the ambiguous dotted
// form ("010.99.2.5") is refused with an EIdException naming the host and
// the rule, and never reaches the lookup.
std::vector<sock::Address> ResolveHost(const std::string& host);

// The same, but the lookup can be abandoned: the wait for it ends with
// EIdSocketError(10004) when the stop request is meant for this thread
// (stop may be null), and with EIdConnectTimeout at the deadline.
std::vector<sock::Address> ResolveHost(const std::string& host, const TIdStopRequest* stop,
                                       const TIdDeadline& deadline);
