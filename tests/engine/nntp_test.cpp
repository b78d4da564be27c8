// The NNTP login dialogue over real loopback sockets, with the upstream
// news server scripted inline by each test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/wait.h"

using namespace std::string_literals;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;

namespace {

class Nntp : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.DefaultPort = 0;
        proxy.MappedPort = testing_support::UnusedPort();  // nothing listens there
        proxy.SetActive(true);
    }
    void TearDown() override { proxy.SetActive(false); }

    void Restart() {
        proxy.SetActive(false);
        proxy.SetActive(true);
    }

    // A newsreader that has received the greeting.
    Peer Reader() {
        Peer p = Peer::Connect(proxy.Bindings[0].BoundPort);
        EXPECT_EQ(p.RecvLine(), kGreeting);
        return p;
    }

    std::string UpPort() const { return std::to_string(upstream.Port()); }

    bool WaitNoThreads() {
        return testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 0; });
    }

    // Logins name hosts: these resolve without the machine's name service.
    testing_support::FakeResolver names{{{"news.test", 0x7F000001u}}};
    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
};

TEST_F(Nntp, GreetingComesFirstAndExactly) {
    Peer p = Peer::Connect(proxy.Bindings[0].BoundPort);
    EXPECT_EQ(p.Recv(kGreeting.size()), kGreeting);
    EXPECT_TRUE(p.Silent(100));
}

