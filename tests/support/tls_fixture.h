// The TLS test fixture as the tests see it: the folder named by the
// environment variable TARNWICK_TLS_FIXTURE, made by tests/support/tls
// (certificates, the fake news server's ports per scenario, the articles it
// serves in their wire form). CTest starts that server natively and sets
// the variable, for the Windows tests under Wine too; a test program run by
// hand without it skips its TLS tests.
#pragma once

#include <map>
#include <string>

namespace testing_support {

class TlsFixture {
public:
    // The fixture, or null when the variable is unset or its folder holds
    // no server list; `why` then says what is missing.
    static const TlsFixture* Get(std::string& why);

    // The port of a scenario of the fake server (see fake_nntps.py); 0
    // when it has none.
    int Port(const std::string& scenario) const;
    // A file of the folder, such as "ca.pem".
    std::string Path(const std::string& name) const;
    // The exact bytes the fake server sends for ARTICLE n.
    std::string Article(int number) const;

private:
    std::string dir_;
    std::map<std::string, int> ports_;
};

}  // namespace testing_support

// Skips the test with the reason when there is no fixture; else `var`
// points at it. `var` is the name of a variable declared here, which
// cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TARNWICK_REQUIRE_TLS_FIXTURE(var)                                                \
    std::string var##Why;                                                                \
    const testing_support::TlsFixture* var = testing_support::TlsFixture::Get(var##Why); \
    if (!var) GTEST_SKIP() << var##Why
// NOLINTEND(bugprone-macro-parentheses)
