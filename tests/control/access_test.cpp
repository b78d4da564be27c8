// The gateway's access settings: the target rules on their own, the
// settings' texts and refusals, and the running proxy with real sockets:
// by default no login reaches the gateway itself, however the address is
// spelt; the listen address, the client list and the per-client limit.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "control/DMProxy.h"
#include "control/SettingTexts.h"
#include "control/TargetRules.h"
#include "fake_platform.h"
#include "net/HostLookup.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/private_network.h"
#include "support/resolver.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;

namespace {

// A text that does not parse is reported as a test failure, but the caller still gets the
// default-constructed address and runs on, so a typing slip in a table shows up here first.
sock::Address Addr(const std::string& text) {
    sock::Address a;
    EXPECT_TRUE(ParseHostAddress(text, a)) << text;
    return a;
}

TEST(TargetRules, EntriesAndWhatTheyAllow) {
    // The gateway's interfaces are given as fixed documentation addresses, so these cases run
    // without sockets and don't depend on the machine's own network.
    const std::vector<sock::Address> interfaces = {Addr("192.0.2.10"), Addr("2001:db8::10")};
    struct Case {
        const char* list;
        const char* host;     // as the login names it
        const char* address;  // what it resolved to
        int port;
        bool allowed;
    };
    // An empty list means the default rule, and any other list is parsed into rules of its own.
    // The host and the address are given separately because a name entry is compared with the host
    // as the login wrote it, and a block entry with the address it resolved to.
    const Case cases[] = {
        // The default: anything but the gateway itself.
        {"", "news.example.com", "198.51.100.5", 119, true},
        {"", "news.example.com", "2001:db8:1::5", 563, true},
        {"", "news.example.com", "127.0.0.1", 119, false},
        {"", "x", "127.200.0.1", 22, false},
        {"", "x", "0.0.0.0", 119, false},
        {"", "x", "::1", 119, false},
        {"", "x", "::", 119, false},
        {"", "x", "::ffff:127.0.0.1", 119, false},
        {"", "x", "192.0.2.10", 119, false},    // an interface of the gateway
        {"", "x", "2001:db8::10", 119, false},  // the same in IPv6
        {"", "x", "192.0.2.11", 119, true},
        // Ports, names and blocks.
        {"news.example.com:119", "news.example.com", "198.51.100.5", 119, true},
        {"news.example.com:119", "NEWS.Example.COM.", "198.51.100.5", 119, true},
        {"news.example.com:119", "news.example.com", "198.51.100.5", 563, false},
        {"news.example.com:119", "198.51.100.5", "198.51.100.5", 119, false},  // names match names
        {"news.example.com", "news.example.com", "198.51.100.5", 8119, true},
        {"news.example.com:*", "news.example.com", "198.51.100.5", 8119, true},
        {"198.51.100.0/24:119", "anything", "198.51.100.77", 119, true},
        {"198.51.100.0/24:119", "anything", "198.51.101.77", 119, false},
        {"[2001:db8:1::]/48:563", "a", "2001:db8:1:2::3", 563, true},
        {"[2001:db8:1::/48]:563", "a", "2001:db8:1:2::3", 563, true},
        {"[2001:db8:1::5]", "a", "2001:db8:1::5", 1, true},
        {"[2001:db8:1::5]", "a", "2001:db8:1::6", 1, false},
        {"*:119, *:563", "a", "203.0.113.1", 563, true},
        {"*:119, *:563", "a", "203.0.113.1", 22, false},
        {"*", "a", "203.0.113.1", 22, true},
        // The gateway only when named explicitly: "*" never reaches it.
        {"*", "a", "127.0.0.1", 119, false},
        {"*", "a", "192.0.2.10", 119, false},
        {"127.0.0.1:119", "a", "127.0.0.1", 119, true},
        {"127.0.0.1:119", "a", "127.0.0.1", 22, false},
        {"127.0.0.0/8", "a", "127.0.0.2", 22, true},
        {"[::1]:119", "a", "::1", 119, true},
        {"localhost:119", "LocalHost", "127.0.0.1", 119, true},
        {"192.0.2.10", "a", "192.0.2.10", 119, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.list + "\": " + c.host + " " + c.address + ":" +
                     std::to_string(c.port));
        std::vector<TTargetRule> rules;
        std::string bad;
        ASSERT_TRUE(ParseTargetRules(c.list, rules, bad)) << bad;
        const std::string text = c.address;
        sock::Address address;
        // A mapped address is put together from bytes instead of being passed to the parser in its
        // "::ffff:" spelling. The prefix is seven characters long, so substr(7) leaves the dotted
        // IPv4 part.
        if (text.rfind("::ffff:", 0) == 0) {
            std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            const std::uint32_t v4 = Addr(text.substr(7)).IPv4Value();
            for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(v4 >> (24 - 8 * i));
            address = sock::Address::IPv6(bytes);
        } else {
            address = Addr(text);
        }
        // CheckTarget answers with the reason of a refusal, and an empty text means allowed. The
        // last argument says whether the interface addresses could be listed; it is true
        // throughout this table.
        const std::string reason = CheckTarget(rules, c.host, address, c.port, interfaces, true);
        EXPECT_EQ(reason.empty(), c.allowed) << reason;
    }

    // Interfaces that could not be listed: only what is allowed explicitly.
    std::vector<TTargetRule> rules;
    std::string bad;
    ASSERT_TRUE(ParseTargetRules("", rules, bad));
    // With the listing failed, even an address that has nothing to do with the gateway is refused
    // under the default, because nothing shows that it is not one of the gateway's own.
    EXPECT_EQ(CheckTarget(rules, "a", Addr("203.0.113.1"), 119, {}, false),
              "Target 203.0.113.1:119 refused: the gateway's own addresses could not be listed");
    // The interface list is empty here but counts as complete, and loopback is still refused: that
    // rule doesn't depend on loopback being among the listed interfaces.
    EXPECT_EQ(CheckTarget(rules, "a", Addr("::1"), 119, {}, true),
              "Target [::1]:119 refused: an address of this gateway");
    ASSERT_TRUE(ParseTargetRules("*:119", rules, bad));
    // Once a list is set, a target that no entry covers gets a reason naming the setting, which
    // tells it apart from a refusal of the gateway's own addresses.
    EXPECT_EQ(CheckTarget(rules, "a", Addr("203.0.113.1"), 22, {}, true),
              "Target 203.0.113.1:22 refused: not in TargetAllowList");

    // An IPv6 address needs brackets because "::1:119" is itself a valid IPv6 address, so its end
    // could not be told from a port. Brackets around IPv4 are refused too, as are port 0, a signed
    // port, and prefixes longer than the address (33 of 32 bits, 129 of 128).
    for (const char* wrong :
         {"::1", "::1:119", "[::1", "[::1]x", "[::1]:", "host:", "host:0", "host:65536", "host:1x", "ho/st",
          "[192.0.2.1]", "192.0.2.0/33", "a..b", "*:*x", "[::1]/129", "host:+119"}) {
        EXPECT_FALSE(ParseTargetRules(wrong, rules, bad)) << wrong;
    }
}

// Whether any block of the list serves the client.
bool Serves(const std::vector<TIdAddressBlock>& list, const std::string& client) {
    // An empty list serves nobody by this helper, while to the server an empty list means
    // everyone. The "*" cases below therefore check that the parsed list is empty and don't ask
    // this function.
    const sock::Address address = Addr(client);
    for (const TIdAddressBlock& block : list)
        if (block.Contains(address)) return true;
    return false;
}

// With ClientAllowList empty only the local networks are served, in both
// families and in the IPv4-mapped form; "*" serves everyone (the server's
// empty list); a list that names clients is the same list as before.
TEST(ClientAllowListDefault, LocalNetworksOnlyAndStarForEveryone) {
    // The first argument is the setting's name, which the parser puts into its error message; the
    // second is the text to parse.
    const std::vector<TIdAddressBlock> local = ParseClientAllowList("ClientAllowList", "");
    EXPECT_EQ(ParseClientAllowList("ClientAllowList", " \t, ").size(), local.size()) << "blanks are empty";
    const std::pair<const char*, bool> clients[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"192.168.0.1", true},
        {"192.168.255.255", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"169.254.1.2", true},
        {"::1", true},
        {"fc00::1", true},
        {"fdff:ffff::1", true},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"::ffff:10.1.2.3", true},
        {"::ffff:192.168.7.7", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:100.64.0.9", true},
        {"11.0.0.1", false},
        {"9.255.255.255", false},
        {"172.15.255.255", false},
        {"172.32.0.0", false},
        {"192.167.255.255", false},
        {"192.169.0.0", false},
        {"100.63.255.255", false},
        {"100.128.0.0", false},
        {"169.253.255.255", false},
        {"169.255.0.0", false},
        {"198.51.100.7", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"::", false},
        {"::2", false},
        {"2001:db8::1", false},
        {"fe00::1", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"::ffff:198.51.100.7", false},
        {"::ffff:172.32.0.1", false},
        {"::10.0.0.1", false},
        {"64:ff9b::a00:1", false},
    };
    for (const auto& [client, served] : clients) EXPECT_EQ(Serves(local, client), served) << client;

