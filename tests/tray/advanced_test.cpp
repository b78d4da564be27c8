// The "Advanced" dialog's table: each row checks its text with the
// registry reader's rules and message, and a save writes only what changed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/FormStorage.h"
#include "control/Registry.h"
#include "tray/AdvancedDialogModel.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

using namespace tray;

namespace {

// Checks the table behind the Advanced dialog in two parts: tests of the text rules, labels and
// control states that store nothing, and tests that read and save through a registry key of their
// own. kChecks gives the table's rows sample texts, and Field finds a row by its name. Some tests
// index rows 0, 1, 2 and 8 directly, so reordering the table means changing them too. The process
// id becomes part of the key and folder names, which keeps test programs running side by side out
// of each other's values.
int Pid() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// An unknown name throws, so a renamed row fails the test that asks for it instead of letting it
// check some other row.
const TAdvancedField& Field(const std::string& name) {
    for (const auto& f : AdvancedFields())
        if (name == f.Name) return f;
    throw std::runtime_error("no field " + name);
}

// Per setting: a text at the edge of what the reader takes, and one just
// beyond, with the start of the reader's message for it.
struct CheckCase {
    const char* name;
    const char* valid;
    // Null, together with the message, for a setting that has no refused text; the loops skip such
    // a row.
    const char* invalid;
    const char* message;
};
// A new row in the dialog's table needs an entry here, as the first test compares the counts.
// Besides limits such as 86400 taken and 86401 refused, the valid texts cover blanks around a
// value, another letter case (" Require ") and mixed separators ("563, 65535 10563").
const CheckCase kChecks[] = {
    {"ConnectTimeout", "86400", "86401",
     "Invalid ConnectTimeout \"86401\": the value must be a whole number of seconds from 1 to 86400"},
    {"LoginTimeout", " 1 ", "0", "Invalid LoginTimeout \"0\": the value must be a whole number of seconds"},
    {"StandardReplies", "1", "yes", "Invalid StandardReplies \"yes\": the value must be 0 or 1"},
    {"ListenAddress", "[::1]", "localhost",
     "Invalid ListenAddress \"localhost\": the value must be an IPv4 or IPv6"},
    {"ClientAllowList", "192.0.2.0/24, ::1", "192.0.2.0/24 news", "Invalid ClientAllowList entry \"news\""},
    {"TargetAllowList", "news.example.com:119 *:563", "*:99999", "Invalid TargetAllowList entry \"*:99999\""},
    {"MaxConnections", "1000000", "1000001",
     "Invalid MaxConnections \"1000001\": the value must be a whole number from 0 (no limit) to 1000000"},
    {"MaxConnectionsPerClient", "0", "-1", "Invalid MaxConnectionsPerClient \"-1\""},
    {"ConnectionLog", "0", "2", "Invalid ConnectionLog \"2\": the value must be 0 or 1"},
    {"ConnectionLogDays", "3650", "3651",
     "Invalid ConnectionLogDays \"3651\": the value must be a whole number of days from 1 to 3650"},
    {"TlsPorts", "563, 65535 10563", "563,0",
     "Invalid TlsPorts \"563,0\": the value must be port numbers from 1 to 65535 separated by commas, or 0 "
     "for none"},
    {"UpstreamStartTls", " Require ", "1",
     "Invalid UpstreamStartTls \"1\": the value must be off, prefer or require"},
    // Any path is read; the file itself is tried when the proxy starts.
    {"TlsCaFile", "C:\\certs\\ca bundle.pem", nullptr, nullptr},
    {"TlsVerify", "0", "on", "Invalid TlsVerify \"on\": the value must be 0 or 1"},
};

TEST(AdvancedFields, EachRowChecksItsTextLikeTheRegistryReader) {
    // Equal counts, with Field finding each name, mean that no row of the dialog goes unchecked as
    // long as kChecks names each setting once.
    ASSERT_EQ(AdvancedFields().size(), std::size(kChecks));
    for (const auto& c : kChecks) {
        const TAdvancedField& f = Field(c.name);
        EXPECT_FALSE(AdvancedProblem(f, "")) << c.name << ": empty means the default";
        EXPECT_FALSE(AdvancedProblem(f, "  ")) << c.name;
        EXPECT_FALSE(AdvancedProblem(f, c.valid)) << c.name << " " << c.valid;
        if (!c.invalid) continue;
        const std::optional<std::string> problem = AdvancedProblem(f, c.invalid);
        // This must stop the test on failure, since the next line dereferences the problem.
        ASSERT_TRUE(problem) << c.name << " " << c.invalid;
        // Searching backwards from position 0 can match only at the very start, so kChecks may
        // give just the beginning of a longer message.
        EXPECT_EQ(problem->rfind(c.message, 0), 0u) << *problem;
    }
}

TEST(AdvancedFields, TheDialogsMessageNamesTheFieldByItsLabel) {
    for (const auto& c : kChecks) {
        if (!c.invalid) continue;
        const TAdvancedField& f = Field(c.name);
        // The setting's name in the reader's message gives way to the label: "Invalid
        // ConnectTimeout ..." becomes "Invalid Connect timeout (s) ...". The dereference relies on
        // each invalid text being refused.
        const std::string message = FieldMessage(f, *AdvancedProblem(f, c.invalid));
        std::string label = f.Label;
        label.pop_back();  // the colon
        EXPECT_EQ(message.find(c.name), std::string::npos) << message;
        EXPECT_EQ(message.rfind("Invalid " + label + " ", 0), 0u) << message;
    }
}

TEST(AdvancedFields, FirstProblemNamesTheTopmostInvalidRow) {
    // One empty text per row stands for a dialog left at its defaults, which has no problem to
    // report.
    std::vector<std::string> texts(AdvancedFields().size());
    EXPECT_FALSE(FirstAdvancedProblem(texts));
    const std::string bad(1, 'x');
    // The lower row is spoiled first and the upper one second; row 2 must be reported whatever the
    // order of the assignments, and its message still carries the setting's name, not the label.
    texts[8] = bad;
    texts[2] = bad;
    const auto problem = FirstAdvancedProblem(texts);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->Field, 2u);
    EXPECT_EQ(problem->Message.rfind("Invalid StandardReplies", 0), 0u) << problem->Message;
}

