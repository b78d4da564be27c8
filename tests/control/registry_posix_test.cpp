// The file-backed registry of POSIX systems: typed values that survive any
// text, key names in any letter case, whole-file replacement that a crash
// cannot tear, the command-line tool, and the settings key that is the
// configuration file.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "child_process.h"
#include "control/Registry.h"
#include "store_fixture.h"

using namespace control_test;

namespace {

// A key of the store kept in its folders (the settings key is the
// configuration file, tested below).
std::string OtherPath() { return TestKey() + "\\Other"; }

class FileRegistryTest : public StoreTest {
protected:
    std::unique_ptr<reg::Key> OpenKey(const std::string& path, bool write) {
        int err = 0;
        auto key = reg::Open(reg::Root::LocalMachine, path, write, err);
        EXPECT_TRUE(key || !write) << reg::ErrorText(err);
        return key;
    }
    std::string ValuesFile() {
        return root_ + "/HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Other/.values";
    }
};

TEST_F(FileRegistryTest, ValuesKeepTheirTypeAndEveryByteOfTheirText) {
    auto key = OpenKey(OtherPath(), true);
    const std::vector<reg::NamedValue> values = {
        {"plain", reg::Value::Text("8119")},
        {"empty", reg::Value::Text("")},
        {"quotes \"and\" \\slashes\\", reg::Value::Text("a\"b\\c\"")},
        {"lines", reg::Value::Text("one\r\ntwo\n\tthree=\"x\"")},
        {"utf-8 \xc3\xa4", reg::Value::Text("\xe2\x82\xac")},
        {"", reg::Value::Text("the default value")},
        {"number", reg::Value::Dword(8119)},
        {"raw", {reg::kBinary, std::string("\0\x01\xff", 3)}},
    };
    for (const auto& v : values) ASSERT_EQ(key->Write(v.name, v.value), reg::kOk) << v.name;
    auto again = OpenKey(OtherPath(), false);
    for (const auto& v : values) {
        reg::Value got;
        ASSERT_EQ(again->Read(v.name, got), reg::kOk) << v.name;
        EXPECT_EQ(got.type, v.value.type) << v.name;
        EXPECT_EQ(got.data, v.value.data) << v.name;
    }
    std::vector<reg::NamedValue> listed;
    std::vector<std::string> subkeys;
    ASSERT_EQ(again->List(listed, subkeys), reg::kOk);
    EXPECT_EQ(listed.size(), values.size());
}

TEST_F(FileRegistryTest, NamesMatchInAnyLetterCase) {
    OpenKey(OtherPath(), true)->Write("ListenPort", reg::Value::Text("1"));
    auto key = OpenKey("SOFTWARE\\brindlecote\\TARNWICK\\other", false);
    ASSERT_TRUE(key);
    reg::Value v;
    EXPECT_EQ(key->Read("listenport", v), reg::kOk);
    // Writing through another spelling changes the same value.
    OpenKey("software\\BRINDLECOTE\\tarnwick\\OTHER", true)->Write("LISTENPORT", reg::Value::Text("2"));
    ASSERT_EQ(OpenKey(OtherPath(), false)->Read("ListenPort", v), reg::kOk);
    EXPECT_EQ(v.data, "2");
}

TEST_F(FileRegistryTest, MissingAndInvalidKeys) {
    int err = 0;
    EXPECT_FALSE(reg::Open(reg::Root::LocalMachine, OtherPath(), false, err));
    EXPECT_EQ(err, reg::kNotFound);
    for (const char* bad : {"Software\\.hidden", "Software\\\\Twice", "Software\\..\\x"}) {
        EXPECT_FALSE(reg::Open(reg::Root::LocalMachine, bad, true, err)) << bad;
        EXPECT_EQ(err, reg::kInvalidName) << bad;
    }
}

TEST_F(FileRegistryTest, ACorruptFileIsReportedNotOverwritten) {
    OpenKey(OtherPath(), true)->Write("ListenPort", reg::Value::Text("8119"));
    { std::ofstream(ValuesFile(), std::ios::app) << "\"half=\n"; }
    auto key = OpenKey(OtherPath(), true);
    reg::Value v;
    EXPECT_EQ(key->Read("ListenPort", v), reg::kCorrupt);
    EXPECT_EQ(key->Write("ListenPort", reg::Value::Text("1")), reg::kCorrupt);
}

// A writer killed at varied moments never leaves a torn file: each time
// the file holds one complete generation of the values.
TEST_F(FileRegistryTest, KilledWriterLeavesTheOldOrTheNewValues) {
    const std::string big(std::size_t{64} * 1024, 'x');
    constexpr int kRounds = 15;
    int checked = 0;
    for (int round = 0; round < kRounds; ++round) {
        int written[2];
        ASSERT_EQ(::pipe(written), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(written[0]);
            int err = 0;
            auto key = reg::Open(reg::Root::LocalMachine, OtherPath(), true, err);
            for (int i = 0;; ++i) {
                const std::string gen = std::to_string(i);
                std::string text = gen;
                text.append(big).append(gen);
                key->Write("A", reg::Value::Text(text));
                if (i == 0) {
                    // The first generation is complete: the parent may kill from now on.
                    const char one = 1;
                    (void)!::write(written[1], &one, 1);
                    ::close(written[1]);
                }
            }
        }
        ::close(written[1]);
        pollfd first{written[0], POLLIN, 0};
        const bool wrote = ::poll(&first, 1, 30000) == 1;
        ::close(written[0]);
        // Not a wait for anything: it moves the kill to a different point
        // of the writes in each round.
        ::usleep(static_cast<useconds_t>(round * 1700));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(wrote) << "round " << round << ": the writer never finished a write";
        auto key = OpenKey(OtherPath(), false);
        ASSERT_TRUE(key) << "round " << round;
        reg::Value v;
        ASSERT_EQ(key->Read("A", v), reg::kOk) << "round " << round;
        ASSERT_GT(v.data.size(), big.size()) << "round " << round;
        const std::size_t digits = v.data.size() - big.size();
        ASSERT_EQ(digits % 2, 0u);
        EXPECT_EQ(v.data.substr(0, digits / 2), v.data.substr(v.data.size() - digits / 2));
        ++checked;
    }
    EXPECT_EQ(checked, kRounds);
}

// ---- the tool ---------------------------------------------------------------

TEST_F(FileRegistryTest, ToolQueriesAddsAndDeletesLikeReg) {
    const std::string key = "HKLM\\Software\\Brindlecote\\Tarnwick\\Other";
    std::string out, err;
    struct Step {
        std::vector<std::string> args;
        int rc;
        const char* out;  // expected standard output, or null to skip
    };
    const Step steps[] = {
        {{"query", key}, 1, ""},
        {{"add", key, "/v", "ListenPort", "/d", "8119"}, 0, "The operation completed successfully.\n"},
        {{"add", key, "/v", "ListenPort", "/d", "9119"}, 1, ""},  // exists: needs /f
        {{"add", key, "/v", "ListenPort", "/d", "9119", "/f"}, 0, nullptr},
        {{"add", key, "/v", "N", "/t", "REG_DWORD", "/d", "0x1fb7", "/f"}, 0, nullptr},
        {{"add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "12ab"}, 1, ""},
        {{"add", key, "/ve", "/d", "def"}, 0, nullptr},
        {{"query", key, "/v", "ListenPort"},
         0,
         "\nHKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\\Other\n    ListenPort    REG_SZ    "
         "9119\n\n"},
        {{"query", "hklm/Software/Brindlecote/Tarnwick/Other"},
         0,
         "\nHKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\\Other\n"
         "    ListenPort    REG_SZ    9119\n    N    REG_DWORD    0x1fb7\n    (Default)    REG_SZ    "
         "def\n\n"},
        {{"query", "HKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick"},
         0,
         "\nHKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\n\n"
         "HKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\\Other\n"},
        {{"delete", key, "/v", "N"}, 1, ""},  // needs /f
        {{"delete", key, "/v", "N", "/f"}, 0, nullptr},
        {{"query", key, "/v", "N"}, 1, ""},
        // Binary data is two hex digits per byte, in either case, and nothing
        // else; a DWORD's 0x digits likewise.
        {{"add", key, "/v", "B", "/t", "REG_BINARY", "/d", "0aFf"}, 0, nullptr},
        {{"add", key, "/v", "B", "/t", "REG_BINARY", "/d", "-1", "/f"}, 1, ""},
        {{"add", key, "/v", "B", "/t", "REG_BINARY", "/d", " f", "/f"}, 1, ""},
        {{"add", key, "/v", "B", "/t", "REG_BINARY", "/d", "0g", "/f"}, 1, ""},
        {{"query", key, "/v", "B"},
         0,
         "\nHKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\\Other\n    B    REG_BINARY    0AFF\n\n"},
        {{"add", key, "/v", "N", "/t", "REG_DWORD", "/d", "0x1fg7", "/f"}, 1, ""},
        {{"add", key, "/v", "N", "/t", "REG_DWORD", "/d", "0XFFFFFFFF", "/f"}, 0, nullptr},
        {{"query", key, "/v", "N"},
         0,
         "\nHKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\\Other\n    N    REG_DWORD    "
         "0xffffffff\n\n"},
        {{"delete", "HKLM\\Software\\Brindlecote", "/f"}, 0, nullptr},
        {{"query", key}, 1, ""},
        {{"add", "HKLM", "/v", "x", "/d", "y"}, 1, ""},
        {{"add", "HKXX\\Software"}, 1, ""},
        {{"frobnicate", key}, 1, ""},
    };
    for (const Step& s : steps) {
        std::string line;
        for (const auto& a : s.args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(RunToEnd(TARNWICK_REG_EXE, s.args, root_, &out, &err), s.rc) << err;
        if (s.out) {
            EXPECT_EQ(out, s.out);
        }
        if (s.rc != 0) {
            EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << err;
        }
    }
}

// Every file below `dir` with its contents, links as their targets; the
// walk follows no link.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().string().substr(dir.size());
        if (entry.is_symlink()) {
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            files[name].assign(std::istreambuf_iterator<char>(in), {});
        } else {
            files[name] = "(folder)";
        }
    }
    return files;
}

// A symbolic link below the store's root, as a key folder (at the key or
// above it) or as a values file, is refused by every operation of the tool:
// nothing outside the store is read, written or deleted through it.
TEST_F(FileRegistryTest, ToolNeverFollowsALinkBelowTheRoot) {
    const std::string key = "HKLM\\Software\\Brindlecote\\Tarnwick\\Other";
    struct Layout {
        const char* what;
        const char* link;    // below the root, made a link to `target`
        const char* target;  // below the outside folder
    };
    const Layout layouts[] = {
        {"the key folder", "HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Other", "Other"},
        {"a folder above the key", "HKEY_LOCAL_MACHINE/Software/Brindlecote", "Brindlecote"},
        {"the values file", "HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Other/.values",
         "Other/.values"},
    };
    const std::vector<std::vector<std::string>> operations = {
        {"query", key},
        {"query", key, "/v", "ListenPort"},
        {"add", key, "/v", "ListenPort", "/d", "1", "/f"},
        {"add", key + "\\Sub"},
        {"delete", key, "/v", "ListenPort", "/f"},
        {"delete", key, "/va", "/f"},
        {"delete", key, "/f"},
        {"delete", "HKLM\\Software", "/f"},
    };
    for (const Layout& layout : layouts) {
        for (const auto& op : operations) {
            std::string line = layout.what;
            for (const auto& a : op) line += " " + a;
            SCOPED_TRACE(line);
            TearDown();
            SetUp();
            // Outside the store: what a link would lead to.
            char pattern[] = "/tmp/tarnwick-outside.XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            const std::string outside = pattern;
            std::filesystem::create_directories(outside + "/Brindlecote/Tarnwick/Other");
            std::filesystem::create_directories(outside + "/Other");
            for (const char* values : {"/Other/.values", "/Brindlecote/Tarnwick/Other/.values"})
                std::ofstream(outside + values) << "\"ListenPort\"=\"7\"\n";
            std::ofstream(outside + "/Other/precious") << "keep\n";
            const std::string settings = root_ + "/HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Other";
            std::filesystem::create_directories(settings);
            std::ofstream(settings + "/.values") << "\"Other\"=\"x\"\n";
            const std::string link = root_ + "/" + layout.link;
            std::filesystem::remove_all(link);
            std::filesystem::create_symlink(outside + "/" + layout.target, link);
            const auto before = Snapshot(outside);

            // A new subkey beside a linked values file needs no values file.
            const bool untouched = std::string(layout.target).find(".values") != std::string::npos &&
                                   op.size() == 2 && op[0] == "add";
            std::string out, err;
            EXPECT_EQ(RunToEnd(TARNWICK_REG_EXE, op, root_, &out, &err), untouched ? 0 : 1) << out;
            if (!untouched) {
                EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
            }
            EXPECT_EQ(out.find("ListenPort"), std::string::npos) << "read through the link: " << out;
            EXPECT_EQ(Snapshot(outside), before);
            EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link itself was removed";
            std::filesystem::remove_all(outside);
        }
    }
}

// ---- the settings key: the configuration file -------------------------------

// Scripts written for the registry tool act on the configuration file:
// each add or delete changes the one line of its setting, below its
// commented-out default, and keeps every comment; query reads the file.
TEST_F(FileRegistryTest, ToolActsOnTheConfigurationFileLineByLine) {
    const std::string key = "HKLM\\Software\\Brindlecote\\Tarnwick\\Settings";
    const std::string file = root_ + "/tarnwick.conf";
    std::ofstream(file) << "# The port.\n# ListenPort = 119\n\n# Who may use it.\n# ClientAllowList =\n";
    struct Step {
        std::vector<std::string> args;
        int rc;
        std::string out;   // standard output ("-": not compared)
        std::string file;  // the file afterwards
    };
    const std::string shipped = "# The port.\n# ListenPort = 119\n\n# Who may use it.\n# ClientAllowList =\n";
    const std::string withPort =
        "# The port.\n# ListenPort = 119\nListenPort = 8119\n\n# Who may use it.\n"
        "# ClientAllowList =\n";
    const std::vector<Step> steps = {
        {{"query", key}, 0, "\nHKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\\Settings\n\n", shipped},
        {{"add", key, "/v", "ListenPort", "/d", "8119"},
         0,
         "The operation completed successfully.\n",
         withPort},
        {{"add", key, "/v", "listenport", "/d", "9119"}, 1, "", withPort},  // exists: needs /f
        {{"add", key, "/v", "UserHostSeparator", "/d", " % ", "/f"},
         0,
         "-",
         withPort + "UserHostSeparator = \" % \"\n"},
        {{"query", key},
         0,
         "\nHKEY_LOCAL_MACHINE\\Software\\Brindlecote\\Tarnwick\\Settings\n    ListenPort    REG_SZ    8119\n"
         "    UserHostSeparator    REG_SZ     % \n\n",
         withPort + "UserHostSeparator = \" % \"\n"},
        {{"delete", key, "/v", "UserHostSeparator", "/f"}, 0, "-", withPort},
        // What the file cannot hold is refused, and the file stays.
        {{"add", key, "/v", "N", "/t", "REG_DWORD", "/d", "1", "/f"}, 1, "", withPort},
        {{"add", key, "/ve", "/d", "x", "/f"}, 1, "", withPort},
        {{"add", key, "/v", "Two words", "/d", "x", "/f"}, 1, "", withPort},
        {{"delete", key, "/v", "ClientAllowList", "/f"}, 1, "", withPort},  // not set
        // Deleting the key (or one above it) removes every setting, not the comments.
        {{"delete", "HKLM\\Software\\Brindlecote", "/f"}, 0, "-", shipped},
    };
    for (const Step& step : steps) {
        std::string line;
        for (const auto& a : step.args) line += a + " ";
        SCOPED_TRACE(line);
        std::string out, err;
        EXPECT_EQ(RunToEnd(TARNWICK_REG_EXE, step.args, root_, &out, &err), step.rc) << err;
        if (step.out != "-") {
            EXPECT_EQ(out, step.out);
        }
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), step.file);
    }
}

