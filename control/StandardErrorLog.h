// Lines for standard error from the running proxy's threads: the connection
// log on POSIX and the console's server error lines. They share one queue
// for the process (TLineQueue) with a writer thread of its own, so that a
// standard error nobody reads (a stalled journal, a paused terminal or
// pipe) holds up no listener and no connection, the lines of several
// threads stay whole and keep their order, and lines the queue had no room
// for are counted on a line of their own once standard error takes lines
// again ("Tarnwick: N log lines dropped: ...").
#pragma once

#include <string>

// Queues one line (without its line end); never waits for standard error.
void StandardErrorLine(std::string line);
// Waits until the lines queued so far are written, at most timeoutMs;
// false when standard error did not take them in that time.
bool FlushStandardError(int timeoutMs);