TEST(AdvancedFields, EveryLabelHasAnAccessKeyOfItsOwn) {
    // "b" stands for the dialog's Browse button.
    const std::vector<std::string> labels = AccessKeyLabels("b");
    ASSERT_EQ(labels.size(), AdvancedFields().size());
    std::string keys;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string& label = labels[i];
        const std::size_t amp = label.find('&');
        // The marker needs a character after it, because the checks below read the one at amp + 1.
        ASSERT_TRUE(amp != std::string::npos && amp + 1 < label.size()) << label;
        // Taking the marker out must give back the table's own label, so "&Connect timeout (s):"
        // may differ from it by the "&" alone.
        EXPECT_EQ(label.substr(0, amp) + label.substr(amp + 1), AdvancedFields()[i].Label);
        // Keys are compared in lower case because Windows does not tell "C" from "c" in an access
        // key. The cast to unsigned char keeps tolower defined for characters above 127.
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(label[amp + 1])));
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(key))) << label;
        EXPECT_EQ(keys.find(key), std::string::npos) << label << ": taken by an earlier label";
        EXPECT_NE(key, 'b') << label;
        keys += key;
    }
    // A word's first letter where one is free.
    EXPECT_EQ(labels[0], "&Connect timeout (s):");
    EXPECT_EQ(labels[1], "&Login timeout (s):");
    EXPECT_EQ(labels[2], "&Standard replies:");
}

TEST(AdvancedFields, CheckBoxesAndDropDownsShowTheStoredTextOrTheDefault) {
    // What the reader takes and what the control can say agree.
    for (const TAdvancedField& f : AdvancedFields()) {
        if (f.Field == TSettingField::kSwitch) {
            // A check box has no third state, so a default other than 0 or 1 could not be shown.
            EXPECT_TRUE(std::string(f.Default) == "0" || std::string(f.Default) == "1") << f.Name;
            for (const char* text : {"0", "1"}) EXPECT_FALSE(AdvancedProblem(f, text)) << f.Name;
        }
        if (f.Field == TSettingField::kChoice) {
            // An empty list would let the loop below pass without checking anything.
            ASSERT_FALSE(ChoicesOf(f).empty()) << f.Name;
            for (const std::string& choice : ChoicesOf(f)) EXPECT_FALSE(AdvancedProblem(f, choice)) << f.Name;
        }
    }
    // An empty stored text shows the row's default, which is off for StandardReplies and on for
    // ConnectionLog. Blanks around a stored 1 do not matter.
    const struct {
        const char* name;
        const char* stored;
        bool checked;
    } switches[] = {
        {"StandardReplies", "", false}, {"StandardReplies", " 1 ", true}, {"ConnectionLog", "", true},
        {"ConnectionLog", "0", false},  {"TlsVerify", "on", false},  // not 1: shown unchecked
    };
    for (const auto& c : switches)
        EXPECT_EQ(SwitchChecked(Field(c.name), c.stored), c.checked) << c.name << " '" << c.stored << "'";
    const TAdvancedField& startTls = Field("UpstreamStartTls");
    EXPECT_EQ(ChoicesOf(startTls), (std::vector<std::string>{"off", "prefer", "require"}));
    // Blanks and letter case are ignored, so " Require " selects entry 2. An empty text selects
    // the default, and a word that is not in the list falls back to entry 0.
    const struct {
        const char* stored;
        std::size_t index;
    } choices[] = {{"", 0}, {" Require ", 2}, {"prefer", 1}, {"sometimes", 0}};
    for (const auto& c : choices)
        EXPECT_EQ(ChoiceIndex(startTls, c.stored), c.index) << "'" << c.stored << "'";
}

