// A name service for tests: while a FakeResolver lives, names other than
// LOCALHOST and the address forms resolve from its table and any other name
// is unknown (Socket Error # 11001), as the system's resolver would answer
// for a name that does not exist. No test then depends on the machine's
// resolver, its configuration or its network.
//
// A name can have several addresses (IPv4 and IPv6, answered in the order
// given), and a test can make the lookups of a name hang until it releases
// them, to show that a connection abandons a lookup that never answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/HostLookup.h"

namespace testing_support {

class FakeResolver {
public:
    explicit FakeResolver(const std::map<std::string, std::uint32_t>& names = {});
    // Releases hanging lookups and waits until they have left it.
    ~FakeResolver();
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    // Gives `name` these addresses, in this order (replacing any it had).
    void Add(const std::string& name, std::vector<sock::Address> addresses);
    // Lookups of `name` from now on block without an answer until Release().
    void Hang(const std::string& name);
    // Lets every hanging lookup go; they answer that the name is unknown.
    void Release();

    // How many lookups reached it (a name that was never looked up shows
    // a test that did not exercise the path it meant to).
    static int Lookups();
    // How many lookups are hanging right now.
    static int Hanging();

private:
    Resolver previous_;
};

}  // namespace testing_support
