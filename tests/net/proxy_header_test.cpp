// The PROXY header reader: each form a balancer sends, the broken ones, and
// the promise that reading as it asks never takes a byte past the header.
#include <gtest/gtest.h>

#include <string>

#include "net/ProxyHeader.h"
#include "support/proxy_header_bytes.h"

using proxy_header::Parse;
using proxy_header::State;
using testing_support::BinaryProxyHeader;
using testing_support::ProxyHeaderBytes;

namespace {

const std::string kIPv4Block =
    ProxyHeaderBytes({192, 0, 2, 7, 198, 51, 100, 1, 0xC8, 0x22, 0, 119});  // :51234 -> :119
const std::string kIPv6Block =
    ProxyHeaderBytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  //
                      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                      0x01, 0xBB, 0,    119});

struct Case {
    const char* what;
    std::string bytes;
    State state;
    const char* client;  // complete: the client named, or "" for none
    int clientPort;
    const char* problem;  // invalid: part of the reason
};

std::vector<Case> Cases() {
    return {
        {"text IPv4", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 119\r\n", State::kComplete, "192.0.2.7", 51234,
         ""},
        {"text IPv6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 119\r\n", State::kComplete, "2001:db8::7", 443,
         ""},
        {"text UNKNOWN", "PROXY UNKNOWN\r\n", State::kComplete, "", 0, ""},
        {"text UNKNOWN with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", State::kComplete, "", 0,
         ""},
        {"text port 0 and 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n", State::kComplete, "10.0.0.1", 0,
         ""},
        {"text without CR", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 119\n", State::kInvalid, "", 0, "CR LF"},
        {"text UDP", "PROXY UDP4 192.0.2.7 198.51.100.1 51234 119\r\n", State::kInvalid, "", 0, "other than"},
        {"text IPv6 in TCP4", "PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n", State::kInvalid, "", 0,
         "not TCP4"},
        {"text IPv4 in TCP6", "PROXY TCP6 192.0.2.7 198.51.100.1 1 2\r\n", State::kInvalid, "", 0,
         "not TCP6"},
        {"text leading zero", "PROXY TCP4 192.0.2.07 198.51.100.1 1 2\r\n", State::kInvalid, "", 0,
         "address"},
        {"text name", "PROXY TCP4 news.example 198.51.100.1 1 2\r\n", State::kInvalid, "", 0, "address"},
        {"text port too big", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 119\r\n", State::kInvalid, "", 0,
         "port"},
        {"text port signed", "PROXY TCP4 192.0.2.7 198.51.100.1 +1 119\r\n", State::kInvalid, "", 0, "port"},
        {"text double blank", "PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n", State::kInvalid, "", 0, "five"},
        {"text missing port", "PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n", State::kInvalid, "", 0, "five"},
        {"text too long", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", State::kInvalid, "", 0, "107"},
        {"lower case", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n", State::kInvalid, "", 0,
         "no PROXY header"},
        {"a dialogue line", "MODE READER\r\n", State::kInvalid, "", 0, "no PROXY header"},
        {"a TLS hello", ProxyHeaderBytes({0x16, 3, 1, 0, 0x50}), State::kInvalid, "", 0, "no PROXY header"},
        {"binary IPv4", BinaryProxyHeader(0x21, 0x11, kIPv4Block), State::kComplete, "192.0.2.7", 51234, ""},
        {"binary IPv6", BinaryProxyHeader(0x21, 0x21, kIPv6Block), State::kComplete, "2001:db8::7", 443, ""},
        {"binary IPv4 with TLVs",
         BinaryProxyHeader(0x21, 0x11, kIPv4Block + ProxyHeaderBytes({0x04, 0, 2, 'o', 'k'})),
         State::kComplete, "192.0.2.7", 51234, ""},
        {"binary LOCAL", BinaryProxyHeader(0x20, 0x00, ""), State::kComplete, "", 0, ""},
        {"binary LOCAL with addresses", BinaryProxyHeader(0x20, 0x11, kIPv4Block), State::kComplete, "", 0,
         ""},
        {"binary unspecified", BinaryProxyHeader(0x21, 0x00, ""), State::kComplete, "", 0, ""},
        {"binary UDP", BinaryProxyHeader(0x21, 0x12, kIPv4Block), State::kInvalid, "", 0, "not TCP"},
        {"binary unix socket", BinaryProxyHeader(0x21, 0x31, std::string(216, '\0')), State::kInvalid, "", 0,
         "not TCP"},
        {"binary version 1", BinaryProxyHeader(0x11, 0x11, kIPv4Block), State::kInvalid, "", 0, "version 1"},
        {"binary command 2", BinaryProxyHeader(0x22, 0x11, kIPv4Block), State::kInvalid, "", 0, "command 2"},
        {"binary family 4", BinaryProxyHeader(0x21, 0x41, kIPv4Block), State::kInvalid, "", 0, "family"},
        {"binary IPv4 short", BinaryProxyHeader(0x21, 0x11, kIPv4Block.substr(0, 11)), State::kInvalid, "", 0,
         "too short"},
        {"binary IPv6 short", BinaryProxyHeader(0x21, 0x21, kIPv4Block), State::kInvalid, "", 0, "too short"},
        {"signature broken", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + std::string(4, '\0'), State::kInvalid,
         "", 0, "no PROXY header"},
    };
}

TEST(ProxyHeader, EachFormAndEachFault) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const proxy_header::Result r = Parse(c.bytes);
        ASSERT_EQ(r.state, c.state) << r.problem;
        if (c.state == State::kComplete) {
            EXPECT_EQ(r.length, c.bytes.size());
            EXPECT_EQ(r.hasClient, *c.client != '\0');
            if (r.hasClient) {
                EXPECT_EQ(sock::ToText(r.client), c.client);
                EXPECT_EQ(r.clientPort, c.clientPort);
            }
        } else {
            EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
        }
    }
}

// Read as the reader asks, with the dialogue's first bytes right behind
// the header: the header ends exactly where the reads stop, and every
// shorter prefix asks for more without reaching past it. A fault is found
// at the latest with the bytes that show it.
TEST(ProxyHeader, ReadingAsAskedNeverTakesAByteBeyondTheHeader) {
    const std::string dialogue = "AUTHINFO USER me#news.example\r\n";
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::string stream = c.bytes + dialogue;
        std::string taken;
        proxy_header::Result r = Parse(taken);
        while (r.state == State::kIncomplete) {
            ASSERT_GE(r.need, 1u);
            ASSERT_LE(taken.size() + r.need, stream.size()) << "asked beyond the bytes sent";
            taken += stream.substr(taken.size(), r.need);
            r = Parse(taken);
        }
        EXPECT_EQ(r.state, c.state);
        if (c.state == State::kComplete) {
            EXPECT_EQ(taken.size(), c.bytes.size()) << "read into the dialogue";
            EXPECT_EQ(r.length, c.bytes.size());
        } else {
            EXPECT_LE(taken.size(), c.bytes.size()) << "waited for bytes after a fault";
        }
    }
}

}  // namespace
