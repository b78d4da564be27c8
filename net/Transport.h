// The byte stream beneath a connection: what TIdTCPConnection reads from
// and writes to. Two kinds implement it: the socket itself
// (TIdSocketTransport, below) and a TLS session over that socket
// (TIdTlsTransport, net/TlsTransport.h).
//
// A transport never waits. When a step cannot go on it returns "nothing
// now" and Needs() says which readiness of the socket the step waits for
// (kRead, kWrite or both); the connection above does the waiting, with its
// deadline and its thread's stop request, and then tries the step again.
// The connection waits only after a step said so: bytes already inside a
// transport (decrypted, or received and not yet decrypted) are handed out
// by the next Receive, never left behind a wait for the socket.
//
// Failures of the socket raise EIdSocketError, closing the socket first
// when the error ends the connection; a TLS transport raises EIdTlsError.
#pragma once

#include <cstddef>

#include "net/sock.h"

class TIdTransport {
public:
    virtual ~TIdTransport() = default;

    // The readiness a refused step waits for.
    static constexpr int kRead = sock::kRead;
    static constexpr int kWrite = sock::kWrite;
    // Receive's answer when nothing can be had now (see Needs()).
    static constexpr long kNothingNow = -1;

    // Up to `size` bytes of input: their number; 0 once the peer has ended
    // its sending; kNothingNow when none can be had without a wait.
    virtual long Receive(char* buffer, std::size_t size) = 0;
    // Takes what it can of `size` bytes now: their number (0: none now).
    virtual std::size_t Send(const char* data, std::size_t size) = 0;
    // Moves out what the transport holds for the socket (TLS records,
    // alerts) as far as the socket takes it now; true when nothing is left.
    virtual bool Flush() = 0;
    // Ends this side's sending direction (with TLS, close_notify first);
    // receiving goes on. What the socket cannot take at once follows with
    // Flush, and the socket's own shutdown after it.
    virtual void ShutdownSending() = 0;
    // An orderly end before the socket is closed, never waiting: TLS sends
    // its close_notify as far as the socket takes it now.
    virtual void Close() = 0;

    // The readiness the last refused step needs.
    virtual int Needs() const = 0;
    // Input that the next Receive may return without the socket becoming
    // readable. False means: after a short or refused receive, only the
    // socket can bring more.
    virtual bool InputHeld() const = 0;
    // Bytes held for the socket that it has not taken yet.
    virtual bool OutputHeld() const = 0;
    // Bytes known to be waiting on the socket (0: none known), and the
    // most a connection's receive should ask for at once; together they
    // size the connection's receives.
    virtual std::size_t Waiting() const = 0;
    virtual std::size_t MostPerReceive() const = 0;
    // Bytes may move between this transport's socket and another's through
    // a kernel pipe, unchanged: only a plain socket's may.
    virtual bool CanSplice() const = 0;
};

// The connection's socket as a transport: every step is one system call.
class TIdSocketTransport final : public TIdTransport {
public:
    // The socket stays the connection's; this only uses it.
    explicit TIdSocketTransport(sock::Handle& handle) : handle_(handle) {}

    long Receive(char* buffer, std::size_t size) override;
    std::size_t Send(const char* data, std::size_t size) override;
    bool Flush() override { return true; }
    void ShutdownSending() override;
    void Close() override {}
    int Needs() const override { return needs_; }
    bool InputHeld() const override { return false; }
    bool OutputHeld() const override { return false; }
    std::size_t Waiting() const override { return waitingSeen_ = sock::Pending(handle_); }
    std::size_t MostPerReceive() const override { return static_cast<std::size_t>(-1); }
    bool CanSplice() const override { return handle_.Valid(); }

    sock::Handle& Socket() const { return handle_; }
    // The socket's sending direction has been shut down (ShutdownSending):
    // a close need not do it again.
    bool SendingShut() const { return sendingShut_; }
    // For a socket newly attached.
    void Reset() {
        needs_ = kRead;
        sendingShut_ = false;
    }
    // After a receive of `n` bytes (-1: failed with `err`) where `asked`
    // were asked for: one that emptied the socket (fewer bytes than asked,
    // all that Waiting() had just counted, or none waiting) has what came
    // acknowledged at once, so that a server holding the small end of its
    // reply for that acknowledgement (Nagle's rule) does not wait for the
    // system's delayed one; see sock::AckReceivedNow. Every receive from a
    // socket goes through it, the kernel pipe's too.
    void AckIfEmptied(long n, std::size_t asked, int err);
    // Raises EIdSocketError for an error of receiving or of sending,
    // closing the socket first when the error table says so
    // (sock::ErrorClosesSocket).
    [[noreturn]] void FailReceive(int err);
    [[noreturn]] void FailSend(int err);

private:
    sock::Handle& handle_;
    int needs_ = kRead;
    bool sendingShut_ = false;
    // What Waiting() counted for the receive that follows it (none: the most).
    mutable std::size_t waitingSeen_ = static_cast<std::size_t>(-1);
};
