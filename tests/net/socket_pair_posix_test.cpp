// The local socket pair a TLS leg's thread talks over, and the wait for a
// socket's end (kClosed): bytes cross both ways without waiting, an end of
// one side's sending is not an end of the socket, and an end both ways
// wakes a wait that asks for nothing else, whichever side made it.
#include <gtest/gtest.h>

#include <string>

#include "net/SocketErrors.h"
#include "net/sock.h"

namespace {

struct Pair {
    sock::Handle a, b;
    Pair() { EXPECT_EQ(sock::OpenPair(a, b), 0); }
    ~Pair() {
        sock::Close(a);
        sock::Close(b);
    }
};

// What a wait on `h` for `interest` finds at once.
int ReadyNow(const sock::Handle& h, int interest) {
    sock::WaitItem item{&h, interest, 0};
    sock::Wait(&item, 1, nullptr, 0);
    return item.ready;
}

TEST(SocketPair, CarriesBytesBothWaysWithoutWaiting) {
    Pair p;
    ASSERT_TRUE(p.a.Valid() && p.b.Valid());
    int err = 0;
    char buffer[16];
    EXPECT_EQ(sock::Receive(p.b, buffer, sizeof buffer, err), -1) << "nothing yet: no wait either";
    EXPECT_EQ(err, sock::kEWOULDBLOCK);
    EXPECT_EQ(sock::Send(p.a, "ping", 4, err), 4);
    EXPECT_EQ(ReadyNow(p.b, sock::kRead | sock::kClosed), sock::kRead);
    ASSERT_EQ(sock::Receive(p.b, buffer, sizeof buffer, err), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(sock::Send(p.b, "pong", 4, err), 4);
    ASSERT_EQ(sock::Receive(p.a, buffer, sizeof buffer, err), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
}

TEST(SocketPair, ClosedIsReadyOnlyOnceTheSocketHasEndedBothWays) {
    struct Case {
        const char* name;
        void (*end)(Pair&);
        bool closed;  // the wait on b for kClosed alone ends
    };
    const Case cases[] = {
        {"a ends its sending", [](Pair& p) { sock::ShutdownSend(p.a); }, false},
        {"b ends its sending", [](Pair& p) { sock::ShutdownSend(p.b); }, false},
        {"both end their sending",
         [](Pair& p) {
             sock::ShutdownSend(p.a);
             sock::ShutdownSend(p.b);
         },
         true},
        {"a is closed", [](Pair& p) { sock::Close(p.a); }, true},
        {"b is shut both ways by another owner", [](Pair& p) { sock::ShutdownBoth(p.b); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        EXPECT_EQ(ReadyNow(p.b, sock::kClosed), 0);
        c.end(p);
        EXPECT_EQ(ReadyNow(p.b, sock::kClosed), c.closed ? sock::kClosed : 0);
    }
}

}  // namespace
