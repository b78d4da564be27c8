// The table behind FakeResolver, shared with the connection threads that
// look names up while a test runs.
#include "support/resolver.h"

#include <mutex>

#include "net/sock.h"

namespace testing_support {
namespace {

std::mutex lock;
std::map<std::string, std::uint32_t> table;
int lookups = 0;

int Lookup(const std::string& host, std::uint32_t& address) {
    std::lock_guard<std::mutex> lk(lock);
    ++lookups;
    auto it = table.find(host);
    if (it == table.end()) return sock::kHOST_NOT_FOUND;
    address = it->second;
    return 0;
}

}  // namespace

FakeResolver::FakeResolver(std::map<std::string, std::uint32_t> names) {
    {
        std::lock_guard<std::mutex> lk(lock);
        table = std::move(names);
        lookups = 0;
    }
    previous_ = SetResolverForTesting(&Lookup);
}

FakeResolver::~FakeResolver() {
    SetResolverForTesting(previous_);
    std::lock_guard<std::mutex> lk(lock);
    table.clear();
}

int FakeResolver::Lookups() {
    std::lock_guard<std::mutex> lk(lock);
    return lookups;
}

}  // namespace testing_support