    // One "*" anywhere opens the list to everyone, even beside a narrower block, and the parsed
    // result is then empty.
    for (const char* everyone : {"*", " * ", "*, 192.0.2.0/24"})
        EXPECT_TRUE(ParseClientAllowList("ClientAllowList", everyone).empty()) << everyone;

    // The two entries are separated by a blank alone, which works as well as a comma.
    const std::vector<TIdAddressBlock> listed =
        ParseClientAllowList("ClientAllowList", "198.51.100.0/24 ::1");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(Serves(listed, "198.51.100.7"));
    // A client that arrives as an IPv4-mapped IPv6 address is matched against the IPv4 blocks.
    EXPECT_TRUE(Serves(listed, "::ffff:198.51.100.7"));
    EXPECT_TRUE(Serves(listed, "::1"));
    EXPECT_FALSE(Serves(listed, "127.0.0.1"))
        << "a list replaces the local networks, it does not add to them";
    EXPECT_FALSE(Serves(listed, "10.0.0.1"));
    // Searching backwards from position 0 can only match at the very start, so this compares the
    // beginning of the message and leaves its explanation to the settings test below.
    EXPECT_EQ(ErrorOf([] {
                  ParseClientAllowList("ClientAllowList", "**");
              }).rfind("Invalid ClientAllowList entry \"**\"", 0),
              0u);
}

