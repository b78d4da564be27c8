// The port range: a listener may bind 0 (the system chooses), a connection
// may not; the out-of-range message newsreaders see stays as it is.
#include <gtest/gtest.h>

#include "base/PortRange.h"

namespace {

TEST(PortRange, BothEndsOfEachRange) {
    struct Case {
        long long port;
        bool connect;
        bool listen;
    } const cases[] = {
        {-1, false, false},
        {0, false, true},
        {1, true, true},
        {119, true, true},
        {65535, true, true},
        {65536, false, false},
        {70000, false, false},
        {-2147483648LL, false, false},
        {4294967296LL + 119, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsConnectPort(c.port), c.connect) << c.port;
        EXPECT_EQ(IsListenPort(c.port), c.listen) << c.port;
    }
}

TEST(PortRange, Messages) {
    EXPECT_EQ(ConnectPortOutOfRange(70000), "Port 70000 is out of range (1 to 65535)");
    EXPECT_EQ(ConnectPortOutOfRange(0), "Port 0 is out of range (1 to 65535)");
    EXPECT_EQ(ConnectPortOutOfRange(-5), "Port -5 is out of range (1 to 65535)");
    EXPECT_EQ(ListenPortOutOfRange(65536), "Port 65536 is out of range (0 to 65535)");
    // The text forms: a number of any length as written, bar '+' and leading
    // zeros; any other text quoted with unsafe bytes shown as \xHH.
    EXPECT_EQ(ConnectPortTextOutOfRange("70000"), ConnectPortOutOfRange(70000));
    EXPECT_EQ(ConnectPortTextOutOfRange("-0"), ConnectPortOutOfRange(0));
    EXPECT_EQ(ConnectPortTextOutOfRange("+0099999999999999999999"),
              "Port 99999999999999999999 is out of range (1 to 65535)");
    EXPECT_EQ(PortNotValid("563x"), "Port \"563x\" is not a valid port number");
    EXPECT_EQ(PortNotValid("\r\n"), "Port \"\\x0D\\x0A\" is not a valid port number");
}

TEST(PortRange, DigitsForm) {
    struct Case {
        const char* text;
        int port;  // 0: refused
    } const cases[] = {
        {"1", 1},    {"119", 119}, {"0563", 563}, {"65535", 65535},   {"0000000000119", 119},
        {"0", 0},    {"65536", 0}, {"", 0},       {"+119", 0},        {"-1", 0},
        {" 119", 0}, {"119 ", 0},  {"0x77", 0},   {"99999999999", 0}, {"1\xd9\xa3", 0},
    };
    for (const auto& c : cases) {
        const std::optional<int> port = ParseConnectPortDigits(c.text);
        EXPECT_EQ(port.value_or(0), c.port) << '"' << c.text << '"';
    }
    EXPECT_EQ(ConnectPortRange(), "1 to 65535");
}

}  // namespace
