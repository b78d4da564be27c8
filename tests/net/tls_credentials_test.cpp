// Loading the proxy's own certificate and key for TLS from newsreaders:
// what the start refuses, each with a message naming the file and saying
// what is wrong. The key file's permissions are a POSIX rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net/tls.h"
#include "support/tls_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// A folder of the test's own with a copy of the fixture's key, removed at the end.
class KeyCopy {
public:
    explicit KeyCopy(const testing_support::TlsFixture& f) {
        dir_ = fs::temp_directory_path() / ("tarnwick-key-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::copy_file(f.Path("good.key"), Key(), fs::copy_options::overwrite_existing);
    }
    ~KeyCopy() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Key() const { return (dir_ / "proxy.key").string(); }

private:
    fs::path dir_;
};

TEST(TlsCredentials, KeyFileReadableByOthersIsRefused) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    KeyCopy copy(*f);
    struct Case {
        mode_t mode;
        bool loads;
    };
    const Case cases[] = {{0600, true},  {0400, true},  {0640, false},
                          {0604, false}, {0660, false}, {0644, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        ASSERT_EQ(::chmod(copy.Key().c_str(), c.mode), 0);
        tls::ServerSettings settings;
        settings.certificateFile = f->Path("good.pem");
        settings.keyFile = copy.Key();
        std::string detail;
        const auto credentials = tls::LoadServerCredentials(settings, detail);
        EXPECT_EQ(credentials != nullptr, c.loads) << detail;
        if (!c.loads) {
            EXPECT_NE(detail.find(copy.Key() + " may be read by others than "), std::string::npos) << detail;
            EXPECT_NE(detail.find("chmod 600"), std::string::npos) << detail;
        }
    }
}

// Files that are missing, hold no certificate, or a key of another
// certificate: each refusal names the file.
TEST(TlsCredentials, UnusableFilesAreNamed) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    KeyCopy copy(*f);
    ASSERT_EQ(::chmod(copy.Key().c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        std::string named;  // the text the detail must hold
    };
    const Case cases[] = {
        {"no certificate file", f->Path("missing.pem"), copy.Key(), f->Path("missing.pem")},
        {"a key where the certificate belongs", copy.Key(), copy.Key(), copy.Key()},
        {"no key file", f->Path("good.pem"), f->Path("missing.key"), f->Path("missing.key")},
        {"nothing set", "", "", "TlsCertificateFile and TlsKeyFile"},
        {"the CA's certificate for the key", f->Path("ca.pem"), copy.Key(),
         "is not the key of the certificate in"},
        // Refused at once, never a prompt for the passphrase on a terminal.
        {"a key under a passphrase", f->Path("good.pem"), f->Path("encrypted.key"),
         f->Path("encrypted.key") + " is encrypted with a passphrase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tls::ServerSettings settings;
        settings.certificateFile = c.certificate;
        settings.keyFile = c.key;
        std::string detail;
        EXPECT_EQ(tls::LoadServerCredentials(settings, detail), nullptr);
        EXPECT_NE(detail.find(c.named), std::string::npos) << detail;
    }
}
#endif

}  // namespace