// Fixture for the tests that need stored settings or a running proxy. A test puts its settings
// first and then calls Start; later changes reach the running proxy through ApplySettings. Tests
// that loop over cases call SetUp and TearDown themselves to give each case its own store, on top
// of the calls the test framework makes, so both must bear being called twice in a row.
class AccessTest : public StoreTest {
protected:
    // The proxy, running in this process with the settings put so far.
    std::unique_ptr<TDMProxy> Start(int port) {
        // The port goes through the store like any other setting, so it must be written before
        // DataModuleCreate brings the proxy up.
        PutString("ListenPort", std::to_string(port));
        auto proxy = std::make_unique<TestProxy>(platform_);
        proxy->DataModuleCreate();
        // The caller owns the proxy. Where a loop ends with TearDown, the proxy has to be released
        // before that call.
        return proxy;
    }
    // As a member of the fixture it outlives each proxy that a test body holds in a local
    // variable.
    FakePlatform platform_;
};

// A nullptr error means the text must load. The other cases compare the whole message, put
// together from the case's beginning and the ending shared by settings of the same kind.
TEST_F(AccessTest, SettingTextsAreCheckedAndRefusedByName) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // The shared endings begin with the closing quote, because the table's messages stop right
    // after the refused text: "Invalid MaxConnections \"-1" plus this ending gives the full line.
    // The ListenAddress cases carry their whole message in the table.
    const char* const count = "\": the value must be a whole number from 0 (no limit) to 1000000";
    const std::string clientForms =
        "\": each entry must be an IPv4 or IPv6 address or block, such as 192.0.2.7, 192.0.2.0/24 or "
        "2001:db8::/32";
    const std::string targetForms =
        "\": each entry must be HOST-OR-CIDR[:PORT], such as news.example.com:119, 192.0.2.0/24, "
        "[2001:db8::1]:119 or *:119";
    // For a list setting the message quotes only the entry that is wrong, "office", and not the
    // whole text. "*" is refused for TrustedProxies although ClientAllowList accepts it.
    const Case cases[] = {
        {"ListenAddress", "", nullptr},
        {"ListenAddress", "127.0.0.1", nullptr},
        {"ListenAddress", " ::1 ", nullptr},
        {"ListenAddress", "[::1]", nullptr},
        {"ListenAddress", "localhost",
         "Invalid ListenAddress \"localhost\": the value must be an IPv4 or IPv6 address"},
        {"ListenAddress", "127.0.0.1:119",
         "Invalid ListenAddress \"127.0.0.1:119\": the value must be an IPv4 or IPv6 address"},
        {"ClientAllowList", "192.0.2.0/24, 2001:db8::/32", nullptr},
        {"ClientAllowList", "192.0.2.0/24 office", "Invalid ClientAllowList entry \"office"},
        {"TargetAllowList", "news.example.com:119 [2001:db8::1]:563 *:119", nullptr},
        {"TargetAllowList", "news.example.com:nntp", "Invalid TargetAllowList entry \"news.example.com:nntp"},
        {"MaxConnections", "0", nullptr},
        {"MaxConnections", " 500 ", nullptr},
        {"MaxConnections", "-1", "Invalid MaxConnections \"-1"},
        {"MaxConnections", "1000001", "Invalid MaxConnections \"1000001"},
        {"MaxConnectionsPerClient", "8", nullptr},
        {"MaxConnectionsPerClient", "eight", "Invalid MaxConnectionsPerClient \"eight"},
        {"MaxConnectionsPerAccount", "4", nullptr},
        {"MaxConnectionsPerAccount", "-4", "Invalid MaxConnectionsPerAccount \"-4"},
        {"TrustedProxies", "", nullptr},
        {"TrustedProxies", "10.0.0.5, 2001:db8::/32", nullptr},
        {"TrustedProxies", "*", "Invalid TrustedProxies entry \"*"},
        {"TrustedProxies", "balancer.example", "Invalid TrustedProxies entry \"balancer.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        // A fresh store for each case, so that a bad value from the case before can't be what
        // makes the load fail.
        SetUp();
        PutString(c.name, c.text);
        const std::string error = LoadError();
        if (!c.error) {
            EXPECT_EQ(error, "(no error)");
        } else {
            std::string expected = c.error;
            const std::string name = c.name;
            if (name == "ClientAllowList" || name == "TrustedProxies") expected += clientForms;
            if (name == "TargetAllowList") expected += targetForms;
            // The prefix covers MaxConnections, MaxConnectionsPerClient and
            // MaxConnectionsPerAccount, which share one range and one wording.
            if (name.rfind("MaxConnections", 0) == 0) expected += count;
            EXPECT_EQ(error, expected);
        }
        TearDown();
    }
}

