// The configuration file's form: what each kind of line reads as, and the
// edits that set or remove one setting while keeping the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/ConfigText.h"

namespace {

struct SyntaxCase {
    std::string text;
    std::vector<std::pair<std::string, std::string>> entries;  // name, value
    std::string problem;                                       // empty: none
};

TEST(ConfigText, Syntax) {
    const std::vector<SyntaxCase> cases = {
        {"", {}, ""},
        {"# only a comment\n\n   \n\t# indented\n", {}, ""},
        {"ListenPort = 8119\n", {{"ListenPort", "8119"}}, ""},
        {"ListenPort=8119", {{"ListenPort", "8119"}}, ""},  // no blanks, no last line end
        {"  ListenPort \t=\t 8119  \r\n", {{"ListenPort", "8119"}}, ""},
        // "#" in a value is the value, not a comment.
        {"UserHostSeparator = #\n", {{"UserHostSeparator", "#"}}, ""},
        {"ClientAllowList = 10.0.0.0/8 # office\n", {{"ClientAllowList", "10.0.0.0/8 # office"}}, ""},
        {"TlsCaFile = C:\\a=b.pem\n", {{"TlsCaFile", "C:\\a=b.pem"}}, ""},
        {"ListenAddress =\n", {{"ListenAddress", ""}}, ""},
        {"UserHostSeparator = \"  \"\n", {{"UserHostSeparator", "  "}}, ""},
        {"UserHostSeparator = \"\"\n", {{"UserHostSeparator", ""}}, ""},
        {"TlsCaFile = \"a \\\"b\\\" \\\\c\"\n", {{"TlsCaFile", "a \"b\" \\c"}}, ""},
        {"A = 1\nB = 2\n", {{"A", "1"}, {"B", "2"}}, ""},
        {"A = 1\nListenPort 8119\nB = 2\n", {{"A", "1"}}, "line 2 is not Name = value: ListenPort 8119"},
        {"= 8119\n", {}, "line 1 does not begin with a setting's name: = 8119"},
        {"Listen Port = 8119\n", {}, "line 1 does not begin with a setting's name: Listen Port = 8119"},
        {"TlsCaFile = \"a.pem\n",
         {},
         "line 1 has a quoted value without its closing quote: TlsCaFile = \"a.pem"},
        {"TlsCaFile = \"a\" b\n",
         {},
         "line 1 has a quoted value without its closing quote: TlsCaFile = \"a\" b"},
        {"ListenPort = 1\n\nlistenport = 2\n",
         {{"ListenPort", "1"}},
         "line 3 sets listenport again (first on line 1): listenport = 2"},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.text);
        const TConfigText config = ParseConfigText(c.text);
        std::vector<std::pair<std::string, std::string>> entries;
        for (const TConfigEntry& e : config.Entries) entries.emplace_back(e.Name, e.Value);
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(config.Problem, c.problem);
        EXPECT_EQ(config.BadLine != 0, !c.problem.empty());
    }
    const TConfigText config = ParseConfigText("# x\n\nlistenPORT = 1\n");
    ASSERT_TRUE(FindConfigEntry(config, "ListenPort"));
    EXPECT_EQ(FindConfigEntry(config, "ListenPort")->Line, 3);
    EXPECT_FALSE(FindConfigEntry(config, "ListenPor"));
}

struct EditCase {
    std::string before;
    std::string name;
    std::optional<std::string> value;
    std::string after;
};

TEST(ConfigText, EditsKeepEveryOtherLine) {
    const std::string shipped = "# The port.\n# ListenPort = 119\n\n# Separator.\n# UserHostSeparator = #\n";
    const std::vector<EditCase> cases = {
        {"", "ListenPort", "8119", "ListenPort = 8119\n"},
        // Below its commented-out default.
        {shipped, "ListenPort", "8119",
         "# The port.\n# ListenPort = 119\nListenPort = 8119\n\n# Separator.\n"
         "# UserHostSeparator = #\n"},
        // In place, in any letter case, and only the first of its lines.
        {"A = 1\nlistenport = 1\nB = 2\n", "ListenPort", "2", "A = 1\nListenPort = 2\nB = 2\n"},
        {"A = 1\nListenPort = 1\nB = 2\n", "ListenPort", std::nullopt, "A = 1\nB = 2\n"},
        {shipped, "ListenPort", std::nullopt, shipped},
        {"A = 1", "B", "2", "A = 1\nB = 2\n"},
        // Other lines stay byte for byte, line ends too (a CR before CR LF
        // is part of the value).
        {"A = 1\r\nB = 2\r\n", "B", "3", "A = 1\r\nB = 3\n"},
        {"A = x\r\r\nB = 1\n", "B", "2", "A = x\r\r\nB = 2\n"},
        // Values that would not read back bare are quoted.
        {"", "UserHostSeparator", "", "UserHostSeparator = \"\"\n"},
        {"", "UserHostSeparator", " % ", "UserHostSeparator = \" % \"\n"},
        {"", "TlsCaFile", "\"a\\b\"", "TlsCaFile = \"\\\"a\\\\b\\\"\"\n"},
        {"", "UserHostSeparator", "#", "UserHostSeparator = #\n"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.before + " | " + c.name + " = " + c.value.value_or("(removed)"));
        const std::optional<std::string> after = WithConfigValue(c.before, c.name, c.value);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, c.after);
        if (c.value) {
            const TConfigText back = ParseConfigText(*after);
            ASSERT_TRUE(FindConfigEntry(back, c.name)) << back.Problem;
            EXPECT_EQ(FindConfigEntry(back, c.name)->Value, *c.value);
        }
    }
    EXPECT_FALSE(WithConfigValue("", "A", std::string("two\nlines")));
}

}  // namespace