// The examples of login lines: what the newsreader and the upstream see.
TEST_F(Nntp, LoginLines) {
    struct Case {
        std::string separator;
        std::string line;          // {P}: the live upstream's port
        std::string upstreamGets;  // after its greeting; empty: no connection expected
        std::string readerGets;    // the newsreader's reply from the proxy itself
    };
    const Case cases[] = {
        {"#", "AUTHINFO USER reader1#127.0.0.1:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "authinfo user reader1#127.0.0.1:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER reader1#127.0.0.1 {P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER reader1#127.0.0.1 : {P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFOX USER reader1#LOCALHOST:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER reader1#news.test:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USERNAME reader1#127.0.0.1:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER  reader1#127.0.0.1:{P}", "AUTHINFO USER  reader1\r\n", ""},
        {"#", "  AUTHINFO USER r e a d#127.0.0.1:{P}  ", "AUTHINFO USER r e a d\r\n", ""},
        {"AT", "AUTHINFO USER reader1at127.0.0.1:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"::", "AUTHINFO USER reader1::127.0.0.1:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER #127.0.0.1:{P}", "", "281 Accepted\r\n"},
        {"#", "AUTHINFO USER reader1", "", "-ERR [EIdException] Host is empty\r\n"},
        {"", "AUTHINFO USER reader1#127.0.0.1:{P}", "", "-ERR [EIdException] Host is empty\r\n"},
        {"#", "AUTHINFO USER a#b#127.0.0.1", "",
         "-ERR [EIdSocketError] Socket Error # 11001\r\nHost not found.\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1:70000", "",
         "-ERR [EIdException] Port 70000 is out of range (1 to 65535)\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1:0", "",
         "-ERR [EIdException] Port 0 is out of range (1 to 65535)\r\n"},
        // The bracketed form, a sign and leading zeros, a name whose first
        // address refuses.
        {"#", "AUTHINFO USER reader1#[127.0.0.1]:{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER reader1#[127.0.0.1] {P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER reader1#127.0.0.1:+0{P}", "AUTHINFO USER reader1\r\n", ""},
        {"#", "AUTHINFO USER reader1#pair.test:{P}", "AUTHINFO USER reader1\r\n", ""},
        // Anything in the port field but a port, or a host cut short, is
        // refused and nothing connects: the login must not reach a server
        // it was not meant for.
        {"#", "AUTHINFO USER reader1#127.0.0.1:99999999999999999999", "",
         "-ERR [EIdException] Port 99999999999999999999 is out of range (1 to 65535)\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1:2147483648", "",
         "-ERR [EIdException] Port 2147483648 is out of range (1 to 65535)\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1:563x", "",
         "-ERR [EIdException] Port \"563x\" is not a valid port number\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1:0x233", "",
         "-ERR [EIdException] Port \"0x233\" is not a valid port number\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1 563 x", "",
         "-ERR [EIdException] Port \"563 x\" is not a valid port number\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1:\xd9\xa5\xd9\xa6\xd9\xa3", "",
         "-ERR [EIdException] Port \"\\xD9\\xA5\\xD9\\xA6\\xD9\\xA3\" is not a valid port number\r\n"},
        {"#", "AUTHINFO USER reader1#127.0.0.1\0.evil:{P}"s, "",
         "-ERR [EIdException] Host name contains a control character\r\n"},
        {"#",
         "AUTHINFO USER reader1#127.0.0.1:56\0"
         "3"s,
         "", "-ERR [EIdException] Port \"56\\x003\" is not a valid port number\r\n"},
        {"#", "AUTHINFO USER reader1#[::1:{P}", "",
         "-ERR [EIdException] Host name lacks its closing ']'\r\n"},
        // A leading zero: octal to some systems, decimal to others. Neither
        // reading is taken, and the name lookup is not asked either.
        {"#", "AUTHINFO USER reader1#0127.0.0.1:{P}", "",
         "-ERR [EIdException] Host 0127.0.0.1: no part of an IPv4 address may have a leading zero (some "
         "systems "
         "read it as octal, others as decimal)\r\n"},
        {"#", "AUTHINFO USER reader1#[127.0.0.01]:{P}", "",
         "-ERR [EIdException] Host 127.0.0.01: no part of an IPv4 address may have a leading zero (some "
         "systems "
         "read it as octal, others as decimal)\r\n"},
    };
    names.Add("pair.test", {sock::Address::IPv4(0x7F000002u), sock::Address::IPv4(0x7F000001u)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        proxy.SetActive(false);
        proxy.UserHostDelimiter = c.separator;
        proxy.SetActive(true);
        std::string line = c.line;
        if (auto at = line.find("{P}"); at != std::string::npos) line.replace(at, 3, UpPort());

        Peer reader = Reader();
        ASSERT_TRUE(reader.Send(line + "\r\n"));
        const bool connects = !c.upstreamGets.empty() || c.readerGets == "281 Accepted\r\n";
        if (connects) {
            Peer server = upstream.Accept();
            ASSERT_TRUE(server.Valid());
            ASSERT_TRUE(server.Send("200 news ready\r\n"));
            if (!c.upstreamGets.empty()) {
                EXPECT_EQ(server.RecvLine(), c.upstreamGets);
                ASSERT_TRUE(server.Send("381 more\r\n"));
                EXPECT_EQ(reader.RecvLine(), "381 more\r\n");
            } else {
                EXPECT_EQ(reader.RecvLine(), c.readerGets);
                EXPECT_TRUE(server.Silent(100)) << "the login went upstream";
            }
        } else {
            EXPECT_EQ(reader.Recv(c.readerGets.size()), c.readerGets);
            EXPECT_FALSE(upstream.Accept(50).Valid());
        }
    }
}

// The connection events belong to the base server: handlers set through a
// TIdTCPServer reference fire on the NNTP server at its own moments, in
// order with its typed events.
TEST_F(Nntp, BaseServerEventsFireAtTheRelaysMoments) {
    std::mutex lock;
    std::vector<std::string> events;
    auto log = [&](const std::string& s) {
        std::lock_guard<std::mutex> lk(lock);
        events.push_back(s);
    };
    TIdTCPServer& base = proxy;
    base.OnConnect = [&](TIdPeerThread*) { log("connect"); };
    base.OnExecute = [&](TIdPeerThread* t) {
        log("execute " + CheckedCast<TIdMappedPortThread>(t).RelayText);
    };
    base.OnDisconnect = [&](TIdPeerThread*) { log("disconnect"); };
    proxy.OnCheckHostPort = [&](TIdMappedPortThread*, const std::string& hostPort, std::string&,
                                std::string&) { log("check " + hostPort); };
    proxy.OnOutboundConnect = [&](TIdMappedPortThread*, const std::exception* e) {
        log(e ? "outbound-failed" : "outbound");
    };
    proxy.OnOutboundData = [&](TIdMappedPortThread* t) { log("outbound-data " + t->RelayText); };
    proxy.OnOutboundDisconnect = [&](TIdMappedPortThread*) { log("outbound-disconnect"); };

    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#127.0.0.1:" + UpPort() + "\r\n"));
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Send("200 news ready\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");
    ASSERT_TRUE(server.Send("381 more\r\n"));
    EXPECT_EQ(reader.RecvLine(), "381 more\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO PASS p\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO PASS p\r\n");
    server.Close();
    EXPECT_TRUE(reader.WaitClosed());
    reader.Close();  // seeing the end, the newsreader closes too
    ASSERT_TRUE(WaitNoThreads());

    std::lock_guard<std::mutex> lk(lock);
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "check 127.0.0.1:" + UpPort(), "outbound",
                                                "outbound-data 381 more\r\n", "execute AUTHINFO PASS p\r\n",
                                                "outbound-disconnect", "disconnect"}));
}