// Four dotted numbers with a leading zero are read as octal by some systems
// and as decimal by others: no setting takes them as an address (nor a
// target rule as a name), and the message says why.
TEST_F(AccessTest, AnAddressWithALeadingZeroIsRefusedSayingWhy) {
    const std::string rule =
        "\": no part of an IPv4 address may have a leading zero (some systems read it as octal, others as "
        "decimal)";
    // Each entry is the start of the expected message, up to the end of the refused text. The text
    // to store is cut out of it, so that the two can't drift apart.
    const std::pair<const char*, std::string> cases[] = {
        {"ListenAddress", "Invalid ListenAddress \"010.99.2.5"},
        {"ListenAddress", "Invalid ListenAddress \"[127.0.0.01]"},
        {"ClientAllowList", "Invalid ClientAllowList entry \"010.99.2.0/24"},
        {"TargetAllowList", "Invalid TargetAllowList entry \"010.99.2.5:119"},
        {"TargetAllowList", "Invalid TargetAllowList entry \"010.99.2.5"},
    };
    for (const auto& [name, start] : cases) {
        const std::string text = start.substr(start.find('"') + 1);
        SCOPED_TRACE(std::string(name) + " = " + text);
        SetUp();
        // The same setting first loads with a well-formed address, so the refusal that follows
        // comes from the new text and not from something else in the store.
        PutString(name, "10.99.2.5");
        EXPECT_EQ(LoadError(), "(no error)");
        PutString(name, text);
        EXPECT_EQ(LoadError(), start + rule);
        TearDown();
    }
}

