// A name service for tests: while a FakeResolver lives, names other than
// LOCALHOST and dotted quads resolve from its table and any other name is
// unknown (Socket Error # 11001), as the system's resolver would answer for
// a name that does not exist. No test then depends on the machine's
// resolver, its configuration or its network.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/IdTCPConnection.h"

namespace testing_support {

class FakeResolver {
public:
    explicit FakeResolver(std::map<std::string, std::uint32_t> names = {});
    ~FakeResolver();
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    // How many lookups reached it (a name that was never looked up shows
    // a test that did not exercise the path it meant to).
    static int Lookups();

private:
    Resolver previous_;
};

}  // namespace testing_support
