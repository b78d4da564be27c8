// The settings store: what a restore takes from the registry, what a save
// writes, and the failures of both, on the platform's real registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"

using namespace control_test;

namespace {

class SettingsTest : public StoreTest {
protected:
    // A controller that leaves the proxy to the (pretended) service, so
    // that creation only loads the settings.
    void Create() {
        proxy_ = std::make_unique<TestProxy>(platform_);
        proxy_->DataModuleCreate();
    }
    FakePlatform platform_ = ServiceHost();
    std::unique_ptr<TDMProxy> proxy_;
};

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

    TestProxy second(platform_);
    second.DataModuleCreate();
    EXPECT_EQ(second.Options.ListenPort, 8119);
    EXPECT_EQ(second.Options.UserHostSeparator, "%%");
}

struct PortCase {
    const char* stored;
    std::int32_t expected;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.stored << '"'; }

class ListenPortText : public SettingsTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ListenPortText, IsTakenOnlyWhenItIsAnInteger) {
    PutString("ListenPort", GetParam().stored);
    Create();
    EXPECT_EQ(proxy_->Options.ListenPort, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, ListenPortText,
                         ::testing::Values(PortCase{"8119", 8119}, PortCase{"-1", -1}, PortCase{"0", 0},
                                           PortCase{"2147483647", 2147483647}, PortCase{"", 119},
                                           PortCase{"abc", 119}, PortCase{"81x9", 119},
                                           PortCase{"2147483648", 119}, PortCase{"-", 119}));

TEST_F(SettingsTest, SeparatorIsTakenExactlyEvenWhenEmpty) {
    PutString("UserHostSeparator", "");
    Create();
    EXPECT_EQ(proxy_->Options.UserHostSeparator, "");
}

TEST_F(SettingsTest, NegativeFormVersionIgnoresTheWholeStore) {
    PutString("ListenPort", "8119");
    PutString("UserHostSeparator", "%");
    PutString("FormVersion", "-1");
    Create();
    EXPECT_EQ(proxy_->Options.ListenPort, 119);
    EXPECT_EQ(proxy_->Options.UserHostSeparator, "#");
    // It is not examined for its type either: the restore stops first.
    PutDword("ListenPort", 8119);
    EXPECT_NO_THROW(proxy_->FormStorageGlobal.Restore());
}

TEST_F(SettingsTest, UnreadableFormVersionCountsAsZero) {
    PutString("ListenPort", "8119");
    PutString("FormVersion", "new");
    Create();
    EXPECT_EQ(proxy_->Options.ListenPort, 8119);
}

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
    const std::string values = root_ + "/HKEY_LOCAL_MACHINE/" + "Software/Brindlecote/Tarnwick/Settings/.values";
    ASSERT_EQ(std::remove(values.c_str()), 0);
    ASSERT_EQ(::mkdir(values.c_str(), 0755), 0);
    EXPECT_EQ(ErrorOf([&] { proxy_->FormStorageGlobal.Save(); }), "Failed to set data for 'FormVersion'");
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
        {nullptr, -1}, {"", -1},   {"  ", -1},     {"45", 45},    {" 45 ", 45},  {"0045", 45},
        {"1", 1},      {"86400", 86400},           {"0", 0},      {"-5", 0},     {"+5", 0},
        {"86401", 0},  {"1e3", 0}, {"30s", 0},     {"0x1e", 0},   {"99999999999999", 0},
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
                EXPECT_EQ(connect ? proxy_->Options.ConnectTimeout : proxy_->Options.LoginTimeout,
                          expected);
                proxy_->FormStorageGlobal.Save();
                EXPECT_EQ(Get(name).has_value(), c.stored != nullptr) << "a save adds no timeout";
            }
            TearDown();
        }
    }
    SetUp();
    PutDword("LoginTimeout", 60);
    EXPECT_EQ(ErrorOf([&] { Create(); }), "Invalid data type for 'LoginTimeout'");
}

// The switch of the standard replies: 0 or 1, off when missing or empty.
TEST_F(SettingsTest, StandardRepliesIsZeroOrOne) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "0"}, {"", "0"}, {"0", "0"}, {"1", "1"}, {" 1 ", "1"},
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
            EXPECT_EQ(error, "Invalid StandardReplies \"" + std::string(stored) +
                                 "\": the value must be 0 or 1");
        }
        TearDown();
    }
}

}  // namespace
