// The session table as the controller keeps it and the status report built
// on it: sessions in each state through real sockets, with their fields in
// the text and the JSON; totals that outlive an apply; a client's odd
// texts that cannot break either form; and interim log lines of a session
// still open.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/DMProxy.h"
#include "control/InterimRecords.h"
#include "control/StatusReport.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::LogInThroughProxy;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::WaitUntil;

namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The live session of the client whose local port is `port`; null when
// the table has none.
const TIdSessionRecord* SessionOf(const TProxyStatus& status, int port) {
    for (const TIdSessionRecord& s : status.Sessions.Live)
        if (s.ClientPort == port) return &s;
    return nullptr;
}

class StatusTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        port_ = testing_support::UnusedPort();
        PutString("ListenPort", std::to_string(port_));
    }
    // Waits until the client's session shows in `state`.
    bool WaitForState(TDMProxy& proxy, const Peer& reader, TIdSessionState state) {
        const int port = sock::LocalPort(reader.Handle());
        return WaitUntil([&] {
            const TProxyStatus status = proxy.Status();
            const TIdSessionRecord* s = SessionOf(status, port);
            return s && s->State() == state;
        });
    }

    FakePlatform platform_;
    int port_ = 0;
};

// One session in each state at once; each shows with its fields in the
// table, the text and the JSON. The table is there without the connection
// log, and it and its totals outlive an apply.
TEST_F(StatusTest, EachStateShowsWithItsFieldsInTheTableTextAndJson) {
    PeerListener upstream;
    PeerListener silent;  // takes the connect, never greets
    const std::string up = std::to_string(upstream.Port());
    const std::string mute = std::to_string(silent.Port());
    PutString("TargetAllowList", "127.0.0.1:" + up + " 127.0.0.1:" + mute);
    PutString("ConnectionLog", "0");
    TestProxy proxy(platform_);
    proxy.DataModuleCreate();
    ASSERT_TRUE(proxy.ServerActive());

    // A login refused by the target rules counts as a failed login.
    {
        Peer refused = Peer::Connect(port_);
        ASSERT_TRUE(Expect(refused, kGreeting));
        ASSERT_TRUE(refused.Send("AUTHINFO USER eve#127.0.0.1:22\r\n"));
        EXPECT_EQ(refused.RecvLine().rfind("-ERR [EIdTargetRefused] ", 0), 0u);
    }

    Peer dialogue = Peer::Connect(port_);
    ASSERT_TRUE(Expect(dialogue, kGreeting));

    Peer connecting = Peer::Connect(port_);
    ASSERT_TRUE(Expect(connecting, kGreeting));
    ASSERT_TRUE(connecting.Send("AUTHINFO USER bob#127.0.0.1:" + mute + "\r\n"));
    Peer mutePeer = silent.Accept();
    ASSERT_TRUE(mutePeer.Valid());

    Peer relaying, relayingServer;
    ASSERT_NO_FATAL_FAILURE(LogInThroughProxy(port_, upstream, relaying, relayingServer));
    // The server ends its sending; the newsreader has not: closing.
    Peer closing, closingServer;
    ASSERT_NO_FATAL_FAILURE(LogInThroughProxy(port_, upstream, closing, closingServer));
    closingServer.ShutdownSend();

    ASSERT_TRUE(WaitForState(proxy, dialogue, TIdSessionState::kDialogue));
    ASSERT_TRUE(WaitForState(proxy, connecting, TIdSessionState::kConnecting));
    ASSERT_TRUE(WaitForState(proxy, relaying, TIdSessionState::kRelaying));
    ASSERT_TRUE(WaitForState(proxy, closing, TIdSessionState::kClosing));

    // What LogInThroughProxy relays after the login, each way.
    const std::uint64_t fromClient = std::string("AUTHINFO PASS hunter2\r\n").size();
    const std::uint64_t toClient = std::string("381 more\r\n").size();
    struct Case {
        const char* state;
        const Peer* reader;
        const char* user;    // null: no login yet
        const char* target;  // host:port, null: none
        bool connected;      // an address connected
        std::uint64_t from, to;
    };
    const std::string upTarget = "127.0.0.1:" + up;
    const std::string muteTarget = "127.0.0.1:" + mute;
    const Case cases[] = {
        {"dialogue", &dialogue, nullptr, nullptr, false, 0, 0},
        {"connecting", &connecting, "bob", muteTarget.c_str(), false, 0, 0},
        {"relaying", &relaying, "alice", upTarget.c_str(), true, fromClient, toClient},
        {"closing", &closing, "alice", upTarget.c_str(), true, fromClient, toClient},
    };
    const TProxyStatus status = proxy.Status();
    const std::string text = StatusText(status);
    const std::string json = StatusJson(status);
    EXPECT_TRUE(status.Listening);
    EXPECT_EQ(status.Sessions.Live.size(), std::size(cases)) << text;
    EXPECT_TRUE(Has(text, "listening on *:" + std::to_string(port_) + "\n")) << text;
    EXPECT_TRUE(Has(json, "\"listeners\": [{\"address\": \"*\", \"port\": " + std::to_string(port_) + "}]"))
        << json;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const int port = sock::LocalPort(c.reader->Handle());
        const TIdSessionRecord* s = SessionOf(status, port);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(SessionStateName(s->State()), std::string(c.state));
        EXPECT_GT(s->Id, 0u);
        EXPECT_EQ(s->ClientAddress, "127.0.0.1");

        const std::string client = "client=127.0.0.1:" + std::to_string(port);
        const std::string user = c.user ? "\"" + std::string(c.user) + "\"" : "-";
        const std::string target = c.target ? "\"" + std::string(c.target) + "\"" : "-";
        std::string line = "session " + std::to_string(s->Id);
        line += " " + client;
        line += " user=" + user;
        line += " target=" + target;
        line += std::string(" address=") + (c.connected ? "127.0.0.1" : "-");
        line += std::string(" state=") + c.state;
        line += " from_client=" + std::to_string(c.from);
        line += " to_client=" + std::to_string(c.to);
        line += " age=";
        EXPECT_TRUE(Has(text, line)) << line << "\n" << text;

        const std::string jsonUser = c.user ? "\"" + std::string(c.user) + "\"" : "null";
        std::string jsonTarget = "null, \"target_port\": null";
        if (c.target) {
            jsonTarget = "\"127.0.0.1\", \"target_port\": ";
            jsonTarget += std::string(c.target).substr(std::string("127.0.0.1:").size());
        }
        std::string entry = "{\"id\": " + std::to_string(s->Id);
        entry += ", \"client_address\": \"127.0.0.1\", \"client_port\": " + std::to_string(port);
        entry += ", \"user\": " + jsonUser;
        entry += ", \"target_host\": " + jsonTarget;
        entry += std::string(", \"address\": ") + (c.connected ? "\"127.0.0.1\"" : "null");
        entry += std::string(", \"state\": \"") + c.state + "\"";
        entry += ", \"from_client\": " + std::to_string(c.from);
        entry += ", \"to_client\": " + std::to_string(c.to);
        entry += ", \"started\": \"";
        EXPECT_TRUE(Has(json, entry)) << entry << "\n" << json;
        // Plain on both legs.
        EXPECT_TRUE(Has(text, line.substr(0, line.find(" age=")))) << text;
        EXPECT_EQ(s->ClientTlsVersion + s->ServerTlsVersion, "");
    }
    EXPECT_TRUE(Has(json, "\"client_tls\": null, \"server_tls\": null}")) << json;
    EXPECT_EQ(status.Sessions.Totals.FailedLogins, 1u);
    EXPECT_EQ(status.Sessions.Totals.BytesFromClient, 2 * fromClient);
    EXPECT_EQ(status.Sessions.Totals.BytesToClient, 2 * toClient);

    // The apply ends the sessions of a client the new list leaves out; the
    // totals stay, with a client the new settings turn away counted by its
    // reason.
    PutString("ClientAllowList", "127.0.0.2");
    proxy.ApplySettings();
    {
        Peer turnedAway = Peer::Connect(port_);
        EXPECT_TRUE(turnedAway.WaitClosed());
    }
    ASSERT_TRUE(WaitUntil([&] {
        const TProxyStatus s = proxy.Status();
        return s.Sessions.Live.empty() && !s.Sessions.Totals.Refusals.empty();
    }));
    const TProxyStatus after = proxy.Status();
    const TIdSessionTotals& totals = after.Sessions.Totals;
    EXPECT_EQ(totals.Sessions, 5u);
    EXPECT_EQ(totals.FailedLogins, 1u);
    EXPECT_EQ(totals.BytesFromClient, 2 * fromClient);
    EXPECT_EQ(totals.BytesToClient, 2 * toClient);
    EXPECT_EQ(totals.Refusals.at("not in ClientAllowList"), 1u);
    ASSERT_TRUE(after.LastApply.has_value());
    const std::string afterJson = StatusJson(after);
    EXPECT_TRUE(
        Has(afterJson,
            "\"totals\": {\"sessions\": 5, \"failed_logins\": 1, \"bytes_from_clients\": " +
                std::to_string(2 * fromClient) + ", \"bytes_to_clients\": " + std::to_string(2 * toClient) +
                ", \"refusals\": {\"not in ClientAllowList\": 1}}, \"live_sessions\": 0, \"sessions\": []}"))
        << afterJson;
    EXPECT_TRUE(Has(StatusText(after), " refused=\"not in ClientAllowList\":1\n0 live sessions\n"))
        << StatusText(after);
}

