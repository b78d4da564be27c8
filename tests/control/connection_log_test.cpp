// The connection log: the line a session record becomes, the daily files
// and their retention, and the running proxy with real sockets: the line
// of each way a session ends, the refusals with their reasons, a password
// never written, and the setting that turns the log off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "control/ConnectionLog.h"
#include "control/DMProxy.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

using namespace control_test;
using testing_support::Expect;
using testing_support::kGreeting;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::WaitUntil;

namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

std::chrono::system_clock::time_point At(int y, unsigned m, unsigned d, std::chrono::milliseconds time = {}) {
    return sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)) + time;
}

TEST(ConnectionLogLine, FieldsQuotingAndTheFormsOfAnAddress) {
    TIdSessionRecord full;
    full.Started = At(2026, 12, 16, 14h + 20min + 5s + 123ms);
    full.Duration = 12345ms;
    full.ClientAddress = "192.0.2.7";
    full.ClientPort = 51234;
    full.LoggedIn = true;
    full.User = "alice";
    full.TargetHost = "news.example.com";
    full.TargetPort = 119;
    full.TargetAddress = "198.51.100.5";
    full.BytesFromClient = 120;
    full.BytesToClient = 48213;
    full.Ending = "closed by client";

    TIdSessionRecord v6 = full;
    v6.ClientAddress = "2001:db8::7";
    v6.TargetHost = "2001:db8:1::5";
    v6.TargetPort = 563;
    v6.TargetAddress = "2001:db8:1::5";

    // Client texts cannot split the line or fake a field.
    TIdSessionRecord odd = full;
    odd.User = "bob\" end=\"QUIT\\\x01\xE9";
    odd.TargetAddress.clear();
    odd.BytesFromClient = odd.BytesToClient = 0;
    odd.Ending = "QUIT";
    odd.LoginFailure = "refused: Target 127.0.0.1:22 refused: an address of this gateway";

    TIdSessionRecord refused;
    refused.Started = At(2026, 1, 2, 3h + 4min + 5s + 6ms);
    refused.ClientAddress = "203.0.113.9";
    refused.ClientPort = 40000;
    refused.Ending = "refused: not in ClientAllowList";

    // Which legs were TLS, after the fields a clear session has.
    TIdSessionRecord clientTls = full;
    clientTls.ClientTlsVersion = "TLSv1.3";
    TIdSessionRecord bothTls = clientTls;
    bothTls.ServerTlsVersion = "TLSv1.2";
    TIdSessionRecord serverTls = full;
    serverTls.ServerTlsVersion = "TLSv1.3";

    struct Case {
        const TIdSessionRecord* record;
        const char* line;
    };
    const Case cases[] = {
        {&clientTls,
         "2026-12-16T14:20:05.123Z client=192.0.2.7:51234 user=\"alice\" target=\"news.example.com:119\" "
         "address=198.51.100.5 from_client=120 to_client=48213 duration=12.345 end=\"closed by client\" "
         "tls=client"},
        {&bothTls,
         "2026-12-16T14:20:05.123Z client=192.0.2.7:51234 user=\"alice\" target=\"news.example.com:119\" "
         "address=198.51.100.5 from_client=120 to_client=48213 duration=12.345 end=\"closed by client\" "
         "tls=client,server"},
        {&serverTls,
         "2026-12-16T14:20:05.123Z client=192.0.2.7:51234 user=\"alice\" target=\"news.example.com:119\" "
         "address=198.51.100.5 from_client=120 to_client=48213 duration=12.345 end=\"closed by client\" "
         "tls=server"},
        {&full,
         "2026-12-16T14:20:05.123Z client=192.0.2.7:51234 user=\"alice\" target=\"news.example.com:119\" "
         "address=198.51.100.5 from_client=120 to_client=48213 duration=12.345 end=\"closed by client\""},
        {&v6,
         "2026-12-16T14:20:05.123Z client=[2001:db8::7]:51234 user=\"alice\" target=\"[2001:db8:1::5]:563\" "
         "address=2001:db8:1::5 from_client=120 to_client=48213 duration=12.345 end=\"closed by client\""},
        {&odd,
         "2026-12-16T14:20:05.123Z client=192.0.2.7:51234 user=\"bob\\\" end=\\\"QUIT\\\\\\x01\\xE9\" "
         "target=\"news.example.com:119\" address=- from_client=0 to_client=0 duration=12.345 end=\"QUIT\" "
         "failed=\"refused: Target 127.0.0.1:22 refused: an address of this gateway\""},
        {&refused,
         "2026-01-02T03:04:05.006Z client=203.0.113.9:40000 user=- target=- address=- from_client=0 "
         "to_client=0 duration=0.000 end=\"refused: not in ClientAllowList\""},
    };
    for (const Case& c : cases) EXPECT_EQ(ConnectionLogLine(*c.record), c.line);
}

