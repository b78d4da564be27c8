// The text rules of the login dialogue: trimming, case folding, the
// host/port split and the port number form.
#include <gtest/gtest.h>

#include "engine/LoginText.h"

namespace {

using namespace login_text;

TEST(LoginText, HostPortSplit) {
    struct Case {
        std::string text, host, port;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", ""},
        {"192.0.2.7:563", "192.0.2.7", "563"},
        {"192.0.2.7 563", "192.0.2.7", "563"},
        {"192.0.2.7 : 563", "192.0.2.7", "563"},
        {"192.0.2.7\t:\t563", "192.0.2.7", "563"},
        {"192.0.2.7:563 x", "192.0.2.7", "563 x"},
        {"b#192.0.2.7", "b#192.0.2.7", ""},
        {"", "", ""},
        {":119", "", "119"},
        // A NUL ends the host and is not skipped, but leading control
        // bytes leave the port text.
        {std::string("host\0:7", 7), "host", ":7"},
    };
    for (const auto& c : cases) {
        std::string host, port;
        SplitHostPort(c.text, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(LoginText, PortNumbers) {
    const std::pair<const char*, int> valid[] = {
        {"563", 563}, {"+563", 563}, {"-1", -1}, {"0119", 119}, {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1}};
    for (const auto& [text, expected] : valid) {
        int v = 0;
        EXPECT_TRUE(ParseInteger(text, v)) << text;
        EXPECT_EQ(v, expected) << text;
    }
    for (const char* text : {"", "+", "-", "563 x", " 563", "5 63", "0x10", "2147483648",
                             "99999999999999999999", "１１９"}) {
        int v = 7;
        EXPECT_FALSE(ParseInteger(text, v)) << text;
        EXPECT_EQ(v, 7) << text;
    }
}

TEST(LoginText, CaseFoldingIsAsciiOnly) {
    EXPECT_TRUE(StartsWith("mode readers", "MODE READER"));
    EXPECT_FALSE(StartsWith("MODE  READER", "MODE READER"));
    EXPECT_FALSE(StartsWith("MODE", "MODE READER"));
    EXPECT_EQ(Find("reader1at192.0.2.7", "AT"), 7u);
    EXPECT_EQ(Find("reader1AT192.0.2.7", "at"), 7u);
    EXPECT_EQ(Find("user#host", ""), std::string::npos);
    EXPECT_EQ(Find("a#b#c", "#"), 1u);
    // Bytes outside ASCII match only themselves.
    EXPECT_EQ(Find("x\xe4y", "\xc4"), std::string::npos);
    EXPECT_EQ(Find("x\xe4y", "\xe4"), 1u);
}

TEST(LoginText, TrimRemovesBlanksAndControls) {
    EXPECT_EQ(Trim(" \t\r QUIT \x01\x1f"), "QUIT");
    EXPECT_EQ(Trim("  "), "");
    EXPECT_EQ(TrimLeft("  a b "), "a b ");
    EXPECT_EQ(AfterFirstBlank("USER  reader1#h"), " reader1#h");
    EXPECT_EQ(AfterFirstBlank("USER"), "");
}

}  // namespace
