// TLS as a connection's transport: a tls::Session (net/tls.h) over the
// connection's socket transport. Plain bytes go in and out here; the socket
// carries only ciphertext. Like every transport it never waits: a step that
// needs the socket says which readiness (Needs), and the connection waits.
//
// The transport does not care which side the session plays: the handshake
// step below only moves ciphertext between session and socket until the
// session is done, so a session in the server role runs over it the same
// way.
//
// Buffering stays bounded per direction: in_ holds at most one receive of
// ciphertext the session has not yet taken (a few records; the session
// itself takes at most one record more), and out_ at most the ciphertext of
// one send (a few records) the socket has not yet taken; plain bytes are
// handed to the session only when out_ and the session's output are empty.
// A bulk transfer thus moves a few records per system call, and a
// connection that waits keeps neither buffer.
#pragma once

#include <memory>
#include <string>

#include "net/Transport.h"
#include "net/tls.h"

class TIdTlsTransport final : public TIdTransport {
public:
    // `peer` names the other side in failure messages (the host the
    // certificate was checked against); empty for a session in the server
    // role, whose failures name no host.
    TIdTlsTransport(TIdSocketTransport& socket, std::unique_ptr<tls::Session> session, std::string peer);

    // Moves the handshake on as far as it goes without a wait: true once it
    // is complete and its last bytes have gone; false when it waits for
    // Needs(). A failure closes the socket and raises EIdTlsError.
    bool Handshake();

    // A socket that ends without the peer's close_notify (before our own)
    // raises EIdTlsError kTruncated: the stream was cut. A newsreader's
    // (server role) plain end is taken as its end.
    long Receive(char* buffer, std::size_t size) override;
    std::size_t Send(const char* data, std::size_t size) override;
    bool Flush() override;
    void ShutdownSending() override;
    void Close() override;
    int Needs() const override { return needs_; }
    // Until a receive has found the session without a record and the
    // socket without bytes, a receive may still bring something.
    bool InputHeld() const override;
    bool OutputHeld() const override;
    // Ciphertext waiting on the socket.
    std::size_t Waiting() const override { return socket_->Waiting(); }
    // The plain bytes of a record are handed out in pieces of this size:
    // the dialogue's lines are short, and the connection's line buffer,
    // which stays with it for the whole relay, stays small.
    std::size_t MostPerReceive() const override { return 1024; }
    bool CanSplice() const override { return false; }

    // The session, for the version and cipher agreed.
    const tls::Session& Session() const { return *session_; }

    // Goes on over `socket` (the same socket, now held by another owner),
    // with everything the transport holds.
    void Rebind(TIdSocketTransport& socket) { socket_ = &socket; }

private:
    // One receive of ciphertext without waiting: >0, 0 at the end, -1 none.
    long ReceiveCiphertext();
    // Puts what in_ holds into the session, as far as it takes; true when
    // it took any.
    bool FeedSession();
    // Sends what the session's failure queued if the socket takes it now,
    // closes the socket and raises EIdTlsError.
    [[noreturn]] void Fail(tls::Failure failure, const std::string& detail);

    TIdSocketTransport* socket_;
    std::unique_ptr<tls::Session> session_;
    std::string peer_;
    // Ciphertext storage, allocated while bytes flow and freed when a
    // direction waits; never cleared first (ciphertext is no secret, and
    // only the bytes between the marks are ever read).
    struct Bytes {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        void Reserve(std::size_t n) {
            if (size >= n) return;
            data.reset(new char[n]);
            size = n;
        }
        void Free() {
            data.reset();
            size = 0;
        }
    };
    Bytes in_;  // ciphertext received: [inAt_, inEnd_) not yet taken by the session
    std::size_t inAt_ = 0;
    std::size_t inEnd_ = 0;
    Bytes out_;  // ciphertext taken from the session: [outSent_, outEnd_) not yet sent
    std::size_t outSent_ = 0;
    std::size_t outEnd_ = 0;
    int needs_ = kRead;
    bool stepDue_ = true;  // the handshake has something new to work on
    bool handshakeDone_ = false;
    bool drained_ = false;          // the last receive found nothing anywhere
    bool socketEnded_ = false;      // the socket's receiving direction ended
    bool shutdownPending_ = false;  // ShutdownSending waits for the close_notify to go
    bool closeSent_ = false;        // our close_notify is queued: the peer may just close
};
