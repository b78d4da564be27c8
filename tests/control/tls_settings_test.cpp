// The TLS settings as the controller reads them: the forms accepted, the
// refusals that name the setting, and what reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control/ClientTls.h"
#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"

namespace control_test {
namespace {

class TlsSettingsTest : public StoreTest {
protected:
    // With this platform DataModuleCreate starts the server inside the test process, so tests can
    // inspect proxy.Server. LoadError makes a service host's platform of its own and does not use
    // this one.
    FakePlatform platform_;
};

// Each row stores one text, loads it with a new controller and compares the whole message, so a
// change of wording in the program has to be made here too.
TEST_F(TlsSettingsTest, TextsAreCheckedAndRefusedByName) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // Starts with the closing quote because the TlsPorts rows stop just before it: the row for
    // nntps ends in "nntps and this adds the quote and the rule.
    const std::string ports =
        "\": the value must be port numbers from 1 to 65535 separated by commas, or 0 for none";
    // The accepted rows show that blanks around a value and letter case do not matter, and that
    // ports may be separated by blanks as well as commas. 0 means none and so must stand alone:
    // "0, 563" is refused, as is 70000, which is above 65535.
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
        {"ClientStartTls", " Offer ", nullptr},
        {"ClientStartTls", "require", nullptr},
        {"ClientStartTls", "prefer",
         "Invalid ClientStartTls \"prefer\": the value must be off, offer or require"},
        {"TlsListenPort", "563", nullptr},
        {"TlsListenPort", "0", nullptr},
        {"TlsListenPort", "65536",
         "Invalid TlsListenPort \"65536\": the value must be 0 (none) or a port from 1 to 65535"},
        {"TlsListenPort", "nntps",
         "Invalid TlsListenPort \"nntps\": the value must be 0 (none) or a port from 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        // The framework has already called SetUp once for the whole test; calling it again for
        // each row gives an empty store, so a refused value from one row cannot fail the next.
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
        // The framework calls TearDown once more after the loop, when the store is already gone;
        // remove_all does not count a missing folder as an error.
        TearDown();
    }
}

TEST_F(TlsSettingsTest, TheServerGetsTheSettingsAndAnUnusableCaFileStopsTheStart) {
    // The default port, 119, may be taken or need special rights, and these controllers really
    // listen. The blocks below share this store, so values add up from one to the next, and each
    // controller is destroyed before the next needs the same port.
    PutString("ListenPort", std::to_string(testing_support::UnusedPort()));
    {
        TestProxy proxy(platform_);
        proxy.DataModuleCreate();
        ASSERT_TRUE(proxy.Server);
        // Only ListenPort is stored so far, so these four are the defaults.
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
        // The ports keep the order in which they were written; they are not sorted.
        EXPECT_EQ(proxy.Server->TlsPorts, (std::vector<int>{10563, 563}));
        EXPECT_EQ(proxy.Server->UpstreamStartTls, TIdMappedNNTP::TStartTls::kRequire);
        EXPECT_FALSE(proxy.Server->Tls.verify);
    }
    // On Windows root_ stays empty and the path is just /no-such-ca.pem.
    PutString("TlsCaFile", root_ + "/no-such-ca.pem");
    {
        TestProxy proxy(platform_);
        const std::string error = ErrorOf([&] { proxy.DataModuleCreate(); });
        // After the file and line that set it, where there is a file.
        EXPECT_NE(error.find("Invalid TlsCaFile \"" + root_ + "/no-such-ca.pem\": "), std::string::npos)
            << error;
        // The exception alone would not show that no server was left running.
        EXPECT_FALSE(proxy.ServerActive());
    }
}

// TLS from newsreaders: no certificate loaded while neither setting asks
// for it; a TLS listener that shares the plain port, or a certificate that
// cannot be loaded, stops the start with a message that names it.
TEST_F(TlsSettingsTest, ClientTlsNeedsItsOwnPortAndUsableCredentials) {
    // One number serves both settings, to provoke the clash in the second block.
    const int port = testing_support::UnusedPort();
    PutString("ListenPort", std::to_string(port));
    {
        TestProxy proxy(platform_);
        proxy.DataModuleCreate();
        ASSERT_TRUE(proxy.ServerActive());
        // Null means that no certificate was loaded.
        EXPECT_EQ(proxy.Server->ServerCredentials(), nullptr);
        EXPECT_EQ(proxy.Server->ClientStartTls, TClientStartTls::kOff);
    }
    PutString("TlsListenPort", std::to_string(port));
    {
        TestProxy proxy(platform_);
        // After the place of the setting where the platform has one (FILE:LINE: ).
        const std::string error = ErrorOf([&] { proxy.DataModuleCreate(); });
        const std::string expected = "Invalid TlsListenPort " + std::to_string(port) +
                                     ": it is the ListenPort; TLS from newsreaders needs a port of its own";
        // Compares only the end of the message, as long as the expected text, so a leading place
        // is ignored. The min covers a shorter message: "(no error)" has 10 characters, so the
        // offset is 10 - 10 = 0 and all of it is compared, where a plain subtraction would wrap
        // round and make substr throw.
        EXPECT_EQ(error.substr(error.size() - std::min(error.size(), expected.size())), expected) << error;
        EXPECT_FALSE(proxy.ServerActive());
    }
    // Takes the clash away, which would otherwise stop the start again. The offer of STARTTLS is
    // then the only setting that asks for a certificate.
    PutString("TlsListenPort", "0");
    PutString("ClientStartTls", "offer");
    PutString("TlsCertificateFile", root_ + "/no-such.pem");
    PutString("TlsKeyFile", root_ + "/no-such.key");
    {
        TestProxy proxy(platform_);
        const std::string error = ErrorOf([&] { proxy.DataModuleCreate(); });
        // rfind with position 0 can match only at the very start, so 0 means that the message
        // begins with this text; the reason after it is not compared.
        EXPECT_EQ(error.rfind("TLS from newsreaders cannot start: ", 0), 0u) << error;
        EXPECT_FALSE(proxy.ServerActive());
    }
}

// TlsCertificate is a thumbprint when it reads as 40 hex digits (blanks,
// colons and the left-to-right mark ignored), else the path of a PFX file.
TEST(ClientTlsSettings, ThumbprintOrPfxFile) {
    // Mixed case on purpose: the thumbprint must come out with its letters as they were typed.
    const std::string sha1 = "0123456789abcdef0123456789ABCDEF01234567";
    struct Case {
        std::string text;
        std::string thumbprint;
        std::string pfx;
    };
    // The mark is a string of its own because a hex escape takes in all hex digits that follow, so
    // "01" directly behind \x8E would become part of it. The row with sha1.substr(1) has 39
    // digits, one too few for a thumbprint, and so counts as a path.
    const Case cases[] = {
        {sha1, sha1, ""},
        {"01 23 45 67 89 ab cd ef 01 23 45 67 89 AB CD EF 01 23 45 67", sha1, ""},
        {"01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67", sha1, ""},
        // As copied from the certificate manager: an invisible mark first.
        {std::string("\xE2\x80\x8E") + "01 23 45 67 89 ab cd ef 01 23 45 67 89 AB CD EF 01 23 45 67", sha1,
         ""},
        {"C:\\ProgramData\\Tarnwick\\proxy.pfx", "", "C:\\ProgramData\\Tarnwick\\proxy.pfx"},
        {sha1.substr(1), "", sha1.substr(1)},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        TTarnwickOptions options;
        options.TlsCertificate = c.text;
        const tls::ServerSettings settings = ClientTlsSettings(options);
        // Both fields are checked in each row: a text fills one and leaves the other empty, and an
        // empty text fills neither.
        EXPECT_EQ(settings.thumbprint, c.thumbprint) << c.text;
        EXPECT_EQ(settings.pfxFile, c.pfx) << c.text;
    }
}

}  // namespace
}  // namespace control_test
