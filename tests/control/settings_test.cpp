// The settings store: what a restore takes from the registry, what a save
// writes, and the failures of both, on the platform's real registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#include <sddl.h>
#endif

#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"

using namespace control_test;

namespace {

// The body of a test runs after StoreTest::SetUp has prepared an empty store, so values put there
// before Create() are what the first restore finds. Create() is a separate call for that reason
// and not part of the setup.
class SettingsTest : public StoreTest {
protected:
    // A controller that leaves the proxy to the (pretended) service, so
    // that creation only loads the settings.
    void Create() {
        proxy_ = std::make_unique<TestProxy>(platform_);
        proxy_->DataModuleCreate();
    }
    // The controller is built on a reference to this object, so it is declared before proxy_ and
    // destroyed after it.
    FakePlatform platform_ = ServiceHost();
    std::unique_ptr<TDMProxy> proxy_;
};

// A restore from an absent key must not create it, hence the KeyExists() check between creation
// and save. The save then writes numbers as strings too: port 119 becomes the text "119".
TEST_F(SettingsTest, FirstRunKeepsDefaultsAndFirstSaveWritesThemAsText) {
    Create();
    EXPECT_FALSE(KeyExists());
    EXPECT_EQ(proxy_->Options.ListenPort, 119);
    EXPECT_EQ(proxy_->Options.UserHostSeparator, "#");

    proxy_->FormStorageGlobal.Save();
    for (auto [name, text] : {std::pair<const char*, const char*>{"ListenPort", "119"},
                              {"UserHostSeparator", "#"},
                              {"FormVersion", "0"}}) {
        auto v = Get(name);
        // Stops the test before v is dereferenced when the value is absent.
        ASSERT_TRUE(v) << name;
        EXPECT_EQ(v->type, reg::kSz) << name;
        EXPECT_EQ(v->data, text) << name;
    }
}

TEST_F(SettingsTest, SavedValuesSurviveTheNextRestore) {
    Create();
    proxy_->Options.ListenPort = 8119;
    proxy_->Options.UserHostSeparator = "%%";
    proxy_->FormStorageGlobal.Save();
    EXPECT_EQ(Get("ListenPort")->data, "8119");

    // A second controller on the same key shares no options with the first, so 8119 and "%%" can
    // reach it only through the store.
    TestProxy second(platform_);
    second.DataModuleCreate();
    EXPECT_EQ(second.Options.ListenPort, 8119);
    EXPECT_EQ(second.Options.UserHostSeparator, "%%");
}

struct StrictCase {
    const char* stored;
    std::string expected;  // the value read, or the refusal
};

// The store's two named values take only their strict forms; every other
// text is refused naming the setting, as the newer settings are.
TEST_F(SettingsTest, ListenPortAndSeparatorTakeOnlyTheirStrictForms) {
    const std::string port = "the value must be a port number from 1 to 65535 in decimal digits";
    const std::vector<StrictCase> ports = {
        {"8119", "8119"},
        {"08119", "8119"},
        // Out of range: refused only by the start, so the dialog can show it.
        {"0", "0"},
        {"2147483647", "2147483647"},
        {"", "119"},
        {"8abc", "Invalid ListenPort \"8abc\": " + port},
        {"8119 ", "Invalid ListenPort \"8119 \": " + port},
        {" 8119", "Invalid ListenPort \" 8119\": " + port},
        {"0x1fb7", "Invalid ListenPort \"0x1fb7\": " + port},
        {"+8119", "Invalid ListenPort \"+8119\": " + port},
        {"-1", "Invalid ListenPort \"-1\": " + port},
        {"2147483648", "Invalid ListenPort \"2147483648\": " + port},
    };
    for (const StrictCase& c : ports) {
        SCOPED_TRACE(std::string("ListenPort \"") + c.stored + "\"");
        PutString("ListenPort", c.stored);
        proxy_ = std::make_unique<TestProxy>(platform_);
        const std::string error = ErrorOf([&] { proxy_->DataModuleCreate(); });
        EXPECT_EQ(error == "(no error)" ? std::to_string(proxy_->Options.ListenPort) : error, c.expected);
    }
    PutString("ListenPort", "8119");
    const std::string separator = "the value must be characters without blanks or controls";
    const std::vector<StrictCase> separators = {
        {"#", "#"},
        {"%%", "%%"},
        {"", ""},  // taken exactly, even when empty
        {"# ", "Invalid UserHostSeparator \"# \": " + separator},
        {" ", "Invalid UserHostSeparator \" \": " + separator},
        {"\t#", "Invalid UserHostSeparator \"?#\": " + separator},
        {"\xc2\xa7", "\xc2\xa7"},
        {"#\x7f", "Invalid UserHostSeparator \"#?\": " + separator},
    };
    for (const StrictCase& c : separators) {
        SCOPED_TRACE(std::string("UserHostSeparator \"") + c.stored + "\"");
        PutString("UserHostSeparator", c.stored);
        proxy_ = std::make_unique<TestProxy>(platform_);
        const std::string error = ErrorOf([&] { proxy_->DataModuleCreate(); });
        EXPECT_EQ(error == "(no error)" ? proxy_->Options.UserHostSeparator : error, c.expected);
    }
}

TEST_F(SettingsTest, NegativeFormVersionIgnoresTheWholeStore) {
    PutString("ListenPort", "8119");
    PutString("UserHostSeparator", "%");
    PutString("FormVersion", "-1");
    Create();
    EXPECT_EQ(proxy_->Options.ListenPort, 119);
    EXPECT_EQ(proxy_->Options.UserHostSeparator, "#");
#ifdef _WIN32
    // It is not examined for its type either: the restore stops first.
    PutDword("ListenPort", 8119);
    EXPECT_NO_THROW(proxy_->FormStorageGlobal.Restore());
#endif
}

TEST_F(SettingsTest, UnreadableFormVersionCountsAsZero) {
    PutString("ListenPort", "8119");
    PutString("FormVersion", "new");
    Create();
    EXPECT_EQ(proxy_->Options.ListenPort, 8119);
}

#ifdef _WIN32
// Only the registry has values of other types than text (the POSIX
// configuration file holds text alone).
TEST_F(SettingsTest, ValueOfAnotherTypeFailsTheRestoreNamingIt) {
    for (const char* name : {"ListenPort", "UserHostSeparator", "FormVersion"}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        PutString("UserHostSeparator", "%");
        PutDword(name, 8119);
        proxy_ = std::make_unique<TestProxy>(platform_);
        EXPECT_EQ(ErrorOf([&] { proxy_->DataModuleCreate(); }),
                  std::string("Invalid data type for '") + name + "'");
    }
}

TEST_F(SettingsTest, FailedRestoreDuringCreationSkipsTheStart) {
    FakePlatform local;  // not NT: the proxy would run here
    PutDword("ListenPort", 8119);
    TestProxy proxy(local);
    EXPECT_EQ(ErrorOf([&] { proxy.DataModuleCreate(); }), "Invalid data type for 'ListenPort'");
    EXPECT_FALSE(proxy.Server);
    // So nothing is saved at the end, and the stored number stays.
    proxy.DataModuleDestroy();
    EXPECT_EQ(Get("ListenPort")->type, reg::kDword);
    EXPECT_FALSE(Get("FormVersion"));
}
#endif

#ifndef _WIN32
// The store's root is a file: no key can be created below it.
TEST_F(SettingsTest, SaveThatCannotCreateTheKeyFailsNamingTheSubkey) {
    Create();
    const std::string blocked = root_ + "/blocked";
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    ::setenv("TARNWICK_REGISTRY_ROOT", blocked.c_str(), 1);
    EXPECT_EQ(ErrorOf([&] { proxy_->FormStorageGlobal.Save(); }), "Failed to create key Settings");
}

// The key exists but its values cannot be rewritten.
TEST_F(SettingsTest, SaveThatCannotWriteFailsNamingTheFirstValue) {
    PutString("Other", "x");
    Create();
    const std::string values = root_ + "/tarnwick.conf";
    ASSERT_EQ(std::remove(values.c_str()), 0);
    ASSERT_EQ(::mkdir(values.c_str(), 0755), 0);
    EXPECT_EQ(ErrorOf([&] { proxy_->FormStorageGlobal.Save(); }), "Failed to set data for 'FormVersion'");
}
#endif

#ifndef _WIN32
// A store that cannot be read stops the restore, and with it the start,
// with a message naming the place and what is wrong there; it never counts
// as a store without values, which would start the proxy on the defaults
// of everything (ClientAllowList and the listening address among them).
TEST_F(SettingsTest, StoreThatCannotBeReadStopsTheStartNamingItsPlace) {
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> spoil;
        std::string error;  // after "The settings store cannot be read: <file>: "
    };
    const auto append = [](const std::string& file, const char* text) {
        std::FILE* f = std::fopen(file.c_str(), "a");
        std::fputs(text, f);
        std::fclose(f);
    };
    const std::vector<Case> cases = {
        {"a line that is no setting",
         [&](const std::string& file) { append(file, "# the port\nListenPort 8119\n"); },
         "line 3 is not Name = value: ListenPort 8119"},
        {"a setting given twice", [&](const std::string& file) { append(file, "clientallowlist = *\n"); },
         "line 2 sets clientallowlist again (first on line 1): clientallowlist = *"},
        {"a file that is a folder",
         [](const std::string& file) {
             std::remove(file.c_str());
             ::mkdir(file.c_str(), 0755);
         },
         "An I/O operation initiated by the registry failed."},
        {"a file that is a link",
         [](const std::string& file) {
             std::rename(file.c_str(), (file + "-elsewhere").c_str());
             ASSERT_EQ(::symlink("tarnwick.conf-elsewhere", file.c_str()), 0);
         },
         "A key folder or values file is a symbolic link, which the settings store never follows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        PutString("ClientAllowList", "192.0.2.0/24");
        const std::string file = root_ + "/tarnwick.conf";
        c.spoil(file);
        FakePlatform local;  // not NT: the proxy would run here
        TestProxy proxy(local);
        EXPECT_EQ(ErrorOf([&] { proxy.DataModuleCreate(); }),
                  "The settings store cannot be read: " + file + ": " + c.error);
        EXPECT_FALSE(proxy.Server) << "started on the defaults";
        EXPECT_EQ(ErrorOf([&] { proxy.ApplySettings(); }),
                  "The settings store cannot be read: " + file + ": " + c.error);
        EXPECT_FALSE(proxy.ServerActive());
        TearDown();
    }
}
#endif

#ifdef _WIN32
// Sets the access rules of the settings key (in the 32-bit view, where the
// program keeps it) from their text form.
bool SetSettingsKeyAccess(const wchar_t* rules) {
    HKEY key = nullptr;
    const std::string narrow = TestSettingsPath();
    const std::wstring path(narrow.begin(), narrow.end());
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool done =
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules, SDDL_REVISION_1, &sd, nullptr) &&
        ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
    ::LocalFree(sd);
    ::RegCloseKey(key);
    return done;
}

