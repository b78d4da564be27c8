// A host and its port written together: brackets exactly around an IPv6
// address.
#include <gtest/gtest.h>

#include "base/HostPort.h"

namespace {

TEST(HostPort, BracketsOnlyAroundAnAddressWithColons) {
    struct Case {
        const char* host;
        int port;
        const char* text;
    } const cases[] = {
        {"news.example.com", 119, "news.example.com:119"},
        {"192.0.2.7", 563, "192.0.2.7:563"},
        {"2001:db8::1", 119, "[2001:db8::1]:119"},
        {"::ffff:192.0.2.7", 119, "[::ffff:192.0.2.7]:119"},
        {"fe80::1%3", 10119, "[fe80::1%3]:10119"},
        {"", 119, ":119"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostPortText(c.host, c.port), c.text) << c.host;
}

}  // namespace
