// Whether standard error or standard output is the journal's stream. A
// service manager that connects a stream to the journal says so in
// JOURNAL_STREAM ("device:inode" of that stream); a stream counts as the
// journal only while it still is that very file, so a child whose standard
// error was sent elsewhere (a pipe, a file, a terminal) writes plain lines
// though it inherited the variable. Looked at once per process.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "control/StandardErrorLog.h"

namespace {

// A decimal number at `text`, up to `end`; false for anything else.
bool ReadNumber(const char*& text, char end, unsigned long long& value) {
    if (*text < '0' || *text > '9') return false;
    char* after = nullptr;
    errno = 0;
    value = std::strtoull(text, &after, 10);
    if (errno != 0 || *after != end) return false;
    text = after + (end ? 1 : 0);
    return true;
}

bool IsJournal(int fd) {
    const char* named = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!named || !ReadNumber(named, ':', device) || !ReadNumber(named, '\0', inode)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

bool StandardErrorIsJournal() {
    static const bool journal = IsJournal(STDERR_FILENO);
    return journal;
}

bool StandardOutputIsJournal() {
    static const bool journal = IsJournal(STDOUT_FILENO);
    return journal;
}
