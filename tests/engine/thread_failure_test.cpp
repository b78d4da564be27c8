// A connection thread that cannot be created or started: the newsreader is
// told so in one line before it is closed, the failure is reported as a
// listener failure, and the next connection is served as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "engine/IdMappedPortNNTP.h"
#include "support/loopback.h"
#include "support/wait.h"

using testing_support::Peer;

namespace {

// Fails to start connection threads while `failStarts` is set.
class FailingStarts : public TIdMappedNNTP {
public:
    using TIdMappedNNTP::TIdMappedNNTP;
    std::atomic<bool> failStarts{false};

protected:
    ~FailingStarts() override = default;
    bool StartConnectionThread(void (*entry)(void*), void* arg) override {
        return !failStarts && TIdMappedNNTP::StartConnectionThread(entry, arg);
    }
};

std::unique_ptr<TIdPeerThread> ThreadThatCannotBeCreated(bool) { throw std::bad_alloc(); }

TEST(ThreadFailure, ClientIsToldAndTheFailureReported) {
    TIdServerInstance<FailingStarts> proxy;
    std::mutex lock;
    std::vector<std::string> reported;
    proxy.OnListenException = [&](const std::exception& e) {
        std::lock_guard<std::mutex> lk(lock);
        reported.push_back(e.what());
    };
    proxy.DefaultPort = 0;
    const TIdPeerThreadClass usual = proxy.ThreadClass;
    const struct {
        const char* name;
        bool failStarts;
        TIdPeerThreadClass threadClass;
    } cases[] = {
        {"the thread cannot start", true, usual},
        {"the thread object cannot be created", false, &ThreadThatCannotBeCreated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.failStarts = c.failStarts;
        proxy.ThreadClass = c.threadClass;
        proxy.SetActive(true);
        {
            std::lock_guard<std::mutex> lk(lock);
            reported.clear();
        }
        Peer refused = Peer::Connect(proxy.Bindings[0].BoundPort);
        EXPECT_EQ(refused.RecvUntilClosed(20000), "400 Tarnwick: too many connections, try again later\r\n");
        EXPECT_TRUE(testing_support::WaitUntil([&] {
            std::lock_guard<std::mutex> lk(lock);
            return reported.size() == 1;
        }));
        EXPECT_EQ(proxy.LiveThreadCount(), 0u);

        // Once threads can be had again, the next newsreader is greeted.
        proxy.failStarts = false;
        proxy.ThreadClass = usual;
        EXPECT_TRUE(testing_support::Greets(proxy.Bindings[0].BoundPort));
        proxy.SetActive(false);
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_EQ(reported.size(), 1u);
    }
}

}  // namespace