// An earlier version's settings are carried into the configuration file
// once: what the file sets already stays, the store's own bookkeeping and
// values of other types than text are left out, and a second run finds
// nothing to carry.
TEST_F(FileRegistryTest, UpgradeCarriesEarlierSettingsIntoTheFileOnce) {
    const std::string folder = root_ + "/HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Settings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/.values") << "; Tarnwick registry key. Edit with tarnwick-reg.\n"
                                       << "\"FormVersion\"=\"0\"\n\"ListenPort\"=\"8119\"\n"
                                       << "\"UserHostSeparator\"=\" \\\"%\\\" \"\n"
                                       << "\"ClientAllowList\"=\"10.0.0.0/8\"\n\"Odd\"=dword:00000001\n";
    const std::string file = root_ + "/tarnwick.conf";
    std::ofstream(file) << "# mine\nclientallowlist = 192.168.1.0/24\n";
    std::string out, err;
    ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, {"upgrade"}, root_, &out, &err), 0) << err;
    EXPECT_EQ(out, "ListenPort: carried into " + file + "\nUserHostSeparator: carried into " + file +
                       "\nClientAllowList: kept as the configuration file sets it\n");
    const std::string expected =
        "# mine\nclientallowlist = 192.168.1.0/24\nListenPort = 8119\nUserHostSeparator = \" \\\"%\\\" \"\n";
    auto text = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text(), expected);
    EXPECT_FALSE(std::filesystem::exists(folder + "/.values"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/.values.carried"));
    ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, {"upgrade"}, root_, &out, &err), 0) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(text(), expected);
    // Without an earlier store there is nothing to do.
    std::filesystem::remove_all(root_ + "/HKEY_LOCAL_MACHINE");
    ASSERT_EQ(RunToEnd(TARNWICK_REG_EXE, {"upgrade"}, root_, &out, &err), 0) << err;
}

}  // namespace
