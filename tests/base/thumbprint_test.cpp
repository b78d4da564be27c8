// The thumbprint form: the ways an operator writes or pastes one, and the
// near misses that must not be taken for one (a PFX file's path is the
// other reading of the same setting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Thumbprint.h"

namespace {

TEST(Thumbprint, DigitsAndBytes) {
    const std::string sha1 = "0123456789abcdef0123456789ABCDEF01234567";
    const std::vector<unsigned char> bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                                              0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
    const std::string mark = "\xE2\x80\x8E";
    struct Case {
        std::string text;
        bool isThumbprint;
    } const cases[] = {
        {sha1, true},
        {"01 23 45 67 89 ab cd ef 01 23 45 67 89 AB CD EF 01 23 45 67", true},
        {"01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67", true},
        {"\t" + sha1 + " ", true},
        // As copied from the certificate manager: an invisible mark first.
        {mark + "01 23 45 67 89 ab cd ef 01 23 45 67 89 AB CD EF 01 23 45 67", true},
        {sha1.substr(0, 20) + mark + sha1.substr(20), true},
        {"", false},
        {sha1.substr(1), false},
        {sha1 + "8", false},
        {sha1.substr(1) + "g", false},
        {sha1.substr(0, 39) + "\xE2\x80", false},  // a cut mark is no mark
        {"C:\\ProgramData\\Tarnwick\\proxy.pfx", false},
        {"0x" + sha1.substr(2), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumbprint::Digits(c.text), c.isThumbprint ? sha1 : std::string()) << c.text;
        EXPECT_EQ(thumbprint::Bytes(c.text), c.isThumbprint ? bytes : std::vector<unsigned char>()) << c.text;
    }
}

}  // namespace