TEST_F(Nntp, ModeReaderIsAnsweredAndOnlyTheLatestIsReplayedOnce) {
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("mode reader\r\n"));
    EXPECT_EQ(reader.RecvLine(), "200 OK\r\n");
    ASSERT_TRUE(reader.Send("MODE READERS please\r\n"));
    EXPECT_EQ(reader.RecvLine(), "200 OK\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#127.0.0.1:" + UpPort() + "\r\n"));
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Send("200 hello\r\n"));
    EXPECT_EQ(server.RecvLine(), "MODE READERS please\r\n");
    ASSERT_TRUE(server.Send("200 posting allowed\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");
    EXPECT_TRUE(server.Silent(100));
    // The upstream's greeting and MODE READER reply were consumed by the proxy.
    EXPECT_TRUE(reader.Silent(100));
}

TEST_F(Nntp, FailedLoginKeepsModeReaderAndPortForTheNextLogin) {
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("MODE READER\r\n"));
    EXPECT_EQ(reader.RecvLine(), "200 OK\r\n");

    // Refused: the socket message gives two lines.
    const std::string dead = std::to_string(testing_support::UnusedPort());
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#127.0.0.1:" + dead + "\r\n"));
    EXPECT_EQ(reader.RecvLine(), "-ERR [EIdSocketError] Socket Error # 10061\r\n");
    EXPECT_EQ(reader.RecvLine(), "Connection refused.\r\n");

    // A host that does not resolve, with the live port ...
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#no-such-host.test:" + UpPort() + "\r\n"));
    EXPECT_EQ(reader.RecvLine(), "-ERR [EIdSocketError] Socket Error # 11001\r\n");
    EXPECT_EQ(reader.RecvLine(), "Host not found.\r\n");
    // ... then a line naming no port reuses that port, not the default.
    ASSERT_TRUE(reader.Send("AUTHINFO USER v#127.0.0.1\r\n"));
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 hello\r\n"));
    EXPECT_EQ(server.RecvLine(), "MODE READER\r\n");
    ASSERT_TRUE(server.Send("200 ok\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER v\r\n");
}

