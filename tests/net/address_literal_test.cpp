// Address literals as the system reads them: what is an address, what is
// left to the name lookup, and the dotted form with a leading zero that
// systems read two ways and that is refused.
#include <gtest/gtest.h>

#include <string>

#include "net/AddressLiteral.h"
#include "net/HostLookup.h"
#include "net/IdException.h"
#include "support/resolver.h"

namespace {

TEST(AddressLiteral, TheSystemsReadingAndNoOther) {
    struct Case {
        std::string text;
        const char* address;  // nullptr: no literal
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.0.0.0", "10.0.0.0"},
        {"::1", "::1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        // The shorter and other-base forms some parsers take are names to
        // the proxy, left to the system's lookup.
        {"192.0.2", nullptr},
        {"3221225991", nullptr},
        {"0xC0.0.2.7", nullptr},
        {"256.0.0.1", nullptr},
        {"192.0.2.7.", nullptr},
        {" 192.0.2.7", nullptr},
        // A leading zero: octal to some, decimal to others.
        {"010.99.2.5", nullptr},
        {"192.0.2.07", nullptr},
        {"00.0.0.0", nullptr},
        {"::ffff:010.99.2.5", nullptr},
        // Brackets belong to the forms around an address.
        {"[::1]", nullptr},
        {"[192.0.2.7]", nullptr},
        {"2001:db8::1::2", nullptr},
        {"", nullptr},
        {std::string("192.0.2.7\0", 10), nullptr},
        {"localhost", nullptr},
    };
    for (const Case& c : cases) {
        sock::Address address;
        const bool literal = ParseAddressLiteral(c.text, address);
        EXPECT_EQ(literal, c.address != nullptr) << '"' << c.text << '"';
        if (literal && c.address) {
            EXPECT_EQ(sock::ToText(address), c.address) << c.text;
        }
    }
}

TEST(AddressLiteral, TheAmbiguousFormIsFourDigitRunsWithALeadingZero) {
    for (const char* text : {"010.99.2.5", "10.99.2.05", "0377.0.0.1", "00.0.0.0", "1.2.3.0000"})
        EXPECT_TRUE(IsAmbiguousDottedQuad(text)) << text;
    for (const char* text : {"10.99.2.5", "0.0.0.0", "10.0.0.0", "010.99.2", "010.99.2.5.1", "010.99.2.x",
                             "010..2.5", "news010.99.2.5", "0x10.99.2.5", ""})
        EXPECT_FALSE(IsAmbiguousDottedQuad(text)) << text;
}

// A host of the ambiguous form is refused by name and rule before any
// lookup, where the system's resolver would have read it its own way.
TEST(AddressLiteral, AnAmbiguousHostNeverReachesTheLookup) {
    testing_support::FakeResolver names({{"010.99.2.5", 0x0A630205u}});
    const int before = testing_support::FakeResolver::Lookups();
    try {
        ResolveHost("010.99.2.5");
        ADD_FAILURE() << "resolved";
    } catch (const EIdSocketError& e) {
        ADD_FAILURE() << e.what();
    } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(),
                     "Host 010.99.2.5: no part of an IPv4 address may have a leading zero (some systems "
                     "read it as octal, others as decimal)");
    }
    EXPECT_EQ(testing_support::FakeResolver::Lookups(), before);
}

}  // namespace