// With TargetAllowList empty, a login that names the gateway itself is
// refused before anything is connected, in every spelling: literals, the
// forms a system resolver turns into loopback (127.1, 2130706433), names.
// The line is the same whether the port is open or closed.
TEST_F(AccessTest, DefaultRefusesTheGatewayItselfInEverySpelling) {
    // The resolver's answers are fixed here, because whether a system turns "127.1" or
    // "2130706433" into loopback differs from one to another. The number is 0x7F000001, which is
    // 127.0.0.1.
    testing_support::FakeResolver names;
    const sock::Address v4 = sock::Address::Loopback(sock::Family::kIPv4);
    names.Add("127.1", {v4});
    names.Add("2130706433", {v4});
    names.Add("gateway.test", {v4});
    // A name with two addresses, IPv6 first. The refusal names the first one, as the "both.test"
    // case expects.
    names.Add("both.test", {sock::Address::Loopback(sock::Family::kIPv6), v4});
    // This doesn't choose the cases: the IPv6 spellings are tried in any event, since a refusal
    // comes before a connect. It only decides whether the test is marked as skipped at the end.
    const bool v6 = testing_support::HasIPv6Loopback();

    PeerListener upstream;  // open: would greet if reached
    const int closed = testing_support::UnusedPort();
    const int port = testing_support::UnusedPort();
    auto proxy = Start(port);
    ASSERT_TRUE(proxy->ServerActive());

    struct Case {
        std::string login;    // host part
        std::string refused;  // the address named in the line
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"LOCALHOST", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"gateway.test", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"[::1]", "[::1]"},
        {"[::]", "[::]"},
        {"[::ffff:127.0.0.1]", "127.0.0.1"},
        {"both.test", "[::1]"},
    };
    // Both reply styles are checked. The server is stopped while the style is changed and started
    // again on the same port.
    for (bool standard : {false, true}) {
        proxy->Server->SetActive(false);
        proxy->Server->StandardReplies = standard;
        proxy->Server->SetActive(true);
        for (const Case& c : cases) {
            // The same login goes to an open and to a closed port and must get the same line apart
            // from the port number, so the reply can't be used to find out which ports of the
            // gateway are open.
            for (int target : {upstream.Port(), closed}) {
                SCOPED_TRACE(c.login + ":" + std::to_string(target) + (standard ? " standard" : " short"));
                Peer reader = Peer::Connect(port);
                ASSERT_TRUE(Expect(reader, kGreeting));
                const std::string at = c.login + ":" + std::to_string(target);
                ASSERT_TRUE(reader.Send("AUTHINFO USER alice#" + at + "\r\n"));
                const std::string reason = "Target " + c.refused + ":" + std::to_string(target) +
                                           " refused: an address of this gateway";
                // The short style puts the error's class name in front of the reason; the standard
                // style uses code 481 and the login's own target.
                std::string expected =
                    standard ? "481 Could not log in at " + at + ": " : "-ERR [EIdTargetRefused] ";
                expected.append(reason).append("\r\n");
                EXPECT_EQ(reader.RecvLine(), expected);
            }
        }
    }
    // Checked once after all the logins: a connection made by any one of them would still be
    // waiting at the listener.
    EXPECT_FALSE(upstream.Accept(200).Valid()) << "a refused login reached the gateway's own port";
    // The skip only marks the result. The checks above have run by now, and a failure among them
    // still counts as one.
    if (!v6) GTEST_SKIP() << "no IPv6 loopback: the IPv6 spellings were refused without one";
}

// The addresses of the machine's interfaces are the gateway's own too, not
// only loopback: refused by default, before any connect.
TEST_F(AccessTest, DefaultRefusesTheAddressesOfTheGatewaysInterfaces) {
    // The addresses come from the machine itself, by the same kind of listing that the rule needs,
    // so the cases differ from one machine to the next.
    std::vector<sock::Address> own;
    ASSERT_EQ(sock::InterfaceAddresses(own), 0);
    std::vector<sock::Address> outer;
    // Loopback is covered by the test above. Addresses with a scope are left out because they mean
    // something only together with their interface.
    for (const sock::Address& a : own)
        if (!IsLoopbackOrUnspecified(a) && a.scope == 0) outer.push_back(a);
    if (outer.empty()) GTEST_SKIP() << "this machine has no interface address beyond loopback";
    const int port = testing_support::UnusedPort();
    auto proxy = Start(port);
    for (const sock::Address& a : outer) {
        // One text serves both as the login's target and in the expected line. Nothing has to
        // listen on port 119, as the refusal comes before a connect.
        const std::string target = TargetText(a, 119);
        SCOPED_TRACE(target);
        Peer reader = Peer::Connect(port);
        ASSERT_TRUE(Expect(reader, kGreeting));
        ASSERT_TRUE(reader.Send("AUTHINFO USER alice#" + target + "\r\n"));
        EXPECT_EQ(reader.RecvLine(),
                  "-ERR [EIdTargetRefused] Target " + target + " refused: an address of this gateway\r\n");
    }
}

