// The process's queue of standard error lines.
#include "control/StandardErrorLog.h"

#include <atomic>
#include <cstdio>

#include "control/Application.h"
#include "control/LineQueue.h"

namespace {

std::atomic<bool> used{false};

// Created with the first line, after the application object has prepared
// the process's signals: the writer thread inherits their blocking. Freed
// at the end of the process, writing what it still holds first.
TLineQueue& Queue() {
    static TLineQueue queue(
        [](const std::vector<std::string>& lines) {
            // One write for the batch: whole lines, kept together.
            std::string text;
            for (const std::string& line : lines) text.append(line).append(1, '\n');
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        },
        [](std::size_t dropped) {
            return PriorityLine(StandardErrorIsJournal(), TLogPriority::kWarning,
                                Application.Title + ": " + TLineQueue::DroppedLines(dropped));
        });
    used.store(true, std::memory_order_release);
    return queue;
}

}  // namespace

std::string PriorityLine(bool toJournal, TLogPriority priority, std::string line) {
    if (!toJournal) return line;
    const char head[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    line.insert(0, head, sizeof head);
    return line;
}

void StandardErrorLine(std::string line, TLogPriority priority) {
    Queue().Post(PriorityLine(StandardErrorIsJournal(), priority, std::move(line)));
}

bool FlushStandardError(int timeoutMs) {
    return !used.load(std::memory_order_acquire) || Queue().Flush(timeoutMs);
}
