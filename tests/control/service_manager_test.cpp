// The proxy under a service manager: the notifications it sends to a
// notify socket (as systemd's Type=notify hands one over), the priorities
// its lines carry when standard error or output is the journal's stream,
// and a listener on an address the machine does not have yet.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "control/DMProxy.h"
#include "control/ServiceNotify.h"
#include "fake_platform.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/private_network.h"

using namespace control_test;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

// Sets an environment variable for the object's life, then puts back
// what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The service manager's end: a datagram socket bound to a path, or to a
// name in the abstract namespace, named in NOTIFY_SOCKET while it lives.
class NotifySocket {
public:
    explicit NotifySocket(bool abstract) {
        static int serial = 0;
        const std::string tag =
            "tarnwick-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        name_ = abstract ? "@" + tag : std::string(::testing::TempDir()) + tag;
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        abstract_ = abstract;
        // A name longer than the address holds stays unbound (Bound() says so).
        if (name_.size() + 1 > sizeof address.sun_path) return;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (abstract) address.sun_path[0] = '\0';
        const auto size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
        if (!abstract) ::unlink(name_.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
        env_ = std::make_unique<ScopedEnv>("NOTIFY_SOCKET", name_);
    }
    ~NotifySocket() {
        env_.reset();
        if (fd_ >= 0) ::close(fd_);
        if (!abstract_) ::unlink(name_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Bound() const { return bound_; }
    // The next datagram; empty when none came in time.
    std::string Next(int timeoutMs = 30000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return "";
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
    bool abstract_ = false;
    std::unique_ptr<ScopedEnv> env_;
};

TEST(ServiceNotify, EachCallIsOneDatagramToAPathOrAnAbstractName) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract name" : "path");
        NotifySocket manager(abstract);
        ASSERT_TRUE(manager.Bound());
        NotifyServiceReady("listening on *:119");
        EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=listening on *:119");
        NotifyServiceReloading("reloading\nthe settings");  // a line break would end the field
        EXPECT_EQ(manager.Next(), "RELOADING=1\nSTATUS=reloading the settings");
        SetServiceStatus("not listening");
        EXPECT_EQ(manager.Next(), "STATUS=not listening");
        NotifyServiceStopping();
        EXPECT_EQ(manager.Next(), "STOPPING=1");
    }
}

// ---- the program -----------------------------------------------------------

class ServiceManagerTest : public StoreTest {
protected:
    void Set(const std::string& name, const std::string& text) {
        ASSERT_NO_FATAL_FAILURE(RegAdd(root_, name, text));
    }
    // The program through a shell that first sets JOURNAL_STREAM to the
    // device and inode of the given descriptor's file, as a service
    // manager does for the stream it connects to the journal.
    std::unique_ptr<ChildProcess> StartWithJournal(const std::string& journalFile) {
        const std::string script = journalFile.empty()
                                       ? "exec \"$0\""
                                       : "JOURNAL_STREAM=$(stat -L -c %d:%i " + journalFile + ") exec \"$0\"";
        return std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", script, TARNWICK_EXE},
                                              root_);
    }
};

TEST_F(ServiceManagerTest, ReadyReloadingAndStoppingWithWhatItDoes) {
    NotifySocket manager(true);
    ASSERT_TRUE(manager.Bound());
    const int first = UnusedPort();
    Set("ListenPort", std::to_string(first));
    auto proxy = StartWithJournal("");
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=listening on *:" + std::to_string(first) + "; 0 live sessions")
        << proxy->Err();

    const int second = UnusedPort();
    Set("ListenPort", std::to_string(second));
    proxy->Signal(SIGHUP);
    EXPECT_EQ(manager.Next(), "RELOADING=1\nSTATUS=reloading the settings; 0 live sessions");
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=listening on *:" + std::to_string(second) +
                                  "; last reload applied; 0 live sessions");

