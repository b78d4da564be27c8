// Lines for standard error from the running proxy's threads: the connection
// log on POSIX and the console's server error lines. They share one queue
// for the process (TLineQueue) with a writer thread of its own, so that a
// standard error nobody reads (a stalled journal, a paused terminal or
// pipe) holds up no listener and no connection, the lines of several
// threads stay whole and keep their order, and lines the queue had no room
// for are counted on a line of their own once standard error takes lines
// again ("Tarnwick: N log lines dropped: ...").
//
// When a stream is the journal (systemd names the journal's stream in
// JOURNAL_STREAM), each line starts with its priority, "<3>" for an
// error, "<4>" for a warning, "<6>" for information, which the journal
// takes off and keeps as the entry's priority (`journalctl -p err`);
// elsewhere (a terminal, a pipe, a file) lines are written as they are.
#pragma once

#include <string>

enum class TLogPriority : int { kError = 3, kWarning = 4, kInfo = 6 };

// Whether standard error, or standard output, is the journal's stream:
// JOURNAL_STREAM names its device and inode. Always false on Windows.
bool StandardErrorIsJournal();
bool StandardOutputIsJournal();

// `line` as a stream carries it: "<N>line" for the journal, else unchanged.
std::string PriorityLine(bool toJournal, TLogPriority priority, std::string line);

// Queues one line (without its line end); never waits for standard error.
void StandardErrorLine(std::string line, TLogPriority priority = TLogPriority::kInfo);
// Waits until the lines queued so far are written, at most timeoutMs;
// false when standard error did not take them in that time.
bool FlushStandardError(int timeoutMs);
