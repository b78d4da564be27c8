// A wake-up event the system cannot create is an error, not a server whose
// deactivation can no longer reach its threads: with no descriptor left,
// creating an event or a server fails with "Too many open files", and both
// work again once descriptors are free.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <memory>

#include "net/IdException.h"
#include "net/IdTCPServer.h"
#include "net/sock.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// UndefinedBehaviorSanitizer's vptr check probes memory through a pipe; with
// no descriptor left that probe fails and it aborts the program.
constexpr bool kRunsHere = false;
#else
constexpr bool kRunsHere = true;
#endif

// Lowers the soft descriptor limit to the lowest free descriptor, so no
// new one can be opened; restores the limit when it goes.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) {
            ok_ = false;
            return;
        }
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool Ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST(WakeEvent, CreationFailureIsRaised) {
    if (!kRunsHere) GTEST_SKIP() << "the sanitizer runtime cannot run out of descriptors";
    {
        NoFreeDescriptors limit;
        ASSERT_TRUE(limit.Ok());
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE(kind == 0 ? "event" : "server");
            try {
                if (kind == 0)
                    sock::WakeEvent event;
                else
                    TIdServerInstance<TIdTCPServer> server;
                ADD_FAILURE() << "created without a descriptor";
            } catch (const EIdSocketError& e) {
                EXPECT_EQ(e.LastError(), sock::kEMFILE);
                EXPECT_EQ(e.Message(), "Socket Error # 10024\r\nToo many open files.");
            }
        }
    }
    sock::WakeEvent event;
    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_NO_THROW(TIdServerInstance<TIdTCPServer> server);
}

}  // namespace
