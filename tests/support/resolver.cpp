// The table behind FakeResolver, shared with the lookup threads that ask it
// while a test runs.
#include "support/resolver.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "net/sock.h"

namespace testing_support {
namespace {

// Tests change this state through FakeResolver while lookup threads read it in Lookup, all under
// one mutex. A lookup of a hung name counts itself in `hanging` and sleeps on `changed` until
// `releases` moves. The state belongs to the process, not to an object, so constructing a
// FakeResolver empties the table for everyone.
std::mutex lock;
std::condition_variable changed;
std::map<std::string, std::vector<sock::Address>> table;
std::set<std::string> hung;
int lookups = 0;
int hanging = 0;
unsigned releases = 0;  // counts Release() calls, so a waiter sees its own

int Lookup(const std::string& host, std::vector<sock::Address>& addresses) {
    std::unique_lock<std::mutex> lk(lock);
    ++lookups;
    if (hung.count(host)) {
        ++hanging;
        changed.notify_all();
        // Comparing the count rather than looking in `hung` lets this lookup go even if the name
        // is hung again before the thread wakes.
        const unsigned seen = releases;
        changed.wait(lk, [&] { return releases != seen; });
        --hanging;
        changed.notify_all();
        return sock::kHOST_NOT_FOUND;
    }
    auto it = table.find(host);
    if (it == table.end()) return sock::kHOST_NOT_FOUND;
    addresses = it->second;
    return 0;
}

}  // namespace

FakeResolver::FakeResolver(const std::map<std::string, std::uint32_t>& names) {
    {
        std::lock_guard<std::mutex> lk(lock);
        table.clear();
        for (const auto& [name, address] : names) table[name] = {sock::Address::IPv4(address)};
        hung.clear();
        lookups = 0;
    }
    // Installed last, so no lookup meets a half-filled table.
    previous_ = SetResolverForTesting(&Lookup);
}

FakeResolver::~FakeResolver() {
    // The hook goes back first, so new lookups no longer come here while the hanging ones are let
    // go.
    SetResolverForTesting(previous_);
    std::unique_lock<std::mutex> lk(lock);
    hung.clear();
    ++releases;
    changed.notify_all();
    // The wait gives up the mutex, which the woken lookups need in order to leave.
    changed.wait(lk, [] { return hanging == 0; });
    table.clear();
}

void FakeResolver::Add(const std::string& name, std::vector<sock::Address> addresses) {
    std::lock_guard<std::mutex> lk(lock);
    table[name] = std::move(addresses);
}

void FakeResolver::Hang(const std::string& name) {
    std::lock_guard<std::mutex> lk(lock);
    hung.insert(name);
}

void FakeResolver::Release() {
    std::lock_guard<std::mutex> lk(lock);
    hung.clear();
    ++releases;
    changed.notify_all();
}

int FakeResolver::Lookups() {
    std::lock_guard<std::mutex> lk(lock);
    return lookups;
}

int FakeResolver::Hanging() {
    std::lock_guard<std::mutex> lk(lock);
    return hanging;
}

}  // namespace testing_support