// The bracketed IPv6 form reaches a server listening on ::1.
TEST_F(Nntp, IPv6LoginReachesItsServer) {
    if (!testing_support::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    PeerListener server6(sock::Address::Loopback(sock::Family::kIPv6));
    ASSERT_NE(server6.Port(), 0);
    for (const std::string& hostPort : {"[::1]:" + std::to_string(server6.Port()), std::string("[::1]")}) {
        SCOPED_TRACE(hostPort);
        Peer reader = Reader();
        if (hostPort == "[::1]") {
            // No port: the one of the login before, which names it.
            ASSERT_TRUE(
                reader.Send("AUTHINFO USER u#no-such-host.test:" + std::to_string(server6.Port()) + "\r\n"));
            EXPECT_EQ(reader.RecvLine(), "-ERR [EIdSocketError] Socket Error # 11001\r\n");
            EXPECT_EQ(reader.RecvLine(), "Host not found.\r\n");
        }
        ASSERT_TRUE(reader.Send("AUTHINFO USER u#" + hostPort + "\r\n"));
        Peer server = server6.Accept();
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 hello\r\n"));
        EXPECT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");
        ASSERT_TRUE(server.Send("381 more\r\n"));
        EXPECT_EQ(reader.RecvLine(), "381 more\r\n");
    }
}

// Deactivation reaches a login wherever its connect waits, in a name lookup
// that never answers or a connect to a server that never answers, and ends
// well within TerminateWaitTime; the lookup is abandoned, not waited for.
TEST_F(Nntp, DeactivationEndsPendingLookupsAndConnects) {
    testing_support::BlackHole hole;
    names.Hang("hang.test");
    std::atomic<int> checks{0};
    proxy.OnCheckHostPort = [&](TIdMappedPortThread*, const std::string&, std::string&, std::string&) {
        ++checks;
    };
    proxy.TerminateWaitTime = 20000;
    for (const std::string& hostPort :
         {std::string("hang.test:119"), "127.0.0.1:" + std::to_string(hole.Port())}) {
        SCOPED_TRACE(hostPort);
        const bool lookup = hostPort.rfind("hang.test", 0) == 0;
        if (!lookup && !hole.Works()) continue;  // no server that never answers here
        const int before = checks;
        Peer reader = Reader();
        ASSERT_TRUE(reader.Send("AUTHINFO USER u#" + hostPort + "\r\n"));
        if (lookup)
            ASSERT_TRUE(
                testing_support::WaitUntil([] { return testing_support::FakeResolver::Hanging() == 1; }));
        else
            ASSERT_TRUE(testing_support::WaitUntil([&] { return checks == before + 1; }));

        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(proxy.SetActive(false));
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(proxy.TerminateWaitTime / 2));
        EXPECT_FALSE(proxy.Active());
        EXPECT_EQ(proxy.LiveThreadCount(), 0u);
        EXPECT_TRUE(reader.WaitClosed());
        proxy.SetActive(true);
    }
    EXPECT_EQ(testing_support::FakeResolver::Hanging(), 1) << "the lookup was answered, not abandoned";
}

// The threads of this process; -1 where the system does not tell.
long ProcessThreads() {
#if defined(__linux__)
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
#endif
    return -1;
}

