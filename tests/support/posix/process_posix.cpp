// Process figures read from /proc (Linux); other systems report -1.
#include "support/process.h"

#if defined(__linux__)
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>

namespace testing_support {

// Counts and figures come from parsing the text and directory entries the kernel offers under
// /proc, with -1 when they cannot be read. A count for this process can include the descriptor
// opendir itself holds, so compare two readings rather than rely on one.
int OpenDescriptors(long pid, int below) {
#if defined(__linux__)
    const std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::strtol(e->d_name, nullptr, 10) < below) ++n;
    closedir(d);
    return n;
#else
    (void)pid;
    (void)below;
    return -1;
#endif
}

// The colon is part of the match, so a name that is only the beginning of another field does not
// fit. strtol skips the blanks and stops at the unit.
long StatusField(const std::string& name, long pid) {
#if defined(__linux__)
    std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                              : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
#else
    (void)name;
    (void)pid;
#endif
    return -1;
}

bool AbortiveCloseIsOrderly() { return false; }

long ThreadsOfThisProcess() { return ThreadCount(); }

}  // namespace testing_support
