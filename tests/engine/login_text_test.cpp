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
        // The bracketed IPv6 form: the host is what the brackets enclose.
        {"[2001:db8::1]:119", "2001:db8::1", "119"},
        {"[::1]", "::1", ""},
        {"[::1] 563", "::1", "563"},
        {"[]:119", "", "119"},
        // Without its ']' the '[' stays in the host, for the caller to refuse.
        {"[::1", "[", "1"},
        // Control bytes stay where they are, so that none is dropped unseen:
        // in the host, and in the port text.
        {std::string("host\0:7", 7), std::string("host\0", 5), "7"},
        {"ho\x01st 7", "ho\x01st", "7"},
        {"host:\x01"
         "7",
         "host",
         "\x01"
         "7"},
    };
    for (const auto& c : cases) {
        std::string host, port;
        SplitHostPort(c.text, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    EXPECT_TRUE(HasControlByte(std::string("a\0b", 3)));
    EXPECT_TRUE(HasControlByte("a\x7f"));
    EXPECT_TRUE(HasControlByte("a\tb"));
    EXPECT_FALSE(HasControlByte("news.example.com"));
    EXPECT_FALSE(HasControlByte("caf\xc3\xa9"));
}

// Only a signed decimal from 1 to 65535 names a port; everything else is
// refused with one sentence that shows the text safely.
TEST(LoginText, PortRule) {
    const std::pair<std::string, int> ports[] = {{"563", 563},     {"+563", 563},
                                                 {"0119", 119},    {"1", 1},
                                                 {"65535", 65535}, {"00000000000000000000119", 119}};
    for (const auto& [text, expected] : ports) {
        int port = 0;
        std::string refusal;
        EXPECT_EQ(ReadPort(text, port, refusal), PortText::kPort) << text;
        EXPECT_EQ(port, expected) << text;
    }
    int untouched = 7;
    std::string none;
    EXPECT_EQ(ReadPort("", untouched, none), PortText::kNone);
    EXPECT_EQ(untouched, 7);

    const std::pair<std::string, std::string> refused[] = {
        {"0", "Port 0 is out of range (1 to 65535)"},
        {"-1", "Port -1 is out of range (1 to 65535)"},
        {"-0000", "Port 0 is out of range (1 to 65535)"},
        {"65536", "Port 65536 is out of range (1 to 65535)"},
        {"+00070000", "Port 70000 is out of range (1 to 65535)"},
        {"2147483648", "Port 2147483648 is out of range (1 to 65535)"},
        {"99999999999999999999", "Port 99999999999999999999 is out of range (1 to 65535)"},
        {"-99999999999999999999", "Port -99999999999999999999 is out of range (1 to 65535)"},
        {"1" + std::string(40, '0'), "Port 1" + std::string(31, '0') + "... is out of range (1 to 65535)"},
        {"563x", "Port \"563x\" is not a valid port number"},
        {"0x233", "Port \"0x233\" is not a valid port number"},
        {"563 x", "Port \"563 x\" is not a valid port number"},
        {"+", "Port \"+\" is not a valid port number"},
        {"5.63", "Port \"5.63\" is not a valid port number"},
        // Arabic-Indic digits, a NUL, DEL, quote and backslash: shown as \xHH.
        {"\xd9\xa5\xd9\xa6\xd9\xa3", "Port \"\\xD9\\xA5\\xD9\\xA6\\xD9\\xA3\" is not a valid port number"},
        {std::string("5\0"
                     "63",
                     4),
         "Port \"5\\x0063\" is not a valid port number"},
        {"5\x7f\"\\", "Port \"5\\x7F\\x22\\x5C\" is not a valid port number"},
        {std::string(40, 'x'), "Port \"" + std::string(32, 'x') + "...\" is not a valid port number"},
    };
    for (const auto& [text, message] : refused) {
        int port = 7;
        std::string refusal;
        EXPECT_EQ(ReadPort(text, port, refusal), PortText::kRefused) << text;
        EXPECT_EQ(refusal, message) << text;
        EXPECT_EQ(port, 7) << text;
    }
}

TEST(LoginText, PortNumbers) {
    const std::pair<const char*, int> valid[] = {{"563", 563},
                                                 {"+563", 563},
                                                 {"-1", -1},
                                                 {"0119", 119},
                                                 {"2147483647", 2147483647},
                                                 {"-2147483648", -2147483647 - 1}};
    for (const auto& [text, expected] : valid) {
        int v = 0;
        EXPECT_TRUE(ParseInteger(text, v)) << text;
        EXPECT_EQ(v, expected) << text;
    }
    for (const char* text :
         {"", "+", "-", "563 x", " 563", "5 63", "0x10", "2147483648", "99999999999999999999", "１１９"}) {
        int v = 7;
        EXPECT_FALSE(ParseInteger(text, v)) << text;
        EXPECT_EQ(v, 7) << text;
    }
}

TEST(LoginText, CaseFoldingIsAsciiOnly) {
    // Only the prefix is compared, with no word boundary, so "readers" passes for READER.
    EXPECT_TRUE(StartsWith("mode readers", "MODE READER"));
    EXPECT_FALSE(StartsWith("MODE  READER", "MODE READER"));
    // Text shorter than the prefix must fail, not match as far as it goes.
    EXPECT_FALSE(StartsWith("MODE", "MODE READER"));
    EXPECT_EQ(Find("reader1at192.0.2.7", "AT"), 7u);
    EXPECT_EQ(Find("reader1AT192.0.2.7", "at"), 7u);
    // Unlike std::string::find, which returns 0 here, an empty needle is never found, so an empty
    // delimiter splits nothing.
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
    // Only one blank is cut off; a second one stays in the result.
    EXPECT_EQ(AfterFirstBlank("USER  reader1#h"), " reader1#h");
    // Without a blank the result is empty, not the whole text.
    EXPECT_EQ(AfterFirstBlank("USER"), "");
}

}  // namespace