// Lookups that never answer hold a thread each, for ever. A connection has
// one at a time: a login to another name waits for it, one to the same name
// shares its answer. The server's lookups, those of ended connections
// included, stay within its connection limit: past it a login by name is
// refused at once and one by address still works, until lookups end.
TEST_F(Nntp, NameLookupsAreOnePerConnectionAndBoundedByTheConnectionLimit) {
    using testing_support::FakeResolver;
    proxy.SetActive(false);
    proxy.MaxConnections = 5;
    proxy.ConnectTimeoutMs = 200;
    proxy.SetActive(true);
    const long threadsBefore = ProcessThreads();
    const std::string timedOut = "-ERR [EIdConnectTimeout] Connect timed out.\r\n";
    const std::string earlier =
        "-ERR [EIdConnectTimeout] Connect timed out: the name lookup of an earlier login has not ended.\r\n";
    for (const char* name : {"hang0.test", "hang1.test", "hang2.test", "hang3.test", "hang9.test"})
        names.Hang(name);

    std::vector<Peer> readers;
    readers.reserve(5);
    for (int i = 0; i < 5; ++i) readers.push_back(Reader());
    // Four logins each to names that never answer, then the first name again.
    for (const char* name : {"hang0.test", "hang1.test", "hang2.test", "hang3.test", "HANG0.test"}) {
        SCOPED_TRACE(name);
        for (Peer& reader : readers) ASSERT_TRUE(reader.Send("AUTHINFO USER u#"s + name + "\r\n"));
        const bool again = std::string(name) == "hang0.test" || std::string(name) == "HANG0.test";
        for (Peer& reader : readers) EXPECT_EQ(reader.RecvLine(), again ? timedOut : earlier);
        EXPECT_EQ(proxy.NameLookupsRunning(), 5);
    }
    EXPECT_TRUE(testing_support::WaitUntil([] { return FakeResolver::Hanging() == 5; }));
    EXPECT_EQ(FakeResolver::Lookups(), 5) << "a connection ran a second lookup";
    if (threadsBefore > 0) {
        // The listener, five connection threads and five lookup threads,
        // with room for threads of earlier tests that have not quite ended.
        EXPECT_LE(ProcessThreads() - threadsBefore, 1 + 5 + 5 + 3);
    }

    // The connections end; their lookups still run and still count.
    readers.clear();
    ASSERT_TRUE(WaitNoThreads());
    EXPECT_EQ(proxy.NameLookupsRunning(), 5);
    {
        Peer reader = Reader();
        ASSERT_TRUE(reader.Send("AUTHINFO USER u#hang9.test\r\n"));
        EXPECT_EQ(reader.RecvLine(),
                  "-ERR [EIdException] Too many name lookups are running (5 at most); try again later, "
                  "or log in with an address\r\n");
        ASSERT_TRUE(reader.Send("AUTHINFO USER u#127.0.0.1:" + UpPort() + "\r\n"));
        Peer server = upstream.Accept();
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 news\r\n"));
        EXPECT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");
    }
    EXPECT_EQ(FakeResolver::Lookups(), 5);

    // Once the name service answers, the places are free again.
    names.Release();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return proxy.NameLookupsRunning() == 0; }));
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#news.test:" + UpPort() + "\r\n"));
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 news\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");
}

TEST_F(Nntp, CommandsBeforeLogin) {
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("\r\n   \r\nHELP\r\n"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.RecvLine(), "-ERR command must be either USER or QUIT\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO PASS secret\r\nAUTHINFO\r\n"));
    EXPECT_TRUE(reader.Silent(150)) << "AUTHINFO other than USER must get no answer";
    // After a login line with a user part, unknown lines get no answer ...
    ASSERT_TRUE(reader.Send("AUTHINFO USER reader1\r\n"));
    EXPECT_EQ(reader.RecvLine(), "-ERR [EIdException] Host is empty\r\n");
    ASSERT_TRUE(reader.Send("HELP\r\n"));
    EXPECT_TRUE(reader.Silent(150));
    // ... until a login with an empty user part.
    ASSERT_TRUE(reader.Send("AUTHINFO USER #no-such-host.test\r\nHELP\r\n"));
    EXPECT_EQ(reader.RecvLine(), "-ERR [EIdSocketError] Socket Error # 11001\r\n");
    EXPECT_EQ(reader.RecvLine(), "Host not found.\r\n");
    EXPECT_EQ(reader.RecvLine(), "-ERR command must be either USER or QUIT\r\n");
    // QUIT in any case, followed by anything: farewell and close.
    ASSERT_TRUE(reader.Send("quit now\r\n"));
    EXPECT_EQ(reader.RecvUntilClosed(), "+OK Tarnwick signing off\r\n");
    EXPECT_FALSE(upstream.Accept(50).Valid());
}