// Loopback becomes reachable only when listed; then the login goes through.
TEST_F(AccessTest, ListedTargetsOnTheGatewayAreReached) {
    // The name is resolved to loopback by the test's resolver, so a rule for the name can be told
    // apart from a rule for the address.
    testing_support::FakeResolver names;
    names.Add("gateway.test", {sock::Address::Loopback(sock::Family::kIPv4)});
    PeerListener upstream;
    const std::string up = std::to_string(upstream.Port());
    struct Case {
        std::string list;
        std::string host;
        bool reached;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + up, "127.0.0.1", true},     {"127.0.0.1:" + up, "127.1.0.1", false},
        {"127.0.0.0/8", "127.0.0.1", true},         {"gateway.test:" + up, "gateway.test", true},
        {"gateway.test:" + up, "127.0.0.1", false}, {"*", "127.0.0.1", false},
        {"*:" + up, "gateway.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list + " / " + c.host);
        SetUp();
        PutString("TargetAllowList", c.list);
        const int port = testing_support::UnusedPort();
        auto proxy = Start(port);
        Peer reader = Peer::Connect(port);
        ASSERT_TRUE(Expect(reader, kGreeting));
        ASSERT_TRUE(reader.Send("AUTHINFO USER alice#" + c.host + ":" + up + "\r\n"));
        if (c.reached) {
            // The listener's side of the connection. Once it has greeted, the proxy must log in
            // with the bare account name: the "#host:port" part is for the proxy and is not passed
            // on.
            Peer server = upstream.Accept();
            ASSERT_TRUE(server.Valid());
            ASSERT_TRUE(server.Send("200 news\r\n"));
            EXPECT_EQ(server.RecvLine(), "AUTHINFO USER alice\r\n");
        } else {
            EXPECT_EQ(reader.RecvLine().rfind("-ERR [EIdTargetRefused] Target ", 0), 0u);
        }
        // The proxy must be gone before TearDown ends the store that its settings came from.
        proxy.reset();
        TearDown();
    }
}

// Addresses the routing table delivers to the gateway itself, though no
// interface holds them (a block routed as local, as anycast and
// transparent-proxy set-ups have it), are the gateway's own as well: with a
// service listening on every address, a default login to one is refused;
// listed, it is reached. In a network namespace of the test's own.
TEST_F(AccessTest, AddressesRoutedToTheGatewayItselfAreItsOwn) {
    // Routes are added only inside this namespace, so the machine's own routing table is left
    // alone. Where a namespace can't be had, the test is skipped.
    testing_support::PrivateNetwork net;
    if (!net.Ready()) GTEST_SKIP() << net.Why();
    ASSERT_TRUE(net.Ip("route add local 198.51.100.0/24 dev lo"));
    // A failure is only remembered: without IPv6 the IPv4 cases still run.
    const bool v6 = net.Ip("-6 route add local 2001:db8:5::/64 dev lo");
    // Services on every address of the gateway, in each family.
    PeerListener service4(sock::Address::Any(sock::Family::kIPv4));
    // Port 0 afterwards means that this listener could not be opened; the IPv6 cases are then
    // passed over.
    PeerListener service6(sock::Address::Any(sock::Family::kIPv6));
    ASSERT_NE(service4.Port(), 0);
    struct Case {
        std::string list;
        std::string host;
        bool v6;
        const char* outcome;  // "refused", "reached", or "failed" (no route: a connect error)
    };
    // The same address is tried with the default, with "*" and with its block listed; only the
    // explicit block opens it. The last case guards against refusing too much: an address without
    // a route must end in a connect error and not be taken for the gateway's own.
    const std::vector<Case> cases = {
        {"", "198.51.100.9", false, "refused"},
        {"*", "198.51.100.9", false, "refused"},
        {"198.51.100.0/24", "198.51.100.9", false, "reached"},
        {"", "[2001:db8:5::9]", true, "refused"},
        {"[2001:db8:5::]/64", "[2001:db8:5::9]", true, "reached"},
        // Not routed here (nor anywhere in this namespace): no refusal of ours.
        {"", "203.0.113.9", false, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.list + "\": " + c.host);
        // This stands before SetUp, so a case that is passed over leaves no store behind.
        if (c.v6 && (!v6 || service6.Port() == 0)) continue;
        SetUp();
        PutString("TargetAllowList", c.list);
        const int port = testing_support::UnusedPort();
        auto proxy = Start(port);
        PeerListener& service = c.v6 ? service6 : service4;
        const std::string at = c.host + ":" + std::to_string(service.Port());
        Peer reader = Peer::Connect(port);
        ASSERT_TRUE(Expect(reader, kGreeting));
        ASSERT_TRUE(reader.Send("AUTHINFO USER alice#" + at + "\r\n"));
        const std::string outcome = c.outcome;
        if (outcome == "reached") {
            Peer server = service.Accept();
            ASSERT_TRUE(server.Valid());
            ASSERT_TRUE(server.Send("200 news\r\n"));
            EXPECT_EQ(server.RecvLine(), "AUTHINFO USER alice\r\n");
        } else {
            const std::string line = reader.RecvLine();
            if (outcome == "refused") {
                EXPECT_EQ(line, "-ERR [EIdTargetRefused] Target " + at +
                                    " refused: an address of this gateway\r\n");
            } else {
                // The wording of a connect error depends on the system, so the check is only that
                // the line is not a refusal by the target rules.
                EXPECT_EQ(line.find("EIdTargetRefused"), std::string::npos) << line;
            }
        }
        proxy.reset();
        TearDown();
    }
    // The "reached" cases have each taken their connection from the listener, so one that still
    // waits here can only come from a login that should have been refused.
    EXPECT_FALSE(service4.Accept(0).Valid()) << "a refused login reached the gateway's service";
    if (service6.Port() != 0) {
        EXPECT_FALSE(service6.Accept(0).Valid()) << "a refused login reached it in IPv6";
    }
    if (!v6) GTEST_SKIP() << "no IPv6 in the namespace: the IPv6 cases did not run";
}