// Texts a newsreader chose are escaped in both forms, so neither a line
// nor the JSON can be split or faked; what is not known is null in JSON.
TEST(StatusReport, ClientTextsAreEscapedAndUnknownsAreNull) {
    TProxyStatus status;
    status.Listening = true;
    status.Listeners = {{"192.0.2.1", 119}, {"2001:db8::1", 563}};
    TIdSessionRecord odd;
    odd.Id = 3;
    odd.ClientAddress = "2001:db8::7";
    odd.ClientPort = 40000;
    odd.LoggedIn = true;
    odd.User = "a\"b\\c\x01\xE9";
    odd.TargetHost = "news\"x";
    odd.TargetPort = 563;
    odd.TargetAddress = "198.51.100.5";
    odd.ServerTlsVersion = "TLSv1.3";
    odd.ServerTlsCipher = "TLS_AES_256_GCM_SHA384";
    odd.SetState(TIdSessionState::kRelaying);
    odd.Duration = 1500ms;
    TIdSessionRecord fresh;
    fresh.Id = 4;
    fresh.ClientAddress = "192.0.2.9";
    fresh.ClientPort = 5;
    status.Sessions.Live = {odd, fresh};
    status.Sessions.Totals.Refusals = {{"MaxConnections reached", 2}, {"not in ClientAllowList", 1}};

    struct Case {
        const char* form;
        std::string rendered;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"text",
         StatusText(status),
         {"listening on 192.0.2.1:119, [2001:db8::1]:563\n", "last start -, last apply -\n",
          " refused=\"MaxConnections reached\":2,\"not in ClientAllowList\":1\n",
          ("session 3 client=[2001:db8::7]:40000 user=\"a\\\"b\\\\c\\x01\\xE9\" target=\"news\\\"x:563\" "
           "address=198.51.100.5 state=relaying from_client=0 to_client=0 age=1.500 client_tls=- "
           "server_tls=\"TLSv1.3 TLS_AES_256_GCM_SHA384\"\n"),
          "session 4 client=192.0.2.9:5 user=- target=- address=- state=dialogue "}},
        {"json",
         StatusJson(status),
         {"\"last_start\": null, \"last_apply\": null",
          "\"user\": \"a\\\"b\\\\c\\u0001\\u00E9\", \"target_host\": \"news\\\"x\", \"target_port\": 563",
          ("\"age\": 1.500, \"client_tls\": null, \"server_tls\": {\"version\": \"TLSv1.3\", \"cipher\": "
           "\"TLS_AES_256_GCM_SHA384\"}}"),
          ("\"user\": null, \"target_host\": null, \"target_port\": null, \"address\": null, \"state\": "
           "\"dialogue\""),
          "\"refusals\": {\"MaxConnections reached\": 2, \"not in ClientAllowList\": 1}"}},
    };
    for (const Case& c : cases) {
        for (const std::string& part : c.parts)
            EXPECT_TRUE(Has(c.rendered, part)) << c.form << ": " << part << "\n" << c.rendered;
        // Every byte printable ASCII (or the line ends of the text form).
        for (const char ch : c.rendered)
            EXPECT_TRUE(ch == '\n' || (ch >= 32 && ch < 127)) << c.form << ": byte " << int(ch);
    }
}