TEST_F(Nntp, OverLongLineIsReportedAndSkipped) {
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send(std::string(16383, 'x') + "\r\n"));  // exactly 16384 bytes
    EXPECT_EQ(reader.RecvLine(), "-ERR command must be either USER or QUIT\r\n");
    ASSERT_TRUE(reader.Send(std::string(20000, 'y') + "\r\nQUIT\r\n"));
    EXPECT_EQ(reader.RecvLine(), "-ERR [EIdReadLnMaxLineLengthExceeded] Max line length exceeded.\r\n");
    EXPECT_EQ(reader.RecvUntilClosed(), "+OK Tarnwick signing off\r\n");
}

// A newsreader that sends its login and its password in one segment, and
// an upstream that sends more than its greeting line: nothing may wait.
TEST_F(Nntp, BytesBeyondTheDialogueAreRelayedAtOnce) {
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("AUTHINFO USER u#127.0.0.1:" + UpPort() + "\r\nAUTHINFO PASS secret\r\n"));
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Send("200 hello\r\n100 extra line\r\n"));
    const std::string both = "AUTHINFO USER u\r\nAUTHINFO PASS secret\r\n";
    EXPECT_EQ(server.Recv(both.size(), 10000), both);
    EXPECT_EQ(reader.RecvLine(10000), "100 extra line\r\n");
}

// Bytes that came with the login line are relayed from the dialogue's
// buffer; what follows must go through once, not bring them out again.
// With a user part the login goes upstream; without one the proxy answers
// it itself.
TEST_F(Nntp, BytesThatCameWithTheLoginAreRelayedOnce) {
    const struct {
        const char* user;
        std::string serverGetsFirst;
    } cases[] = {
        {"u", "AUTHINFO USER u\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("user '") + c.user + "'");
        Peer reader = Reader();
        ASSERT_TRUE(reader.Send(std::string("AUTHINFO USER ") + c.user + "#127.0.0.1:" + UpPort() +
                                "\r\nAUTHINFO PASS secret\r\n"));
        Peer server = upstream.Accept();
        ASSERT_TRUE(server.Send("200 hello\r\n"));
        // A newsreader that does not wait for answers sends on at once.
        ASSERT_TRUE(reader.Send("GROUP misc\r\n"));
        ASSERT_TRUE(reader.Send("QUIT\r\n"));
        reader.ShutdownSend();
        EXPECT_EQ(server.RecvUntilClosed(),
                  c.serverGetsFirst + "AUTHINFO PASS secret\r\nGROUP misc\r\nQUIT\r\n");
    }
}

TEST_F(Nntp, RelaysBinaryDataBothWaysAfterLogin) {
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("AUTHINFO USER #127.0.0.1:" + UpPort() + "\r\n"));
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Send("200 hello\r\n"));
    EXPECT_EQ(reader.RecvLine(), "281 Accepted\r\n");

    const std::string up = testing_support::AllByteValues(300000);
    const std::string down = testing_support::AllByteValues(400000).substr(3);
    std::string gotUp;
    std::thread t([&] { gotUp = server.Recv(up.size(), 20000); });
    ASSERT_TRUE(reader.Send(up));
    ASSERT_TRUE(server.Send(down));
    t.join();
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(reader.Recv(down.size(), 20000) == down);

    // The upstream closes right after sending: the data arrives, then the close.
    ASSERT_TRUE(server.Send("205 bye\r\n"));
    server.Close();
    EXPECT_EQ(reader.RecvUntilClosed(), "205 bye\r\n");
    reader.Close();
    EXPECT_TRUE(WaitNoThreads());
}

TEST_F(Nntp, AllowedConnectAttemptsLimitsPassesPerConnection) {
    proxy.SetActive(false);
    proxy.SetAllowedConnectAttempts(2);
    proxy.SetActive(true);
    for (int connection = 0; connection < 2; ++connection) {
        Peer reader = Reader();
        ASSERT_TRUE(reader.Send("HELP\r\n"));
        EXPECT_EQ(reader.RecvLine(), "-ERR command must be either USER or QUIT\r\n");
        ASSERT_TRUE(reader.Send("MODE READER\r\n"));
        EXPECT_EQ(reader.RecvUntilClosed(), "200 OK\r\n") << "closed after the second pass";
    }
    proxy.SetActive(false);
    proxy.SetAllowedConnectAttempts(0);
    proxy.SetActive(true);
    Peer reader = Reader();
    ASSERT_TRUE(reader.Send("HELP\r\nHELP\r\n"));
    EXPECT_EQ(reader.RecvUntilClosed(), "-ERR command must be either USER or QUIT\r\n");

    proxy.SetAllowedConnectAttempts(-7);
    EXPECT_EQ(proxy.AllowedConnectAttempts(), -1);
}

