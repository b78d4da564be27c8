// The one decimal integer form: what a login's port, a stored setting and
// the port field accept, at both ends of the 32-bit range.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/Integers.h"

namespace {

TEST(Integers, AcceptedForms) {
    struct Case {
        std::string text;
        std::int32_t value;
    } const cases[] = {
        {"0", 0},
        {"119", 119},
        {"+119", 119},
        {"-5", -5},
        {"-0", 0},
        {"000000000000000000000119", 119},  // leading zeros at any length
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"+2147483647", 2147483647},
    };
    for (const auto& c : cases) {
        const std::optional<std::int32_t> v = ParseInt32(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
}

TEST(Integers, RefusedForms) {
    const std::string cases[] = {
        "",
        "+",
        "-",
        "+-1",
        " 119",
        "119 ",
        "1 19",
        "0x10",
        "12a",
        "1.0",
        "2147483648",
        "+2147483648",
        "-2147483649",
        "99999999999",
        "\t1",
        std::string("1\0", 2),
    };
    for (const auto& text : cases) EXPECT_FALSE(ParseInt32(text).has_value()) << text;
}

}  // namespace