// A session still open gets an interim line each interval, in the end
// line's form with the bytes so far and end="open"; once it has ended it
// gets none.
TEST_F(StatusTest, OpenSessionsGetInterimLinesWithTheBytesSoFar) {
    PeerListener upstream;
    PutString("TargetAllowList", "127.0.0.1:" + std::to_string(upstream.Port()));
    std::mutex lock;
    std::vector<std::string> lines;
    auto writer = [&](const std::string& line) {
        std::lock_guard<std::mutex> lk(lock);
        lines.push_back(line);
    };
    TestProxy proxy(platform_);
    proxy.SetConnectionLogWriter(writer);
    proxy.DataModuleCreate();
    ASSERT_TRUE(proxy.ServerActive());
    auto linesWith = [&](const std::string& part) {
        std::lock_guard<std::mutex> lk(lock);
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (Has(line, part)) found.push_back(line);
        return found;
    };

    Peer reader, server;
    ASSERT_NO_FATAL_FAILURE(LogInThroughProxy(port_, upstream, reader, server));
    const std::string client = " client=127.0.0.1:" + std::to_string(sock::LocalPort(reader.Handle())) + " ";
    ASSERT_TRUE(WaitForState(proxy, reader, TIdSessionState::kRelaying));

    TInterimRecords interim;
    interim.Start(proxy.Sessions(), 50ms, writer);
    ASSERT_TRUE(WaitUntil([&] { return !linesWith(client).empty(); }));
    const std::string first = linesWith(client).front();
    EXPECT_TRUE(Has(first, " user=\"alice\" target=\"127.0.0.1:" + std::to_string(upstream.Port()) +
                               "\" address=127.0.0.1 from_client=23 to_client=10 duration="))
        << first;
    EXPECT_TRUE(Has(first, " end=\"open\"")) << first;

    // More bytes: a later interim line has them.
    const std::string more = "211 more bytes for the interim line\r\n";
    ASSERT_TRUE(server.Send(more));
    ASSERT_EQ(reader.RecvLine(), more);
    const std::string grown = " to_client=" + std::to_string(10 + more.size()) + " ";
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& line : linesWith(client))
            if (Has(line, grown)) return true;
        return false;
    }));

    // Once ended: the end line, and no interim line after it.
    reader.Close();
    ASSERT_TRUE(server.WaitClosed());
    server.Close();
    ASSERT_TRUE(WaitUntil([&] { return !linesWith(" end=\"closed by client\"").empty(); }));
    const std::size_t count = linesWith(client).size();
    // Several intervals pass: a line of the ended session would come in that time.
    ASSERT_TRUE(WaitUntil([&] { return proxy.Sessions()->LiveCount() == 0; }));
    Peer other, otherServer;
    ASSERT_NO_FATAL_FAILURE(LogInThroughProxy(port_, upstream, other, otherServer));
    const std::string otherClient =
        " client=127.0.0.1:" + std::to_string(sock::LocalPort(other.Handle())) + " ";
    ASSERT_TRUE(WaitUntil([&] { return linesWith(otherClient).size() >= 2; }));
    EXPECT_EQ(linesWith(client).size(), count);
    interim.Stop();
}

}  // namespace
