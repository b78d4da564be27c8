// Where the connection log goes on POSIX: standard error (the service
// manager's journal keeps each line as one entry), through the process's
// queue of standard error lines, so that a stalled standard error never
// holds up the listener or a connection.
#include "control/ConnectionLog.h"
#include "control/StandardErrorLog.h"

TConnectionLogWriter OpenSystemConnectionLog(int /*keepDays*/) {
    return [](const std::string& line) { StandardErrorLine(line); };
}

std::filesystem::path SystemConnectionLogFolder() { return {}; }
