// Reading the TLS test fixture's folder.
#include "support/tls_fixture.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace testing_support {

// Finds the fixture's folder once per process and answers from it. Get reads the environment
// variable and the `servers` list on its first call; later calls return the same pointer or repeat
// the same reason. Port looks up what that list gave, while Path and Article build file names
// under the folder at each call.
const TlsFixture* TlsFixture::Get(std::string& why) {
    static std::unique_ptr<TlsFixture> fixture;
    static std::string reason;
    static bool read = false;
    if (!read) {
        read = true;
        const char* dir = std::getenv("TARNWICK_TLS_FIXTURE");
        if (!dir || !*dir) {
            reason =
                "TARNWICK_TLS_FIXTURE is not set (ctest sets it after starting "
                "tests/support/tls/fixture.sh); TLS test skipped";
        } else {
            auto f = std::make_unique<TlsFixture>();
            f->dir_ = dir;
            // Entries are name, host and port split by white space. The host is read only to step
            // over it, and a repeated name keeps its last port.
            std::ifstream list(f->Path("servers"));
            std::string name, host;
            int port = 0;
            while (list >> name >> host >> port) f->ports_[name] = port;
            if (f->ports_.empty())
                reason = "TARNWICK_TLS_FIXTURE=" + f->dir_ + " holds no server list; TLS test skipped";
            else
                fixture = std::move(f);
        }
    }
    why = reason;
    return fixture.get();
}

int TlsFixture::Port(const std::string& scenario) const {
    const auto it = ports_.find(scenario);
    return it == ports_.end() ? 0 : it->second;
}

std::string TlsFixture::Path(const std::string& name) const { return dir_ + "/" + name; }

std::string TlsFixture::Article(int number) const {
    // Binary mode keeps each CR LF as stored on Windows too. A file that does not open gives an
    // empty string.
    std::ifstream file(Path("articles/" + std::to_string(number)), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

}  // namespace testing_support
