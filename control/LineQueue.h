// Log lines handed to a writer thread of their own, so that whoever logs
// (the listener, a connection thread) never waits for the place the lines
// go: a pipe nobody reads, a paused terminal, a journal that has stalled.
//
// The queue holds a bounded number of lines and bytes. A line that finds it
// full is dropped and counted; once the writer has room again the count is
// written as a line of its own in the place of the lines it stands for
// (before the next line that is kept, or as soon as the queue has drained),
// so a gap in the log is never silent.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TLineQueue {
public:
    // Writes lines, in order (one or more at a time, together at most
    // kBatchBytes unless one alone is longer); may block as long as the
    // place it writes to does.
    using Sink = std::function<void(const std::vector<std::string>& lines)>;
    // The line that reports `dropped` lines.
    using Notice = std::function<std::string(std::size_t dropped)>;

    static constexpr std::size_t kDefaultMaxLines = 2048;
    static constexpr std::size_t kDefaultMaxBytes = 512u << 10;
    // How long freeing the queue waits for the sink to take what is queued.
    static constexpr int kFinalFlushMs = 2000;
    // How long the writer, woken by a line, gathers more before it writes:
    // a line is written at most this much later than it could be.
    static constexpr int kGatherMs = 10;
    // The most the sink is handed at once: what one write to a pipe keeps
    // whole beside other writers.
    static constexpr std::size_t kBatchBytes = 4096;

    // Starts the writer thread.
    explicit TLineQueue(Sink sink, Notice notice = DroppedLines, std::size_t maxLines = kDefaultMaxLines,
                        std::size_t maxBytes = kDefaultMaxBytes);
    // Writes what is queued, waiting at most kFinalFlushMs for the sink;
    // a writer still blocked then is left to end on its own.
    ~TLineQueue();
    TLineQueue(const TLineQueue&) = delete;
    TLineQueue& operator=(const TLineQueue&) = delete;

    // Queues a line, or counts it as dropped when the queue is full. Never
    // waits for the sink.
    void Post(std::string line);
    // Waits until every line posted so far (and the count of any dropped)
    // has been written; false when that took longer than timeoutMs.
    bool Flush(int timeoutMs);
    // Lines dropped since the queue was created.
    std::size_t DroppedTotal() const;

    // "N log lines dropped: the log did not take them in time".
    static std::string DroppedLines(std::size_t dropped);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};
