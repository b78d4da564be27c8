// A TLS leg on a thread of its own. When both legs of a relay are TLS, one
// thread would decrypt one leg and encrypt the other for every byte; with
// one leg's session moved to a second thread the two ciphers run side by
// side. The second thread owns that session and its socket alone (a TLS
// session is never used from two threads) and moves plain bytes between it
// and a local socket pair; the connection keeps the pair's near end as its
// socket and this object as its transport, so the relay above waits,
// receives and sends exactly as it did.
//
// Ends cross the pair both ways: the peer's end of its sending (close_notify
// and the socket's end) becomes the end of the pair's stream, and the
// relay's end of its sending becomes close_notify and the socket's
// shutdown. A failure of the TLS leg (a cut stream, a bad record, a reset)
// is kept and raised again here, as the same exception, once the relay
// reaches the end of what came before it; the connection's socket is
// closed then where the failure closed the TLS socket. Stop ends the thread (its socket
// closed as Disconnect or Abort would close it) and joins it.
//
// Plain bytes between the two sides sit in two buffers of the thread, wiped
// and given back whenever a direction waits, and in the pair's kernel
// buffers; an idle leg holds no buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "net/TlsTransport.h"
#include "net/Transport.h"
#include "net/sock.h"

class TIdTlsOffload final : public TIdTransport {
public:
    // Whether a second thread per relay pays here: only with processors to
    // spare. The relay's peers are busy too (on one machine, the newsreader
    // and the server are themselves a core's work each), and on a machine
    // of two processors the extra thread and the pair's copies cost more
    // than the second cipher's own core gains; from three on it gains.
    static bool PaysOff() { return sock::UsableProcessors() >= kProcessorsForTwoThreads; }
    static constexpr int kProcessorsForTwoThreads = 3;

    // Moves `tls`, and the socket `handle` it runs over, to a new thread;
    // `handle` becomes the pair's near end. Returns nullptr, with nothing
    // changed, when no pair or thread can be had (the system has no local
    // pairs, or is out of descriptors or threads): the leg then stays on
    // the caller's thread over `home`, the connection's own socket
    // transport.
    static std::unique_ptr<TIdTlsOffload> Start(std::unique_ptr<TIdTlsTransport>& tls, sock::Handle& handle,
                                                TIdSocketTransport& home);
    ~TIdTlsOffload() override;
    TIdTlsOffload(const TIdTlsOffload&) = delete;
    TIdTlsOffload& operator=(const TIdTlsOffload&) = delete;

    // Ends the thread and joins it: the TLS socket gets close_notify as far
    // as it takes it now and is shut and closed, or (`abort`) is reset.
    // Harmless once stopped.
    void Stop(bool abort);

    long Receive(char* buffer, std::size_t size) override;
    std::size_t Send(const char* data, std::size_t size) override;
    bool Flush() override { return true; }
    void ShutdownSending() override;
    // The relay's end of the connection: the thread ends its socket as a
    // connection's orderly close would.
    void Close() override { Stop(false); }
    int Needs() const override { return needs_; }
    bool InputHeld() const override { return false; }
    bool OutputHeld() const override { return false; }
    std::size_t Waiting() const override { return sock::Pending(relayEnd_); }
    std::size_t MostPerReceive() const override { return static_cast<std::size_t>(-1); }
    bool CanSplice() const override { return false; }

private:
    explicit TIdTlsOffload(sock::Handle& relayEnd) : relayEnd_(relayEnd) {}

    // The thread: Pump, then the end of the TLS socket.
    void Run();
    void Pump();
    // The TLS leg's failure, when there is one, raised again; the near end
    // is closed when the failure closed the TLS socket, as it would have
    // closed the connection's.
    void RaiseIfFailed();

    struct Buffer;

    sock::Handle& relayEnd_;  // the connection's socket: the pair's near end
    sock::Handle threadEnd_;  // the thread's end of the pair
    sock::Handle socket_;     // the TLS leg's socket, the thread's alone
    TIdSocketTransport socketTransport_{socket_};
    std::unique_ptr<TIdTlsTransport> tls_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> abort_{false};
    std::mutex failureLock_;
    std::exception_ptr failure_;  // set by the thread before it ends the pair
    bool failureClosed_ = false;  // ... having closed the TLS socket
    int needs_ = kRead;
};