// A settings key that may not be read stops the start, naming the key and
// the system's words; it is not taken for a missing key.
TEST_F(SettingsTest, SettingsKeyThatMayNotBeReadStopsTheStart) {
    PutString("ClientAllowList", "192.0.2.0/24");
    // Everyone may do everything but read the key's values.
    ASSERT_TRUE(SetSettingsKeyAccess(L"D:(D;;0x1;;;WD)(A;;KA;;;WD)"));
    FakePlatform local;  // not NT: the proxy would run here
    TestProxy proxy(local);
    const std::string error = ErrorOf([&] { proxy.DataModuleCreate(); });
    EXPECT_TRUE(SetSettingsKeyAccess(L"D:(A;;KA;;;WD)"));
    EXPECT_EQ(error, "The settings store cannot be read: HKEY_LOCAL_MACHINE\\" + TestSettingsPath() +
                         ": Access is denied.");
    EXPECT_FALSE(proxy.Server) << "started on the defaults";
}
#endif

TEST_F(SettingsTest, SaveAndApplyStopsAtAFailedSaveBeforeTouchingTheService) {
#ifdef _WIN32
    GTEST_SKIP() << "a registry key that cannot be written needs a denying ACL";
#else
    Create();
    const std::string blocked = root_ + "/blocked";
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    ::setenv("TARNWICK_REGISTRY_ROOT", blocked.c_str(), 1);
    EXPECT_THROW(proxy_->SaveAndApply(), EStorageError);
    // An empty list shows that neither creation nor the failed save asked anything of the service.
    EXPECT_TRUE(platform_.requests.empty());
#endif
}

}  // namespace