// A folder of its own below the system's temporary folder, removed after.
class TempFolder {
public:
    TempFolder() {
        path_ =
            fs::temp_directory_path() /
            ("tarnwick-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "old\r\n"; }

TEST(DailyLogFiles, OneFilePerDayOneLinePerWriteAndOldFilesRemoved) {
    TempFolder temp;
    const fs::path folder = temp.Path() / "Brindlecote" / "Tarnwick";
    fs::create_directories(temp.Path());
    // Kept three days: the 14th, 15th and 16th of December.
    TDailyLogFiles files(folder, 3);
    fs::create_directories(folder);
    for (const char* name :
         {"connections-2026-12-10.log", "connections-2026-12-13.log", "connections-2026-12-14.log",
          "connections-2026-12-15.log", "notes.txt", "connections-old.log"})
        Touch(folder / name);

    files.Write("first", At(2026, 12, 16, 23h + 59min));
    files.Write("second", At(2026, 12, 16, 23h + 59min + 30s));
    EXPECT_EQ(ReadFile(folder / "connections-2026-12-16.log"), "first\r\nsecond\r\n");
    for (const char* gone : {"connections-2026-12-10.log", "connections-2026-12-13.log"})
        EXPECT_FALSE(fs::exists(folder / gone)) << gone;
    for (const char* kept :
         {"connections-2026-12-14.log", "connections-2026-12-15.log", "notes.txt", "connections-old.log"})
        EXPECT_TRUE(fs::exists(folder / kept)) << kept;

    // The next day starts a new file and lets one more go.
    files.Write("third", At(2026, 12, 17, 5min));
    EXPECT_EQ(ReadFile(folder / "connections-2026-12-17.log"), "third\r\n");
    EXPECT_EQ(ReadFile(folder / "connections-2026-12-16.log"), "first\r\nsecond\r\n");
    EXPECT_FALSE(fs::exists(folder / "connections-2026-12-14.log"));
    EXPECT_TRUE(fs::exists(folder / "connections-2026-12-15.log"));

    // A missing folder is created.
    TDailyLogFiles fresh(temp.Path() / "new", 14);
    fresh.Write("line", At(2027, 2, 3));
    EXPECT_EQ(ReadFile(temp.Path() / "new" / "connections-2027-02-03.log"), "line\r\n");
}

// The proxy of a test with its log lines captured.
class ConnectionLogTest : public StoreTest {
protected:
    std::unique_ptr<TDMProxy> Start(int port) {
        PutString("ListenPort", std::to_string(port));
        auto proxy = std::make_unique<TestProxy>(platform_);
        proxy->SetConnectionLogWriter([this](const std::string& line) {
            std::lock_guard<std::mutex> lk(lock_);
            lines_.push_back(line);
        });
        proxy->DataModuleCreate();
        return proxy;
    }
    // The next line logged (waits for it); empty when none came.
    std::string NextLine() {
        std::string line;
        WaitUntil([&] {
            std::lock_guard<std::mutex> lk(lock_);
            if (taken_ >= lines_.size()) return false;
            line = lines_[taken_++];
            return true;
        });
        return line;
    }
    std::size_t Logged() {
        std::lock_guard<std::mutex> lk(lock_);
        return lines_.size();
    }
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> lk(lock_);
        return lines_;
    }

    FakePlatform platform_;

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
};

bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// Every way a session ends, each with real sockets, and the line it leaves.
TEST_F(ConnectionLogTest, EachEndingGivesItsLine) {
    PeerListener upstream;
    const std::string up = std::to_string(upstream.Port());
    const int closed = testing_support::UnusedPort();
    PutString("TargetAllowList", "127.0.0.1:" + up + " 127.0.0.1:" + std::to_string(closed));
    PutString("LoginTimeout", "1");
    const int port = testing_support::UnusedPort();
    auto proxy = Start(port);
    ASSERT_TRUE(proxy->ServerActive());

    const std::string target = " target=\"127.0.0.1:" + up + "\" address=127.0.0.1 ";
    // A logged-in session: the server greets, takes the login, and one
    // more line goes each way through the relay.
    auto login = [&](Peer& reader, Peer& server) {
        ASSERT_TRUE(Expect(reader, kGreeting));
        ASSERT_TRUE(reader.Send("AUTHINFO USER carol#127.0.0.1:" + up + "\r\n"));
        server = upstream.Accept();
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(server.Send("200 news\r\n"));
        ASSERT_EQ(server.RecvLine(), "AUTHINFO USER carol\r\n");
        ASSERT_TRUE(server.Send("381 more\r\n"));  // 10 bytes to the client
        ASSERT_EQ(reader.RecvLine(), "381 more\r\n");
        ASSERT_TRUE(reader.Send("AUTHINFO PASS secret\r\n"));  // 22 from it
        ASSERT_EQ(server.RecvLine(), "AUTHINFO PASS secret\r\n");
    };

    struct Case {
        const char* name;
        std::function<void(Peer& reader, Peer& server)> act;
        std::vector<std::string> parts;  // each in the line
    };
    const std::vector<Case> cases = {
        {"QUIT before the login",
         [&](Peer& reader, Peer&) {
             ASSERT_TRUE(Expect(reader, kGreeting));
             ASSERT_TRUE(reader.Send("QUIT\r\n"));
             EXPECT_TRUE(reader.WaitClosed());
         },
         {" user=- target=- address=- from_client=0 to_client=0 ", " end=\"QUIT\""}},
        {"closed by the client before the login",
         [&](Peer& reader, Peer&) {
             ASSERT_TRUE(Expect(reader, kGreeting));
             reader.Close();
         },
         {" user=- target=- ", " end=\"closed by client\""}},
        {"no login in time",
         [&](Peer& reader, Peer&) {
             ASSERT_TRUE(Expect(reader, kGreeting));
             EXPECT_TRUE(reader.WaitClosed(30000));
         },
         {" user=- ", " end=\"timeout\""}},
        {"a refused target, then QUIT",
         [&](Peer& reader, Peer&) {
             ASSERT_TRUE(Expect(reader, kGreeting));
             ASSERT_TRUE(reader.Send("AUTHINFO USER dave#127.0.0.1:22\r\n"));
             EXPECT_EQ(reader.RecvLine().rfind("-ERR [EIdTargetRefused] ", 0), 0u);
             ASSERT_TRUE(reader.Send("QUIT\r\n"));
             EXPECT_TRUE(reader.WaitClosed());
         },
         {" user=\"dave\" target=\"127.0.0.1:22\" address=- ",
          " end=\"QUIT\" failed=\"refused: Target 127.0.0.1:22 refused: "}},
        {"a server that does not answer, then closed by the client",
         [&](Peer& reader, Peer&) {
             ASSERT_TRUE(Expect(reader, kGreeting));
             ASSERT_TRUE(reader.Send("AUTHINFO USER erin#127.0.0.1:" + std::to_string(closed) + "\r\n"));
             // The socket error's message takes two lines.
             EXPECT_EQ(reader.RecvLine(), "-ERR [EIdSocketError] Socket Error # 10061\r\n");
             EXPECT_EQ(reader.RecvLine(), "Connection refused.\r\n");
             reader.Close();
         },
         {" user=\"erin\" target=\"127.0.0.1:" + std::to_string(closed) + "\" address=- ",
          " end=\"closed by client\" failed=\"[EIdSocketError] Socket Error # 10061 Connection refused.\""}},
        {"closed by the server after the login",
         [&](Peer& reader, Peer& server) {
             login(reader, server);
             server.Close();
             EXPECT_TRUE(reader.WaitClosed());
         },
         {" user=\"carol\"" + target + "from_client=22 to_client=10 ", " end=\"closed by server\""}},
        {"closed by the client after the login",
         [&](Peer& reader, Peer& server) {
             login(reader, server);
             reader.Close();
             EXPECT_TRUE(server.WaitClosed());
         },
         {" user=\"carol\"" + target + "from_client=22 to_client=10 ", " end=\"closed by client\""}},
        {"reset by the client after the login",
         [&](Peer& reader, Peer& server) {
             login(reader, server);
             reader.Reset();
             EXPECT_TRUE(server.WaitClosed());
         },
         {" user=\"carol\"" + target,
          testing_support::AbortiveCloseIsOrderly()
              ? " end=\"closed by client\""
              : " end=\"error: [EIdSocketError] Socket Error # 10054 Connection reset by peer.\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Peer reader = Peer::Connect(port);
            ASSERT_TRUE(reader.Valid());
            Peer server;
            c.act(reader, server);
        }
        const std::string line = NextLine();
        ASSERT_FALSE(line.empty()) << "no line logged";
        EXPECT_TRUE(Has(line, " client=127.0.0.1:")) << line;
        for (const std::string& part : c.parts) EXPECT_TRUE(Has(line, part)) << part << "\n" << line;
    }
    // The password went through the relay and was counted, never written.
    for (const std::string& line : All()) EXPECT_FALSE(Has(line, "secret")) << line;

    // A session still relaying when the proxy stops.
    {
        Peer reader = Peer::Connect(port);
        Peer server;
        login(reader, server);
        proxy->StopServer();
        const std::string line = NextLine();
        EXPECT_TRUE(Has(line, " user=\"carol\"" + target + "from_client=22 to_client=10 ")) << line;
        EXPECT_TRUE(Has(line, " end=\"stopped\"")) << line;
    }

    // The standard dialogue: a refused login answered with 481, then QUIT.
    PutString("StandardReplies", "1");
    proxy->StartServer();
    {
        Peer reader = Peer::Connect(port);
        ASSERT_TRUE(Expect(reader, kGreeting));
        ASSERT_TRUE(reader.Send("AUTHINFO USER frank#127.0.0.1:23\r\n"));
        EXPECT_EQ(reader.RecvLine().rfind("481 ", 0), 0u);
        ASSERT_TRUE(reader.Send("QUIT\r\n"));
        EXPECT_EQ(reader.RecvLine().rfind("205 ", 0), 0u);
        EXPECT_TRUE(reader.WaitClosed());
    }
    const std::string line = NextLine();
    EXPECT_TRUE(Has(line, " user=\"frank\" target=\"127.0.0.1:23\" address=- ")) << line;
    EXPECT_TRUE(Has(line, " end=\"QUIT\" failed=\"refused: Target 127.0.0.1:23 refused: ")) << line;
}

TEST_F(ConnectionLogTest, SettingTextsAreCheckedByName) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"ConnectionLog", "0", nullptr},
        {"ConnectionLog", " 1 ", nullptr},
        {"ConnectionLog", "yes", "Invalid ConnectionLog \"yes\": the value must be 0 or 1"},
        {"ConnectionLogDays", "3650", nullptr},
        {"ConnectionLogDays", "0",
         "Invalid ConnectionLogDays \"0\": the value must be a whole number of days from 1 to 3650"},
        {"ConnectionLogDays", "3651",
         "Invalid ConnectionLogDays \"3651\": the value must be a whole number of days from 1 to 3650"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        SetUp();
        PutString(c.name, c.text);
        FakePlatform service = ServiceHost();  // loads the settings, runs no proxy
        TestProxy proxy(service);
        std::string error = "(no error)";
        try {
            proxy.DataModuleCreate();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error ? c.error : "(no error)");
        TearDown();
    }
}

#ifdef _WIN32
// The Windows build writes to the daily file in the common application-data
// folder, a session's line as it ends. The file is put back as it was:
// removed when the test created it, else cut back to its former length
// (one test, so that no other test's check shares the file meanwhile).
TEST_F(ConnectionLogTest, OnWindowsEachSessionIsOneLineOfTheDailyFile) {
    const char* programData = std::getenv("ProgramData");
    ASSERT_NE(programData, nullptr);
    const fs::path folder = fs::path(programData) / "Brindlecote" / "Tarnwick";
    const auto now = std::chrono::system_clock::now();
    const fs::path file = folder / TDailyLogFiles::FileName(std::chrono::floor<std::chrono::days>(now));
    std::error_code ec;
    const bool existed = fs::exists(file, ec);
    const std::uintmax_t size = existed ? fs::file_size(file, ec) : 0;

    const std::string marker = "connection log test " + std::to_string(now.time_since_epoch().count());
    OpenSystemConnectionLog(14)(marker);
    EXPECT_NE(ReadFile(file).find(marker + "\r\n"), std::string::npos);

    // The proxy with the system's writer: one line for one session.
    const int port = testing_support::UnusedPort();
    PutString("ListenPort", std::to_string(port));
    auto proxy = std::make_unique<TestProxy>(platform_);
    proxy->DataModuleCreate();
    std::string client;
    {
        Peer reader = Peer::Connect(port);
        ASSERT_TRUE(Expect(reader, kGreeting));
        client = "client=127.0.0.1:" + std::to_string(sock::LocalPort(reader.Handle())) + " ";
        ASSERT_TRUE(reader.Send("QUIT\r\n"));
        EXPECT_TRUE(reader.WaitClosed());
    }
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(file).find(client) != std::string::npos; }));
    proxy.reset();
    // Other test processes may write their sessions meanwhile, and an
    // earlier session may have had this client's port: only this client's
    // lines after the marker count.
    const std::string written = ReadFile(file);
    const std::size_t from = written.find(marker + "\r\n");
    std::istringstream lines(from == std::string::npos ? written : written.substr(from));
    int ours = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(client) == std::string::npos) continue;
        ++ours;
        EXPECT_EQ(line.back(), '\r') << "lines end with CR LF";
        EXPECT_NE(line.find(" end=\"QUIT\""), std::string::npos) << line;
    }
    EXPECT_EQ(ours, 1);

    if (existed)
        fs::resize_file(file, size, ec);
    else
        fs::remove(file, ec);
}
#endif

