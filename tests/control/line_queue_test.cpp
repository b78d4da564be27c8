// The queue of log lines in front of a sink that stalls: posting never
// waits for it, what finds no room is counted, and the count is written in
// the place of the lines it stands for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/LineQueue.h"
#include "support/wait.h"

using testing_support::WaitUntil;

namespace {

// A sink that takes lines only with a permit, like a pipe nobody reads
// until someone does. Shared, so that it outlives a queue that gave up on it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int permits = 0;
    int entered = 0;  // times the sink was handed lines
    bool open = false;
    std::vector<std::string> written;

    void Take(const std::vector<std::string>& lines) {
        std::unique_lock<std::mutex> lk(lock);
        ++entered;
        changed.notify_all();
        changed.wait(lk, [&] { return open || permits > 0; });
        if (!open) --permits;
        written.insert(written.end(), lines.begin(), lines.end());
        changed.notify_all();
    }
    void Allow(int n) {
        std::lock_guard<std::mutex> lk(lock);
        permits += n;
        changed.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lk(lock);
        open = true;
        changed.notify_all();
    }
    int Entered() {
        std::lock_guard<std::mutex> lk(lock);
        return entered;
    }
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> lk(lock);
        return written;
    }
};

std::string Dropped(std::size_t n) { return "dropped " + std::to_string(n); }

std::unique_ptr<TLineQueue> QueueOf(const std::shared_ptr<Gate>& gate, std::size_t maxLines,
                                    std::size_t maxBytes = 1 << 20) {
    return std::make_unique<TLineQueue>([gate](const std::vector<std::string>& lines) { gate->Take(lines); },
                                        &Dropped, maxLines, maxBytes);
}

// Posts from a thread of its own, so that a post that waited for the sink
// shows as a failed wait instead of a hung test.
bool PostsWithoutWaiting(TLineQueue& queue, const std::vector<std::string>& lines) {
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (const std::string& line : lines) queue.Post(line);
        done = true;
    });
    const bool returned = WaitUntil([&] { return done.load(); });
    if (!returned) {
        poster.detach();  // the test has failed; the poster is left blocked
        return false;
    }
    poster.join();
    return true;
}

TEST(LineQueue, StalledSinkDropsAndCountsAndTheCountTakesTheGapsPlace) {
    struct Case {
        const char* name;
        bool lineBeforeDrain;  // a line is kept again before the queue has drained
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The count comes once the sink has taken everything queued.
        {"told at the drain", false, {"0", "1", "2", "3", "4", "dropped 5", "late"}},
        // A line kept while lines are still queued comes after the count.
        {"told before the next kept line", true, {"0", "1", "2", "3", "4", "dropped 5", "kept", "late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto queue = QueueOf(gate, 4);
        // The sink is stuck in line 0; 1 to 4 fill the queue; 5 to 9 find no room.
        ASSERT_TRUE(PostsWithoutWaiting(*queue, {"0"}));
        ASSERT_TRUE(WaitUntil([&] { return gate->Entered() == 1; }));
        ASSERT_TRUE(PostsWithoutWaiting(*queue, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
        EXPECT_EQ(queue->DroppedTotal(), 5u);
        EXPECT_FALSE(queue->Flush(50)) << "flushed past a sink that took nothing";
        if (c.lineBeforeDrain) {
            // The sink takes line 0 and is stuck in lines 1 to 4: room again.
            gate->Allow(1);
            ASSERT_TRUE(WaitUntil([&] { return gate->Entered() == 2; }));
            ASSERT_TRUE(PostsWithoutWaiting(*queue, {"kept"}));
        }
        gate->Open();
        EXPECT_TRUE(queue->Flush(testing_support::kSettleMs));
        queue->Post("late");
        EXPECT_TRUE(queue->Flush(testing_support::kSettleMs));
        EXPECT_EQ(gate->Written(), c.expected);
    }
}

TEST(LineQueue, ByteBoundAndFreeingItWithASinkThatNeverTakes) {
    auto gate = std::make_shared<Gate>();
    auto queue = QueueOf(gate, 100, 10);
    ASSERT_TRUE(PostsWithoutWaiting(*queue, {"first"}));
    ASSERT_TRUE(WaitUntil([&] { return gate->Entered() == 1; }));
    // Ten bytes of room: two five-byte lines, not a third.
    ASSERT_TRUE(PostsWithoutWaiting(*queue, {"aaaaa", "bbbbb", "ccccc"}));
    EXPECT_EQ(queue->DroppedTotal(), 1u);
    // Freed while the sink is stuck: it gives up after a bounded wait; the
    // writer ends once the sink lets it go.
    std::atomic<bool> freed{false};
    std::thread freeing([&] {
        queue.reset();
        freed = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return freed.load(); }));
    freeing.join();
    gate->Open();
    EXPECT_TRUE(WaitUntil([&] { return gate->Written().size() == 4; }));
    EXPECT_EQ(gate->Written(), (std::vector<std::string>{"first", "aaaaa", "bbbbb", "dropped 1"}));
}

}  // namespace
