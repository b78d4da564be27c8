// The TLS settings as the controller reads them: the forms accepted, the
// refusals that name the setting, and what reaches the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"

namespace control_test {
namespace {

class TlsSettingsTest : public StoreTest {
protected:
    FakePlatform platform_;
};

TEST_F(TlsSettingsTest, TextsAreCheckedAndRefusedByName) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: accepted
    };
    const std::string ports =
        "\": the value must be port numbers from 1 to 65535 separated by commas, or 0 for none";
    const Case cases[] = {
        {"TlsPorts", "", nullptr},
        {"TlsPorts", " 563, 10563 ", nullptr},
        {"TlsPorts", "563 10563", nullptr},
        {"TlsPorts", "0", nullptr},
        {"TlsPorts", "nntps", "Invalid TlsPorts \"nntps"},
        {"TlsPorts", "563, 70000", "Invalid TlsPorts \"563, 70000"},
        {"TlsPorts", "0, 563", "Invalid TlsPorts \"0, 563"},
        {"TlsPorts", "-563", "Invalid TlsPorts \"-563"},
        {"UpstreamStartTls", "", nullptr},
        {"UpstreamStartTls", " Prefer ", nullptr},
        {"UpstreamStartTls", "REQUIRE", nullptr},
        {"UpstreamStartTls", "yes",
         "Invalid UpstreamStartTls \"yes\": the value must be off, prefer or require"},
        {"TlsVerify", "0", nullptr},
        {"TlsVerify", "2", "Invalid TlsVerify \"2\": the value must be 0 or 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        SetUp();
        PutString(c.name, c.text);
        const std::string error = LoadError();
        if (!c.error) {
            EXPECT_EQ(error, "(no error)");
        } else {
            std::string expected = c.error;
            if (std::string(c.name) == "TlsPorts") expected += ports;
            EXPECT_EQ(error, expected);
        }
        TearDown();
    }
}

TEST_F(TlsSettingsTest, TheServerGetsTheSettingsAndAnUnusableCaFileStopsTheStart) {
    PutString("ListenPort", std::to_string(testing_support::UnusedPort()));
    {
        TestProxy proxy(platform_);
        proxy.DataModuleCreate();
        ASSERT_TRUE(proxy.Server);
        EXPECT_EQ(proxy.Server->TlsPorts, std::vector<int>{563});
        EXPECT_EQ(proxy.Server->UpstreamStartTls, TIdMappedNNTP::TStartTls::kOff);
        EXPECT_TRUE(proxy.Server->Tls.verify);
        EXPECT_EQ(proxy.Server->Tls.caFile, "");
    }
    PutString("TlsPorts", "10563, 563");
    PutString("UpstreamStartTls", "require");
    PutString("TlsVerify", "0");
    {
        TestProxy proxy(platform_);
        proxy.DataModuleCreate();
        EXPECT_EQ(proxy.Server->TlsPorts, (std::vector<int>{10563, 563}));
        EXPECT_EQ(proxy.Server->UpstreamStartTls, TIdMappedNNTP::TStartTls::kRequire);
        EXPECT_FALSE(proxy.Server->Tls.verify);
    }
    PutString("TlsCaFile", root_ + "/no-such-ca.pem");
    {
        TestProxy proxy(platform_);
        const std::string error = ErrorOf([&] { proxy.DataModuleCreate(); });
        // After the file and line that set it, where there is a file.
        EXPECT_NE(error.find("Invalid TlsCaFile \"" + root_ + "/no-such-ca.pem\": "), std::string::npos)
            << error;
        EXPECT_FALSE(proxy.ServerActive());
    }
}

}  // namespace
}  // namespace control_test
