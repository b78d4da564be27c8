// The rules that put text from outside on one line: each against the texts
// that tell them apart (control bytes, CR LF, non-ASCII bytes, runs of
// blanks, the cut).
#include <gtest/gtest.h>

#include <string>

#include "base/OneLine.h"

namespace {

using namespace std::string_literals;

TEST(OneLine, ExcerptKeepsEveryBytesPlace) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool markCut;
        std::string shown;
    } const cases[] = {
        {"200 ready", 80, false, "200 ready"},
        {"a\r\nb\tc\x7F"
         "d",
         80, false, "a??b?c?d"},
        {"caf\xC3\xA9", 80, true, "caf??"},
        {"a\0b"s, 80, true, "a?b"},
        {"  two  blanks  ", 80, true, "  two  blanks  "},
        {"abcdef", 4, true, "abcd..."},
        {"abcdef", 4, false, "abcd"},
        {"abcd", 4, true, "abcd"},  // not cut: no mark
        {"", 4, true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line::Excerpt(c.text, c.limit, c.markCut), c.shown) << c.text;
}

// A run of blanks and control bytes shrinks to one blank and vanishes at either end, whereas
// non-ASCII bytes are dropped without leaving a blank: "caf", two high bytes and " ok" give "caf
// ok".
TEST(OneLine, AsciiWordsForANewsreader) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string shown;
    } const cases[] = {
        {"Socket Error # 10061\r\nConnection refused.", 200, "Socket Error # 10061 Connection refused."},
        {"  lead\t\ttabs \r\n and trail \n", 200, "lead tabs and trail"},
        {"caf\xC3\xA9 ok", 200, "caf ok"},
        {"a\0b"s, 200, "a b"},
        {"\r\n\r\n", 200, ""},
        {"abcdef", 3, "abc"},
        {"ab cdef", 3, "ab"},  // a cut that ends in a blank drops it
    };
    for (const auto& c : cases) EXPECT_EQ(one_line::AsciiWords(c.text, c.limit), c.shown) << c.text;
}

// Only runs of control bytes become one blank; double blanks already in the text stay. The mark
// counts towards the limit here, unlike in Excerpt: ten letters at limit 8 give five letters and
// "...".
TEST(OneLine, WithoutControlsKeepsOtherBytes) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string shown;
    } const cases[] = {
        {"\r\nout\tof\r\n\r\nthreads\n", 200, "out of threads"},
        {"Zugriff verweigert: Ger\xC3\xA4t", 200, "Zugriff verweigert: Ger\xC3\xA4t"},
        {"two  blanks stay", 200, "two  blanks stay"},
        {"a\x7F"
         "b",
         200, "a b"},
        {"abcdefghij", 8, "abcde..."},
        {"abcdefgh", 8, "abcdefgh"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line::WithoutControls(c.text, c.limit), c.shown) << c.text;
}

// Each CR LF pair gives its own blank, so two pairs in a row leave two blanks. A CR or LF on its
// own is not touched.
TEST(OneLine, CrLfAsBlankChangesNothingElse) {
    struct Case {
        std::string text;
        std::string shown;
    } const cases[] = {
        {"Socket Error # 10054\r\nConnection reset by peer.",
         "Socket Error # 10054 Connection reset by peer."},
        {"a\r\n\r\nb", "a  b"},
        {"lone\rcr and lone\nlf", "lone\rcr and lone\nlf"},
        {"ends with cr\r", "ends with cr\r"},
        {"\xC3\xA9\t", "\xC3\xA9\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line::CrLfAsBlank(c.text), c.shown) << c.text;
}

}  // namespace
