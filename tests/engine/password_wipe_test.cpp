// No memory that held a newsreader's password is given back to the heap
// with the password still in it, on any path of the dialogue: the program's
// own allocation functions (replaced here, for this test program alone)
// look at every block freed on a thread other than the test's and count
// those that still hold the password. The newsreader, the news server and
// the test's own texts live on the test's thread and are not looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/wait.h"

namespace {

constexpr char kSecret[] = "Pw7-Zq3xKv9m";

std::atomic<bool> armed{false};
std::thread::id testThread;
std::atomic<int> unwipedFrees{0};
std::atomic<std::size_t> lastUnwipedSize{0};
// The start of the last such block, printable bytes as they are, others as
// '.', for the failure's message.
char lastUnwiped[97];

// Each block carries its size in front of it, for the look at its release.
constexpr std::size_t kHeader = 16;

void* Allocate(std::size_t n) {
    void* base = std::malloc(n + kHeader);
    if (!base) throw std::bad_alloc();
    std::memcpy(base, &n, sizeof n);
    // Zeroed, so that what a block holds when it is freed was written during
    // its own life: the heap may hand a thread memory another thread freed
    // (the test's own texts are not wiped), and some systems share one heap
    // between all threads.
    std::memset(static_cast<char*>(base) + kHeader, 0, n);
    return static_cast<char*>(base) + kHeader;
}

void Release(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - kHeader;
    if (armed.load(std::memory_order_relaxed) && std::this_thread::get_id() != testThread) {
        std::size_t n = 0;
        std::memcpy(&n, base, sizeof n);
        const char* bytes = static_cast<const char*>(p);
        if (std::search(bytes, bytes + n, kSecret, kSecret + sizeof kSecret - 1) != bytes + n) {
            const std::size_t shown = std::min(n, sizeof lastUnwiped - 1);
            for (std::size_t i = 0; i < shown; ++i)
                lastUnwiped[i] = bytes[i] >= 32 && bytes[i] < 127 ? bytes[i] : '.';
            lastUnwiped[shown] = '\0';
            lastUnwipedSize = n;
            ++unwipedFrees;
        }
    }
    std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

using testing_support::Expect;
using testing_support::Peer;
using testing_support::PeerListener;

namespace {

class PasswordWipe : public ::testing::Test {
protected:
    void SetUp() override {
        testThread = std::this_thread::get_id();
        unwipedFrees = 0;
        armed = true;
    }
    void TearDown() override {
        proxy.SetActive(false);
        armed = false;
    }
    void Start(bool standard) {
        proxy.SetActive(false);
        proxy.DefaultPort = 0;
        proxy.StandardReplies = standard;
        proxy.SetActive(true);
    }
    Peer Reader() {
        Peer p = Peer::Connect(proxy.Bindings[0].BoundPort);
        EXPECT_EQ(p.RecvLine().substr(0, 4), "200 ");
        return p;
    }
    bool SessionsGone() {
        return testing_support::WaitUntil([&] { return proxy.LiveThreadCount() == 0; });
    }

    testing_support::FakeResolver names;
    TIdServerInstance<TIdMappedNNTP> proxy;
    PeerListener upstream;
};

// The look itself: a password freed on another thread is seen, a wiped one
// is not.
TEST_F(PasswordWipe, TheLookSeesAPasswordFreedUnwiped) {
    static std::atomic<const char*> escaped{nullptr};  // the allocation must happen
    for (const bool wipe : {false, true}) {
        std::thread([wipe] {
            std::string s(40, ' ');
            std::memcpy(s.data() + 3, kSecret, sizeof kSecret - 1);
            escaped = s.data();
            if (wipe) std::memset(s.data(), 0, s.size());
        }).join();
    }
    EXPECT_EQ(unwipedFrees.load(), 1);
}

// Passwords that the dialogue reads itself: before any login, after a failed
// one, among other lines, in a line too long, in either form.
TEST_F(PasswordWipe, DialogueLeavesNoPasswordInFreedMemory) {
    const std::string pass = std::string("AUTHINFO PASS ") + kSecret + "\r\n";
    const std::string dead = std::to_string(testing_support::UnusedPort());
    struct Case {
        const char* name;
        std::string lines;  // sent in one piece, then QUIT
    };
    const Case cases[] = {
        {"password before any login", pass},
        {"password after a failed login", "AUTHINFO USER reader#127.0.0.1:" + dead + "\r\n" + pass},
        {"passwords among other lines", "MODE READER\r\n" + pass + "HELP\r\n" + pass + pass},
        {"a long password line", std::string("AUTHINFO PASS ") + kSecret + std::string(12000, 'z') + "\r\n"},
        {"password in a line too long",
         std::string("AUTHINFO PASS ") + kSecret + std::string(20000, 'y') + "\r\n"},
        {"password in a line cut by the newsreader's close", std::string("AUTHINFO PASS ") + kSecret},
    };
    for (const bool standard : {false, true}) {
        Start(standard);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (standard ? ", standard" : ", short"));
            unwipedFrees = 0;
            {
                Peer reader = Reader();
                const bool cut = c.lines.back() != '\n';
                ASSERT_TRUE(reader.Send(cut ? c.lines : c.lines + "QUIT\r\n"));
                if (cut) reader.ShutdownSend();
                reader.RecvUntilClosed();
            }
            ASSERT_TRUE(SessionsGone());
            EXPECT_EQ(unwipedFrees.load(), 0)
                << "a block of " << lastUnwipedSize.load() << " bytes: " << lastUnwiped;
        }
    }
}

// Passwords that the relay carries after the login, sent on their own or in
// the same piece as the login, in either form.
TEST_F(PasswordWipe, RelayedPasswordLeavesNoneInFreedMemory) {
    const std::string pass = std::string("AUTHINFO PASS ") + kSecret + "\r\n";
    const std::string login = "AUTHINFO USER reader#127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n";
    for (const bool standard : {false, true}) {
        Start(standard);
        for (const bool together : {false, true}) {
            SCOPED_TRACE(std::string(together ? "with the login" : "on its own") +
                         (standard ? ", standard" : ", short"));
            unwipedFrees = 0;
            {
                Peer reader = Reader();
                ASSERT_TRUE(reader.Send(together ? login + pass : login));
                Peer server = upstream.Accept();
                ASSERT_TRUE(server.Valid());
                ASSERT_TRUE(server.Send("200 news ready\r\n"));
                ASSERT_TRUE(Expect(server, "AUTHINFO USER reader\r\n"));
                ASSERT_TRUE(server.Send("381 password please\r\n"));
                ASSERT_TRUE(Expect(reader, "381 password please\r\n"));
                if (!together) {
                    ASSERT_TRUE(reader.Send(pass));
                }
                ASSERT_TRUE(Expect(server, pass));
                ASSERT_TRUE(server.Send("281 welcome\r\n"));
                ASSERT_TRUE(Expect(reader, "281 welcome\r\n"));
                ASSERT_TRUE(reader.Send("QUIT\r\n"));
                ASSERT_TRUE(Expect(server, "QUIT\r\n"));
                ASSERT_TRUE(server.Send("205 bye\r\n"));
                server.Close();
                reader.RecvUntilClosed();
            }
            ASSERT_TRUE(SessionsGone());
            EXPECT_EQ(unwipedFrees.load(), 0)
                << "a block of " << lastUnwipedSize.load() << " bytes: " << lastUnwiped;
        }
    }
}

}  // namespace