TEST(AdvancedFields, BlanksAroundATextAreNeitherAChangeNorStored) {
    // Row 0 goes from " 30 " to "30", which is equal once trimmed and so no change. Row 1 goes
    // from empty to " 5\t", which is a change and is stored as "5".
    std::vector<std::string> stored(AdvancedFields().size()), texts(AdvancedFields().size());
    stored[0] = " 30 ";
    texts[0] = "30";
    texts[1] = " 5\t";
    EXPECT_EQ(ChangedAdvancedSettings(stored, texts),
              (std::vector<TAdvancedValue>{{AdvancedFields()[1].Name, "5"}}));
}

// Gives each test an empty key below the current user's root and removes it afterwards. Outside
// Windows the registry root variable is pointed at a temporary folder before the first registry
// call.
class AdvancedStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        root_ = std::filesystem::temp_directory_path() / ("tarnwick-advanced-" + std::to_string(Pid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        ::setenv("TARNWICK_REGISTRY_ROOT", root_.c_str(), 1);
#endif
        key_ = "Software\\Brindlecote\\TarnwickAdvancedTest" + std::to_string(Pid());
        // Clears what a run that ended before its TearDown may have left under the same process
        // id.
        reg::DeleteTree(reg::Root::CurrentUser, key_);
    }
    void TearDown() override {
        // The key is deleted while the variable still names the test's folder; the variable and
        // the folder go after it.
        reg::DeleteTree(reg::Root::CurrentUser, key_);
#ifndef _WIN32
        ::unsetenv("TARNWICK_REGISTRY_ROOT");
        std::filesystem::remove_all(root_);
#endif
    }
    // Opens the Settings key anew at each call, creating it when it is missing, as `true` asks.
    // Tests that must see whether the key exists open it themselves with false.
    std::unique_ptr<reg::Key> Key() {
        int err = 0;
        return reg::Open(reg::Root::CurrentUser, key_ + "\\Settings", true, err);
    }
    std::string Path() const { return key_ + "\\Settings"; }

    std::filesystem::path root_;
    std::string key_;
};

TEST_F(AdvancedStoreTest, SaveWritesChangedTextsOnlyAndReadsThemBack) {
    // Nothing stored: every field empty, and the key is not even created
    // by a save that changes nothing.
    const std::vector<std::string> stored = ReadAdvancedSettings(reg::Root::CurrentUser, Path());
    ASSERT_EQ(stored, std::vector<std::string>(AdvancedFields().size()));
    // The same list serves as the old and the new texts, so there is no difference to write.
    SaveAdvancedSettings(reg::Root::CurrentUser, Path(), "Settings", stored, stored);
    int err = 0;
    // Opened with false, so that the check does not itself create the key it expects to be absent.
    EXPECT_FALSE(reg::Open(reg::Root::CurrentUser, Path(), false, err));

    ASSERT_TRUE(Key());
    ASSERT_EQ(Key()->Write("LoginTimeout", reg::Value::Text("90")), reg::kOk);
    // Read again after the write, so the old texts given to the save hold the 90 that is really in
    // the key.
    std::vector<std::string> texts = ReadAdvancedSettings(reg::Root::CurrentUser, Path());
    EXPECT_EQ(texts[1], "90");
    const std::vector<std::string> before = texts;
    texts[0] = "45";  // set
    texts[1] = "";    // back to the default
    SaveAdvancedSettings(reg::Root::CurrentUser, Path(), "Settings", before, texts);

    std::vector<reg::NamedValue> values;
    std::vector<std::string> subkeys;
    ASSERT_EQ(Key()->List(values, subkeys), reg::kOk);
    // The cleared LoginTimeout stays as an empty text instead of being deleted, which makes two
    // values with ConnectTimeout. A save that wrote all rows would leave more.
    ASSERT_EQ(values.size(), 2u) << "only the two changed values are in the key";
    for (const auto& v : values) {
        EXPECT_EQ(v.value.type, reg::kSz) << v.name;
        EXPECT_EQ(v.value.data, v.name == "ConnectTimeout" ? "45" : "") << v.name;
    }
    // An empty value and a missing one read back alike, so the whole list equals what was saved.
    EXPECT_EQ(ReadAdvancedSettings(reg::Root::CurrentUser, Path()), texts);
}

TEST_F(AdvancedStoreTest, ValueOfAnotherTypeFailsAsTheReaderDoes) {
    // A number is stored where the reader expects text; the 5 would be in range if types were not
    // checked.
    ASSERT_EQ(Key()->Write("MaxConnections", reg::Value::Dword(5)), reg::kOk);
    try {
        ReadAdvancedSettings(reg::Root::CurrentUser, Path());
        // Reached only when the read did not throw. An exception of another type passes the catch
        // and fails the test as well.
        FAIL() << "no error";
    } catch (const EStorageError& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'MaxConnections'");
    }
}

}  // namespace