TEST_F(Nntp, ReaderLeavingDuringTheDialogueEndsItsThread) {
    {
        Peer reader = Reader();
        ASSERT_TRUE(reader.Send("MODE READER\r\nAUTHINFO USER u#127.0.0"));  // part of a line
        EXPECT_EQ(reader.RecvLine(), "200 OK\r\n");
        ASSERT_EQ(proxy.LiveThreadCount(), 1u);
    }
    EXPECT_TRUE(WaitNoThreads());
    EXPECT_FALSE(upstream.Accept(50).Valid()) << "nothing may go upstream";

    // Half-close: the reader shuts down its sending side but keeps reading.
    Peer reader = Reader();
    reader.ShutdownSend();
    EXPECT_TRUE(reader.WaitClosed());
    EXPECT_TRUE(WaitNoThreads());
}

TEST_F(Nntp, DeactivationClosesRelaysAndDialogues) {
    std::vector<Peer> readers, servers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(Reader());
        ASSERT_TRUE(readers.back().Send("AUTHINFO USER u#127.0.0.1:" + UpPort() + "\r\n"));
        servers.push_back(upstream.Accept());
        ASSERT_TRUE(servers.back().Send("200 hello\r\n"));
        EXPECT_EQ(servers.back().RecvLine(), "AUTHINFO USER u\r\n");
    }
    readers.push_back(Reader());  // still in the dialogue
    // An upstream that stalls after accepting: the dialogue waits for its greeting.
    readers.push_back(Reader());
    ASSERT_TRUE(readers.back().Send("AUTHINFO USER u#127.0.0.1:" + UpPort() + "\r\n"));
    servers.push_back(upstream.Accept());
    ASSERT_EQ(proxy.LiveThreadCount(), 5u);

    proxy.SetActive(false);
    EXPECT_FALSE(proxy.Active());
    EXPECT_EQ(proxy.LiveThreadCount(), 0u);
    for (auto& r : readers) EXPECT_TRUE(r.WaitClosed(2000));
    for (auto& s : servers) EXPECT_TRUE(s.WaitClosed(2000));
}

}  // namespace

namespace {

// A server is freed only as a TIdServerInstance, which stops it first.
static_assert(!std::is_destructible_v<TIdMappedNNTP>);
static_assert(!std::is_destructible_v<TIdMappedPortTCP>);

// Freeing an active server stops it before any of its members are gone:
// its connection threads still read them until they end.
TEST(NntpLifetime, FreeingAnActiveServerStopsItFirst) {
    PeerListener upstream;
    auto proxy = std::make_unique<TIdServerInstance<TIdMappedNNTP>>();
    proxy->DefaultPort = 0;
    proxy->SetActive(true);
    const int port = proxy->Bindings[0].BoundPort;

    Peer inDialogue = Peer::Connect(port);
    EXPECT_EQ(inDialogue.RecvLine(), kGreeting);
    Peer relayed = Peer::Connect(port);
    EXPECT_EQ(relayed.RecvLine(), kGreeting);
    ASSERT_TRUE(relayed.Send("AUTHINFO USER u#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n"));
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Send("200 hi\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER u\r\n");

    proxy.reset();
    EXPECT_TRUE(inDialogue.WaitClosed());
    EXPECT_TRUE(relayed.WaitClosed());
    EXPECT_TRUE(server.WaitClosed());
}

}  // namespace
