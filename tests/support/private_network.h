// A network namespace of the test's own: the calling thread enters a new,
// empty one (loopback up) for as long as the object lives, and `ip`
// commands run in it, so a test can set up routes that would otherwise
// change the machine. Threads the thread starts meanwhile (a proxy's
// listener and connection threads) are in it too, and so are the sockets
// they open. Nothing outside changes: the thread returns to its namespace
// at the end, and the namespace goes with its last thread and socket.
// Linux only; elsewhere, or without the right to make one, Ready() is
// false and Why() says why, for the test to skip.
#pragma once

#include <string>

namespace testing_support {

class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    // Runs `ip` with the arguments in the namespace; whether it succeeded.
    bool Ip(const std::string& arguments);

private:
    int home_ = -1;  // the namespace the thread came from
    bool entered_ = false;
    bool ready_ = false;
    std::string why_;
};

}  // namespace testing_support