namespace {

// The timeouts: registry texts in seconds, read at every restore and never
// written back by a save.
TEST_F(SettingsTest, TimeoutsAreSecondsWithDefaultsAndClearRefusals) {
    struct Case {
        const char* stored;  // nullptr: the value is missing
        int seconds;         // 0: refused
    };
    const Case cases[] = {
        {nullptr, -1}, {"", -1},     {"  ", -1},  {"45", 45},
        {" 45 ", 45},  {"0045", 45}, {"1", 1},    {"86400", 86400},
        {"0", 0},      {"-5", 0},    {"+5", 0},   {"86401", 0},
        {"1e3", 0},    {"30s", 0},   {"0x1e", 0}, {"99999999999999", 0},
    };
    for (const char* name : {"ConnectTimeout", "LoginTimeout"}) {
        const bool connect = std::string(name) == "ConnectTimeout";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " = " + (c.stored ? c.stored : "(missing)"));
            SetUp();
            if (c.stored) PutString(name, c.stored);
            const std::string error = ErrorOf([&] { Create(); });
            if (c.seconds == 0) {
                EXPECT_EQ(error, "Invalid " + std::string(name) + " \"" + c.stored +
                                     "\": the value must be a whole number of seconds from 1 to 86400");
            } else {
                EXPECT_EQ(error, "(no error)");
                const int expected = c.seconds > 0 ? c.seconds : (connect ? 30 : 180);
                EXPECT_EQ(connect ? proxy_->Options.ConnectTimeout : proxy_->Options.LoginTimeout, expected);
                proxy_->FormStorageGlobal.Save();
                EXPECT_EQ(Get(name).has_value(), c.stored != nullptr) << "a save adds no timeout";
            }
            TearDown();
        }
    }
#ifdef _WIN32
    SetUp();
    PutDword("LoginTimeout", 60);
    EXPECT_EQ(ErrorOf([&] { Create(); }), "Invalid data type for 'LoginTimeout'");
#endif
}

// The switch of the standard replies: 0 or 1, off when missing or empty.
TEST_F(SettingsTest, StandardRepliesIsZeroOrOne) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "0"}, {"", "0"},        {"0", "0"},        {"1", "1"},      {" 1 ", "1"},
        {"2", nullptr}, {"yes", nullptr}, {"true", nullptr}, {"01", nullptr},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored ? stored : "(missing)");
        SetUp();
        if (stored) PutString("StandardReplies", stored);
        const std::string error = ErrorOf([&] { Create(); });
        if (expected) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(proxy_->Options.StandardReplies, std::string(expected) == "1");
        } else {
            EXPECT_EQ(error,
                      "Invalid StandardReplies \"" + std::string(stored) + "\": the value must be 0 or 1");
        }
        TearDown();
    }
}

}  // namespace
