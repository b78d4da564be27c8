// The shared ASCII case rules: only A-Z/a-z fold, on bytes and on wide
// characters alike, and the order is that of strcasecmp in the "C" locale.
#include <gtest/gtest.h>

#include <string>

#include "base/AsciiText.h"

namespace {

TEST(AsciiText, EqualityFoldsOnlyAsciiLetters) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } const cases[] = {
        {"LOCALHOST", "localhost", true},
        {"LocalHost", "lOCALhOST", true},
        {"", "", true},
        {"svc", "svcx", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit, but are no letters
        {"[", "{", false},
        {"\xC4", "\xE4", false},  // Latin-1 A/a umlaut: not ASCII
    };
    for (const auto& c : cases)
        EXPECT_EQ(ascii::EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Embedded NULs are compared like any other byte.
    EXPECT_FALSE(ascii::EqualsIgnoringCase(std::string("a\0b", 3), "a"));
    EXPECT_FALSE(ascii::EqualsIgnoringCase(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_TRUE(ascii::EqualsIgnoringCase(std::string("a\0b", 3), std::string("A\0B", 3)));
}

TEST(AsciiText, WideNamesFoldTheSameWay) {
    EXPECT_TRUE(
        ascii::EqualsIgnoringCase(std::wstring(L"TarnwickService"), std::wstring(L"TARNWICKservice")));
    EXPECT_FALSE(ascii::EqualsIgnoringCase(std::wstring(L"\u00C4"), std::wstring(L"\u00E4")));
    EXPECT_FALSE(ascii::EqualsIgnoringCase(std::wstring(L"ab"), std::wstring(L"abc")));
}

TEST(AsciiText, PrefixAndSearch) {
    EXPECT_TRUE(ascii::StartsWithIgnoringCase("mode readers", "MODE READER"));
    EXPECT_TRUE(ascii::StartsWithIgnoringCase("anything", ""));
    EXPECT_FALSE(ascii::StartsWithIgnoringCase("MODE", "MODE READER"));
    EXPECT_FALSE(ascii::StartsWithIgnoringCase("MODE  READER", "MODE READER"));

    struct Case {
        const char* haystack;
        const char* needle;
        std::size_t at;
    } const cases[] = {
        {"user#host", "#", 4},
        {"userATxhost", "at", 4},
        {"aaAB", "ab", 2},  // a partial match before the real one
        {"user", "", std::string::npos},
        {"ab", "abc", std::string::npos},
        {"", "x", std::string::npos},
        {"x@y", "`", std::string::npos},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ascii::FindIgnoringCase(c.haystack, c.needle), c.at) << c.haystack << " / " << c.needle;
}

TEST(AsciiText, OrderIsLowerCaseBytewise) {
    // Letters sort as lower case, so "_" (0x5F) comes before "a" (0x61)
    // even against an upper-case "A"; bytes above 0x7F sort last.
    EXPECT_LT(ascii::CompareIgnoringCase("_x", "Ax"), 0);
    EXPECT_EQ(ascii::CompareIgnoringCase("Settings", "SETTINGS"), 0);
    EXPECT_LT(ascii::CompareIgnoringCase("abc", "ABCD"), 0);
    EXPECT_GT(ascii::CompareIgnoringCase("b", "A"), 0);
    EXPECT_GT(ascii::CompareIgnoringCase("\xE4", "z"), 0);
}

TEST(AsciiText, HexDigitsInEitherCaseAndNothingNear) {
    // Every byte: the digit's value, or -1 right beside the ranges
    // ('/', ':', '@', 'G', '`', 'g') and everywhere else.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        int expected = -1;
        if (b >= '0' && b <= '9') expected = b - '0';
        if (b >= 'a' && b <= 'f') expected = 10 + b - 'a';
        if (b >= 'A' && b <= 'F') expected = 10 + b - 'A';
        EXPECT_EQ(ascii::HexDigitValue(c), expected) << b;
    }
    for (unsigned v = 0; v < 16; ++v)
        EXPECT_EQ(ascii::HexDigitValue(ascii::HexDigit(v)), static_cast<int>(v));
    EXPECT_EQ(ascii::HexDigit(0xAB), 'B') << "only the low four bits";
    EXPECT_EQ(ascii::HexDigit(10), 'A') << "upper case";
}

}  // namespace