// One proxy goes through three sets of rules in turn. Each step depends on which connections from
// the step before are still open.
TEST_F(AccessTest, ListenAddressClientListAndLimits) {
    const int port = testing_support::UnusedPort();
    PutString("ListenAddress", "127.0.0.1");
    PutString("ClientAllowList", "127.0.0.1, 192.0.2.0/24");
    PutString("MaxConnectionsPerClient", "1");
    auto proxy = Start(port);
    ASSERT_TRUE(proxy->ServerActive());
    // Without an IPv6 loopback the connect would fail whatever the proxy listens on, and the check
    // would prove nothing.
    if (testing_support::HasIPv6Loopback()) {
        EXPECT_FALSE(Peer::Connect(sock::Address::Loopback(sock::Family::kIPv6), port).Valid())
            << "listening beyond the given address";
    }
    // This connection stays open and takes the one place that its address has, so the second from
    // the same address is turned away.
    Peer first = Peer::Connect(port);
    ASSERT_TRUE(Expect(first, kGreeting));
    Peer second = Peer::Connect(port);
    EXPECT_EQ(second.RecvUntilClosed(),
              "400 Tarnwick: too many connections from your address, try again later\r\n");

    // The same proxy, now for another client only.
    PutString("ClientAllowList", "127.0.0.2");
    first.Close();
    proxy->ApplySettings();
    Peer third = Peer::Connect(port);
    EXPECT_EQ(third.RecvUntilClosed(), "502 Access denied\r\n");

    // Every client again, but one connection at a time in total.
    PutString("ClientAllowList", "");
    // An empty text puts a setting back to its default: no limit per client here, and for the
    // client list the local networks, which include 127.0.0.1.
    PutString("MaxConnectionsPerClient", "");
    PutString("MaxConnections", "1");
    proxy->ApplySettings();
    Peer only = Peer::Connect(port);
    ASSERT_TRUE(Expect(only, kGreeting));
    Peer over = Peer::Connect(port);
    // The line lacks the words "from your address", which shows that the total limit turned the
    // client away and not the limit per client.
    EXPECT_EQ(over.RecvUntilClosed(), "400 Tarnwick: too many connections, try again later\r\n");
}

