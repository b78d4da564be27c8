// Figures of a running process that tests compare before and after a load:
// open descriptors, threads, resident memory. Each is -1 where the platform
// cannot say, and a test then skips that comparison. And what the system
// under the tests does differently (an orderly close for a reset).
#pragma once

#include <string>

namespace testing_support {

// Open descriptors of a process (0: this one) numbered below `below`.
int OpenDescriptors(long pid = 0, int below = 1 << 30);

// A numeric field of a process's status (0: this one; "Threads", "VmRSS",
// "VmHWM"; memory in KiB).
long StatusField(const std::string& name, long pid = 0);

inline long ThreadCount() { return StatusField("Threads"); }

// Threads of this process on every platform (ThreadCount is -1 on Windows,
// where the load comparisons skip it); -1 only if the system cannot say.
long ThreadsOfThisProcess();
inline long ResidentKiB() { return StatusField("VmRSS"); }

// Whether this system closes a socket in an orderly way even when told to
// reset it (Wine does): there a peer's reset (Peer::Reset) reaches the
// proxy as its close.
bool AbortiveCloseIsOrderly();

// Under ThreadSanitizer resident memory is mostly the sanitizer's shadow of
// every byte the test itself touches (megabytes for a megabyte sent), so a
// bound on the program's own memory cannot be read from it there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace testing_support
