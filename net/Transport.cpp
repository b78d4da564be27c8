// The plain socket transport: one system call per step.
#include "net/Transport.h"

#include "net/IdException.h"

long TIdSocketTransport::Receive(char* buffer, std::size_t size) {
    int err = 0;
    const long n = sock::Receive(handle_, buffer, size, err);
    AckIfEmptied(n, size, err);
    if (n >= 0) return n;
    if (err != sock::kEWOULDBLOCK) FailReceive(err);
    needs_ = kRead;
    return kNothingNow;
}

std::size_t TIdSocketTransport::Send(const char* data, std::size_t size) {
    int err = 0;
    const long n = sock::Send(handle_, data, size, err);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && err != sock::kEWOULDBLOCK) FailSend(err);
    needs_ = kWrite;
    return 0;
}

void TIdSocketTransport::AckIfEmptied(long n, std::size_t asked, int err) {
    const bool tookAllCounted = asked >= waitingSeen_;
    waitingSeen_ = static_cast<std::size_t>(-1);
    if ((n > 0 && (static_cast<std::size_t>(n) < asked || tookAllCounted)) ||
        (n < 0 && err == sock::kEWOULDBLOCK))
        sock::AckReceivedNow(handle_);
}

void TIdSocketTransport::ShutdownSending() {
    if (!handle_.Valid()) return;
    sock::ShutdownSend(handle_);
    sendingShut_ = true;
}

void TIdSocketTransport::FailReceive(int err) {
    if (sock::ErrorClosesSocket(err, sock::Call::kReceive)) sock::Close(handle_);
    throw EIdSocketError(err);
}

void TIdSocketTransport::FailSend(int err) {
    if (sock::ErrorClosesSocket(err, sock::Call::kSend)) sock::Close(handle_);
    throw EIdSocketError(err);
}
