// The bounded queue of log lines and its writer thread.
#include "control/LineQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct TLineQueue::Shared {
    Sink sink;
    Notice notice;
    std::size_t maxLines = 0;
    std::size_t maxBytes = 0;

    std::mutex lock;
    std::condition_variable wake;  // for the writer: a line, a count or the end
    std::condition_variable done;  // for Flush and the destructor: a line written, the writer ended
    std::deque<std::string> lines;
    std::size_t bytes = 0;    // in `lines`
    std::size_t dropped = 0;  // not yet reported
    std::size_t droppedTotal = 0;
    bool writing = false;  // the writer is in the sink
    bool asleep = false;   // the writer waits for a line: a post wakes it
    bool stop = false;     // the queue is being freed: the writer ends once it has drained
    bool ended = false;    // the writer thread has left its loop
    bool direct = false;   // no writer thread could be started: Post writes itself
};

namespace {

void WriterLoop(const std::shared_ptr<TLineQueue::Shared>& s) {
    std::unique_lock<std::mutex> lk(s->lock);
    for (;;) {
        if (s->lines.empty() && s->dropped == 0 && !s->stop) {
            s->asleep = true;
            s->wake.wait(lk, [&] { return !s->lines.empty() || s->dropped > 0 || s->stop; });
            s->asleep = false;
            // Lines come in bursts (sessions end together): what follows
            // in the next moment is gathered, so that a busy proxy wakes
            // this thread once for many lines rather than once for each.
            s->wake.wait_for(lk, std::chrono::milliseconds(TLineQueue::kGatherMs),
                             [&] { return s->stop || s->lines.size() >= s->maxLines / 2; });
        }
        std::vector<std::string> batch;
        std::size_t batchBytes = 0;
        while (!s->lines.empty() &&
               (batch.empty() || batchBytes + s->lines.front().size() + 2 <= TLineQueue::kBatchBytes)) {
            batchBytes += s->lines.front().size() + 2;  // with its line end
            s->bytes -= s->lines.front().size();
            batch.push_back(std::move(s->lines.front()));
            s->lines.pop_front();
        }
        if (batch.empty()) {
            if (s->dropped == 0) break;  // ending, and nothing left
            // Drained: the lines dropped meanwhile are told now.
            batch.push_back(s->notice(s->dropped));
            s->dropped = 0;
        }
        s->writing = true;
        lk.unlock();
        try {
            s->sink(batch);
        } catch (...) {
        }
        lk.lock();
        s->writing = false;
        s->done.notify_all();
    }
    s->ended = true;
    s->done.notify_all();
}

}  // namespace

TLineQueue::TLineQueue(Sink sink, Notice notice, std::size_t maxLines, std::size_t maxBytes)
    : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
    shared_->notice = std::move(notice);
    shared_->maxLines = maxLines;
    shared_->maxBytes = maxBytes;
    try {
        std::thread([s = shared_] { WriterLoop(s); }).detach();
    } catch (...) {
        shared_->direct = true;
        shared_->ended = true;
    }
}

TLineQueue::~TLineQueue() {
    std::unique_lock<std::mutex> lk(shared_->lock);
    shared_->stop = true;
    shared_->wake.notify_one();
    shared_->done.wait_for(lk, std::chrono::milliseconds(kFinalFlushMs), [&] { return shared_->ended; });
}

void TLineQueue::Post(std::string line) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lk(s.lock);
    if (s.direct) {
        // Lines of several threads still go one at a time.
        try {
            s.sink({std::move(line)});
        } catch (...) {
        }
        return;
    }
    if (s.lines.size() >= s.maxLines || s.bytes + line.size() > s.maxBytes) {
        ++s.dropped;
        ++s.droppedTotal;
        return;
    }
    if (s.dropped > 0) {
        // The count goes where the dropped lines would have been.
        std::string notice = s.notice(s.dropped);
        s.dropped = 0;
        s.bytes += notice.size();
        s.lines.push_back(std::move(notice));
    }
    s.bytes += line.size();
    s.lines.push_back(std::move(line));
    // The writer needs waking only from its sleep, or to end its gathering
    // early when the queue fills up.
    const bool wake = s.asleep || s.lines.size() == s.maxLines / 2;
    lk.unlock();
    if (wake) s.wake.notify_one();
}

bool TLineQueue::Flush(int timeoutMs) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lk(s.lock);
    return s.done.wait_for(lk, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return (s.lines.empty() && s.dropped == 0 && !s.writing) || s.ended; });
}

std::size_t TLineQueue::DroppedTotal() const {
    std::lock_guard<std::mutex> lk(shared_->lock);
    return shared_->droppedTotal;
}

std::string TLineQueue::DroppedLines(std::size_t dropped) {
    return std::to_string(dropped) + " log lines dropped: the log did not take them in time";
}