// Real clients from inside and outside the local networks reach the proxy
// with the default ClientAllowList, then with "*" and with a list. Their
// addresses are put on the loopback of a network namespace of the test's
// own, so the machine's own interfaces never change.
TEST_F(AccessTest, DefaultServesRealClientsOfTheLocalNetworksOnly) {
    testing_support::PrivateNetwork net;
    if (!net.Ready()) GTEST_SKIP() << net.Why();
    struct Client {
        const char* address;
        bool served;
    };
    const Client clients[] = {
        {"10.1.2.3", true},      {"172.16.5.6", true},   {"172.31.255.1", true}, {"192.168.1.9", true},
        {"100.64.0.1", true},    {"169.254.3.4", true},  {"fd00::5", true},      {"fc00::6", true},
        {"198.51.100.7", false}, {"172.32.0.1", false},  {"100.128.0.1", false}, {"192.169.0.1", false},
        {"11.0.0.1", false},     {"2001:db8::7", false}, {"fec0::7", false},
    };
    // IPv4 addresses must go on; IPv6 ones only where the system has IPv6.
    std::vector<Client> present;
    for (const Client& c : clients) {
        const bool v6 = std::string(c.address).find(':') != std::string::npos;
        // Each address is added as a single host (/32 or /128) and so brings no neighbours with
        // it. "nodad" leaves out the duplicate address detection, during which a new IPv6 address
        // can't be used yet.
        const bool added = net.Ip(v6 ? std::string("-6 addr add ") + c.address + "/128 dev lo nodad"
                                     : std::string("addr add ") + c.address + "/32 dev lo");
        if (!v6) {
            ASSERT_TRUE(added) << c.address;
        }
        if (added) present.push_back(c);
    }

    // Guards the collected lines, which the proxy's writer adds to while the test searches them.
    std::mutex lock;
    std::vector<std::string> logged;
    const int port = testing_support::UnusedPort();
    PutString("ListenPort", std::to_string(port));
    // Start is not used here, because the log writer has to be set between creating the proxy and
    // DataModuleCreate. The writer refers to the mutex and the vector; both are declared before
    // the proxy and so are destroyed after it.
    auto proxy = std::make_unique<TestProxy>(platform_);
    proxy->SetConnectionLogWriter([&](const std::string& line) {
        std::lock_guard<std::mutex> lk(lock);
        logged.push_back(line);
    });
    proxy->DataModuleCreate();
    ASSERT_TRUE(proxy->ServerActive());
    // Polls instead of looking once, since the client may see its connection closed before the log
    // line is written. The client and the reason must stand on the same line.
    const auto loggedRefusal = [&](const std::string& client) {
        return testing_support::WaitUntil([&] {
            std::lock_guard<std::mutex> lk(lock);
            for (const std::string& line : logged)
                if (line.find(" client=" + client) != std::string::npos &&
                    line.find(" end=\"refused: not in ClientAllowList\"") != std::string::npos)
                    return true;
            return false;
        });
    };
    // Opens one connection from the given address and checks what the proxy does with it. An
    // ASSERT inside ends only this call, so the remaining clients are still tried.
    const auto check = [&](const std::string& list, const std::string& text, bool served, bool mapped) {
        SCOPED_TRACE("ClientAllowList \"" + list + "\", client " + text + (mapped ? " (mapped)" : ""));
        sock::Address source = Addr(text);
        sock::Address to = sock::Address::Loopback(source.family);
        if (mapped) {
            std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            std::uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
            const std::uint32_t v4 = source.IPv4Value();
            for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(v4 >> (24 - 8 * i));
            source = sock::Address::IPv6(bytes);
            to = sock::Address::IPv6(loop);
        }
        Peer reader = Peer::ConnectFrom(source, to, port);
        ASSERT_TRUE(reader.Valid());
        if (served) {
            EXPECT_TRUE(Expect(reader, kGreeting));
        } else {
            ASSERT_EQ(reader.RecvLine(), "502 Access denied\r\n");
            EXPECT_TRUE(reader.WaitClosed());
            // The log is searched for an IPv6 client in brackets and for an IPv4 client in plain
            // dotted form, also when it connected as a mapped address.
            const bool v6 = std::string(text).find(':') != std::string::npos;
            EXPECT_TRUE(loggedRefusal(v6 ? "[" + text + "]" : text));
        }
    };
    for (const Client& c : present) {
        check("", c.address, c.served, false);
        // Each IPv4 client comes a second time in mapped form and must get the same answer.
        if (std::string(c.address).find(':') == std::string::npos) check("", c.address, c.served, true);
    }
    check("", "127.0.0.1", true, false);
    // The counts are equal only if each IPv6 address could be added too, which is taken as the
    // sign that IPv6 works in this namespace.
    if (present.size() == std::size(clients)) check("", "::1", true, false);

    PutString("ClientAllowList", "*");
    proxy->ApplySettings();
    for (const Client& c : present) check("*", c.address, true, false);

    PutString("ClientAllowList", "198.51.100.0/24, 2001:db8::/32");
    proxy->ApplySettings();
    for (const Client& c : present) {
        // Of all the clients, only these two lie in the listed blocks. The local addresses that
        // the default served must now be refused.
        const std::string a = c.address;
        check("198.51.100.0/24, 2001:db8::/32", a, a == "198.51.100.7" || a == "2001:db8::7", false);
    }
    // Loopback has no standing right of access either: once a list is set, it needs an entry like
    // any other client.
    check("198.51.100.0/24, 2001:db8::/32", "127.0.0.1", false, false);
}

}  // namespace
