// The test's own network namespace on Linux: unshare(CLONE_NEWNET) for the
// calling thread, setns back to the namespace it came from at the end.
#include "support/private_network.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace testing_support {

#if defined(__linux__)

PrivateNetwork::PrivateNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        why_ = std::string("this thread's network namespace cannot be opened: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why_ = std::string("no network namespace can be made here: ") + std::strerror(errno);
        return;
    }
    entered_ = true;
    if (!Ip("link set lo up")) {
        why_ = "the ip command cannot set up the namespace's loopback";
        return;
    }
    ready_ = true;
}

PrivateNetwork::~PrivateNetwork() {
    // A thread left in the test's namespace would mislead every later test.
    if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
    if (home_ >= 0) ::close(home_);
}

bool PrivateNetwork::Ip(const std::string& arguments) {
    if (!entered_) return false;
    // The shell is forked from this thread: it starts in this namespace. The
    // arguments are the test's own, never outside text.
    // NOLINTNEXTLINE(cert-env33-c)
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

#else

PrivateNetwork::PrivateNetwork() : why_("network namespaces are Linux's") {}
PrivateNetwork::~PrivateNetwork() = default;
bool PrivateNetwork::Ip(const std::string&) { return false; }

#endif

}  // namespace testing_support
