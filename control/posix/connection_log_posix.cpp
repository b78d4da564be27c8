// Where the connection log goes on POSIX: standard error, one write per
// line, so that lines of several threads never mix and the service
// manager's journal keeps each as one entry.
#include <unistd.h>

#include <cerrno>

#include "control/ConnectionLog.h"

TConnectionLogWriter OpenSystemConnectionLog(int /*keepDays*/) {
    return [](const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
}