    // A reload that cannot listen ends all the same, and says why: the
    // proxy goes on with the listener it had.
    auto blocker = std::make_unique<PeerListener>();
    Set("ListenPort", std::to_string(blocker->Port()));
    proxy->Signal(SIGHUP);
    EXPECT_EQ(manager.Next(), "RELOADING=1\nSTATUS=reloading the settings; 0 live sessions");
    EXPECT_EQ(manager.Next(),
              "READY=1\nSTATUS=listening on *:" + std::to_string(second) +
                  "; last reload failed: cannot listen on *:" + std::to_string(blocker->Port()) +
                  ": Address already in use; 0 live sessions");

    proxy->Signal(SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    EXPECT_EQ(proxy->Wait(), 0);
}

// The status follows the live sessions while the proxy runs: a newsreader
// that connects shows in the count, and leaving takes it out again; the
// event's text stays as it was.
TEST_F(ServiceManagerTest, StatusCountsTheLiveSessions) {
    NotifySocket manager(true);
    ASSERT_TRUE(manager.Bound());
    const int port = UnusedPort();
    Set("ListenPort", std::to_string(port));
    auto proxy = StartWithJournal("");
    const std::string listening = "listening on *:" + std::to_string(port);
    ASSERT_EQ(manager.Next(), "READY=1\nSTATUS=" + listening + "; 0 live sessions") << proxy->Err();

    Peer reader = Peer::Connect(port);
    ASSERT_TRUE(reader.Valid());
    EXPECT_EQ(reader.RecvLine(30000).substr(0, 3), "200");
    EXPECT_EQ(manager.Next(), "STATUS=" + listening + "; 1 live session");
    reader.Close();
    EXPECT_EQ(manager.Next(), "STATUS=" + listening + "; 0 live sessions");

    proxy->Signal(SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    EXPECT_EQ(proxy->Wait(), 0);
}

// A start that cannot listen, under a service manager that waits for it,
// ends the process with the reason in its status: the manager's restart
// policy applies at once instead of after its start timeout. Started by
// hand, it keeps running for a reload to mend (see ProgramTest).
TEST_F(ServiceManagerTest, StartThatCannotListenEndsTheProcessUnderAManager) {
    NotifySocket manager(true);
    ASSERT_TRUE(manager.Bound());
    PeerListener blocker;
    Set("ListenPort", std::to_string(blocker.Port()));
    auto proxy = StartWithJournal("");
    EXPECT_EQ(proxy->Wait(), 1);
    EXPECT_EQ(manager.Next(), "STATUS=not listening: cannot listen on *:" + std::to_string(blocker.Port()) +
                                  ": Address already in use");
}

// The settings check of a reload (`tarnwick --check-config` under systemd)
// tells its problems at error priority when standard error is the journal.
TEST_F(ServiceManagerTest, SettingsCheckTellsProblemsAtErrorPriority) {
    Set("ListenPort", "0");
    for (const char* journal : {"/proc/$$/fd/2", ""}) {
        SCOPED_TRACE(journal);
        const std::string head = journal[0] ? "<3>tarnwick: " : "tarnwick: ";
        const std::string script = std::string(journal[0] ? "JOURNAL_STREAM=$(stat -L -c %d:%i " : "") +
                                   journal + (journal[0] ? ") " : "") + "exec \"$0\" --check-config";
        ChildProcess check("/bin/sh", {"-c", script, TARNWICK_EXE}, root_);
        EXPECT_EQ(check.Wait(), 1);
        EXPECT_EQ(check.Err().rfind(head, 0), 0u) << check.Err();
        EXPECT_NE(check.Err().find("ListenPort"), std::string::npos) << check.Err();
    }
}

// Each line carries its priority on the stream that is the journal, and
// only there; a JOURNAL_STREAM naming another file changes nothing. The
// state lines are information, even the one that repeats a failure told
// as an error.
TEST_F(ServiceManagerTest, PrioritiesOnTheStreamThatIsTheJournal) {
    struct Case {
        const char* journal;  // the file JOURNAL_STREAM names
        const char* out;      // the head of the state lines on standard output
        const char* err;      // and on standard error
    };
    const Case cases[] = {
        {"/proc/$$/fd/2", "", "<3>"},
        {"/proc/$$/fd/1", "<6>", ""},
        {"/dev/null", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journal);
        auto blocker = std::make_unique<PeerListener>();
        const int port = blocker->Port();
        Set("ListenPort", std::to_string(port));
        Set("TargetAllowList", "127.0.0.1");
        auto proxy = StartWithJournal(c.journal);
        const std::string message = "cannot listen on *:" + std::to_string(port) + ": Address already in use";
        EXPECT_EQ(proxy->WaitForLine("Tarnwick"),
                  std::string(c.out) + "Tarnwick error binding socket: " + message);
        const std::string err = std::string(c.err) + "Tarnwick: " + message + "\n";
        EXPECT_TRUE(proxy->WaitForErr([&](const std::string& text) { return text.size() >= err.size(); }));
        EXPECT_EQ(proxy->Err(), err);

        // Information once it listens: the state line, and a session's line
        // in the connection log.
        blocker.reset();
        proxy->Signal(SIGHUP);
        EXPECT_EQ(proxy->WaitForLine("running"),
                  std::string(c.out) + "Tarnwick running on port " + std::to_string(port));
        {
            Peer reader = Peer::Connect(port);
            ASSERT_TRUE(testing_support::Expect(reader, testing_support::kGreeting));
        }
        const std::string logHead = std::string(c.err[0] ? "<6>" : "") + "20";
        EXPECT_TRUE(proxy->WaitForErr([&](const std::string& err) {
            return err.find("\n" + logHead) != std::string::npos;
        })) << proxy->Err();
        proxy->Signal(SIGTERM);
        EXPECT_EQ(proxy->Wait(), 0);
    }
}

// ---- an address the machine does not have yet ------------------------------

class AbsentAddressTest : public StoreTest {
protected:
    FakePlatform platform_;  // not NT: the proxy runs in this process
};

// In a network namespace of the test's own: the proxy listens on an
// address that no interface holds, says so, and serves it once the
// address is added.
TEST_F(AbsentAddressTest, ListensAtOnceAndServesWhenTheAddressArrives) {
    testing_support::PrivateNetwork net;
    if (!net.Ready()) GTEST_SKIP() << net.Why();
    const int port = UnusedPort();
    PutString("ListenPort", std::to_string(port));
    PutString("ListenAddress", "192.0.2.1");
    PutString("ClientAllowList", "192.0.2.0/24");  // the client connects from that address
    auto proxy = std::make_unique<TestProxy>(platform_);
    proxy->DataModuleCreate();
    ASSERT_TRUE(proxy->ServerActive());
    EXPECT_EQ(proxy->AbsentListenAddresses(), std::vector<std::string>{"192.0.2.1:" + std::to_string(port)});

    ASSERT_TRUE(net.Ip("addr add 192.0.2.1/32 dev lo"));
    sock::Address address;
    ASSERT_TRUE(sock::ParseAddress("192.0.2.1", address));
    Peer reader = Peer::Connect(address, port);
    ASSERT_TRUE(reader.Valid());
    EXPECT_TRUE(testing_support::Expect(reader, testing_support::kGreeting));
    EXPECT_TRUE(proxy->AbsentListenAddresses().empty());

    // An address of the loopback's block is the machine's own, though no
    // interface names it; every address is no address that could be absent.
    for (const char* own : {"127.0.0.2", "0.0.0.0"}) {
        PutString("ListenAddress", own);
        proxy->StopServer();
        proxy->StartServer();
        EXPECT_TRUE(proxy->AbsentListenAddresses().empty()) << own;
    }
}

}  // namespace