// Clients the listener turns away are logged with the reason; with the
// setting off nothing is logged at all.
TEST_F(ConnectionLogTest, RefusalsAreLoggedAndTheSettingTurnsTheLogOff) {
    const int port = testing_support::UnusedPort();
    PutString("ClientAllowList", "127.0.0.2");
    auto proxy = Start(port);
    struct Case {
        const char* allow;
        const char* total;
        const char* perClient;
        const char* ending;
    };
    const Case cases[] = {
        {"127.0.0.2", "", "", "refused: not in ClientAllowList"},
        {"", "1", "", "refused: MaxConnections reached"},
        {"", "", "1", "refused: MaxConnectionsPerClient reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        PutString("ClientAllowList", c.allow);
        PutString("MaxConnections", c.total);
        PutString("MaxConnectionsPerClient", c.perClient);
        proxy->ApplySettings();
        // Under a limit, one client takes the only place first.
        Peer first;
        if (*c.allow == '\0') {
            first = Peer::Connect(port);
            ASSERT_TRUE(Expect(first, kGreeting));
        }
        Peer second = Peer::Connect(port);
        EXPECT_TRUE(second.WaitClosed());
        const std::string line = NextLine();
        EXPECT_TRUE(Has(line, " client=127.0.0.1:")) << line;
        EXPECT_TRUE(Has(line, " user=- target=- address=- from_client=0 to_client=0 ")) << line;
        EXPECT_TRUE(Has(line, std::string(" end=\"") + c.ending + "\"")) << line;
        if (*c.allow == '\0') {
            first.Close();
            EXPECT_TRUE(Has(NextLine(), " end=\"closed by client\""));
        }
    }

    PutString("ClientAllowList", "");
    PutString("MaxConnections", "");
    PutString("MaxConnectionsPerClient", "");
    PutString("ConnectionLog", "0");
    proxy->ApplySettings();
    const std::size_t before = Logged();
    {
        Peer reader = Peer::Connect(port);
        ASSERT_TRUE(Expect(reader, kGreeting));
        ASSERT_TRUE(reader.Send("QUIT\r\n"));
        EXPECT_TRUE(reader.WaitClosed());
    }
    // The session's thread has ended once the proxy counts no connection.
    EXPECT_TRUE(WaitUntil([&] { return proxy->Server->LiveThreadCount() == 0; }));
    EXPECT_EQ(Logged(), before);
}

// A client refused over and over leaves a burst of lines, not one each;
// the next line of its address that is kept says how many were left out.
TEST_F(ConnectionLogTest, RefusalsOfOneAddressAreThinned) {
    const int port = testing_support::UnusedPort();
    PutString("ClientAllowList", "127.0.0.2");
    auto proxy = Start(port);
    ASSERT_TRUE(proxy->ServerActive());
    const int tries = kRefusalBurst + 15;
    for (int i = 0; i < tries; ++i) {
        Peer reader = Peer::Connect(port);
        // The line is handed over before the listener closes the socket.
        ASSERT_TRUE(reader.WaitClosed()) << i;
    }
    EXPECT_EQ(Logged(), static_cast<std::size_t>(kRefusalBurst));
    for (const std::string& line : All()) {
        EXPECT_TRUE(Has(line, " end=\"refused: not in ClientAllowList\"")) << line;
        EXPECT_FALSE(Has(line, "unlogged_refusals=")) << line;
    }
    // The address's first line after the window (SourceRateLimit shows
    // when) carries the count.
    TIdSessionRecord refused;
    refused.Ending = "refused: not in ClientAllowList";
    EXPECT_TRUE(
        Has(ConnectionLogLine(refused, 15), " end=\"refused: not in ClientAllowList\" unlogged_refusals=15"));
}

}  // namespace
