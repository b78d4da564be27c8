// POSIX part of the application object: errors go to standard error, and
// the message loop waits for signals with sigwait(). The loop's signals are
// blocked in every thread (Initialize runs before any thread starts), so
// they reach the program only here, on the loop's thread, where it is safe
// to stop and restart the proxy.
#include "control/Application.h"

#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

sigset_t LoopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void TApplication::Initialize() {
    sigset_t set = LoopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // Every connection runs on a thread of its own, and glibc would give
    // threads arenas of their own, up to eight per processor: each holds
    // its own free space, which made an idle TLS relay cost about 40 KiB
    // more. The connection threads mostly wait, so two arenas are enough.
    mallopt(M_ARENA_MAX, 2);
#endif
}

// A message of several lines (every problem of a settings check) is one
// line each, each with the title, as a log reads them.
void TApplication::ShowException(const std::exception& e) {
    const std::string message = e.what();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = message.find('\n', start);
        const std::string line = message.substr(start, end == std::string::npos ? end : end - start);
        std::fprintf(stderr, "%s: %s\n", Title.c_str(), ErrorDisplayText(line).c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::fflush(stderr);
}

void TApplication::Run() {
    sigset_t set = LoopSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
            if (!OnHangup) continue;
            try {
                OnHangup();
            } catch (const std::exception& e) {
                HandleException(e);
            }
            continue;
        }
        return;  // SIGINT or SIGTERM
    }
}

void TApplication::Terminate() { ::kill(::getpid(), SIGTERM); }
