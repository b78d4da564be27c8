// The TLS transport: the handshake step, and plain bytes in and out through
// the session once it is up, with ciphertext moved over the socket
// transport without ever waiting.
#include "net/TlsTransport.h"

#include <algorithm>
#include <cstring>

#include "net/IdException.h"

namespace {

// The records moved by one system call at most: a bulk transfer costs a
// receive or a send per few records rather than per record.
constexpr std::size_t kRecordsPerCall = 4;
// Ciphertext one receive or one send carries at most.
constexpr std::size_t kCipherBatch = kRecordsPerCall * tls::kMaxRecord;
// The most plain bytes handed to the session at once.
constexpr std::size_t kPlainBatch = kRecordsPerCall * tls::kMaxRecordPlain;

}  // namespace

TIdTlsTransport::TIdTlsTransport(TIdSocketTransport& socket, std::unique_ptr<tls::Session> session,
                                 std::string peer)
    : socket_(&socket), session_(std::move(session)), peer_(std::move(peer)) {}

void TIdTlsTransport::Fail(tls::Failure failure, const std::string& detail) {
    // The alert the session queued goes out if the socket takes it now.
    try {
        Flush();
    } catch (const EIdException&) {
    }
    sock::Close(socket_->Socket());
    throw EIdTlsError(failure, TlsFailureMessage(failure, peer_, detail));
}

bool TIdTlsTransport::Handshake() {
    for (;;) {
        // What the last step wrote goes first.
        if (!Flush()) return false;
        if (handshakeDone_) return true;
        if (stepDue_) {
            stepDue_ = false;
            const tls::Step step = session_->Handshake();
            if (step == tls::Step::kFailed) Fail(session_->LastFailure(), session_->Detail());
            handshakeDone_ = step == tls::Step::kDone;
            continue;
        }
        // The session needs more from the peer.
        stepDue_ = true;
        if (FeedSession()) continue;
        const long n = ReceiveCiphertext();
        if (n > 0) {
            FeedSession();
            continue;
        }
        if (n == 0)
            Fail(tls::Failure::kHandshake, peer_.empty()
                                               ? "the newsreader closed the connection during the handshake"
                                               : "the server closed the connection during the handshake");
        needs_ = kRead;
        return false;
    }
}

bool TIdTlsTransport::InputHeld() const {
    // Ciphertext received but not yet taken by the session counts too: the
    // socket will not show it again.
    return !drained_ || inAt_ < inEnd_ || session_->PlainPending();
}

bool TIdTlsTransport::OutputHeld() const {
    return outSent_ < outEnd_ || session_->PendingCiphertext() > 0 || shutdownPending_;
}

bool TIdTlsTransport::Flush() {
    for (;;) {
        if (outSent_ == outEnd_) {
            const std::size_t pending = session_->PendingCiphertext();
            if (pending == 0) break;
            out_.Reserve(std::min(pending, kCipherBatch));
            outEnd_ = session_->TakeCiphertext(out_.data.get(), std::min(pending, out_.size));
            outSent_ = 0;
            if (outEnd_ == 0) break;
        }
        if (!socket_->Socket().Valid()) throw EIdNotConnected(kMsgNotConnected);
        const std::size_t n = socket_->Send(out_.data.get() + outSent_, outEnd_ - outSent_);
        if (n == 0) {
            needs_ = kWrite;
            return false;
        }
        outSent_ += n;
    }
    // Nothing left: an idle connection keeps no ciphertext storage.
    out_.Free();
    outSent_ = outEnd_ = 0;
    if (shutdownPending_) {
        shutdownPending_ = false;
        socket_->ShutdownSending();
    }
    return true;
}

long TIdTlsTransport::ReceiveCiphertext() {
    if (socketEnded_) return 0;
    if (inAt_ > 0) {  // what the session has not taken moves to the front
        std::memmove(in_.data.get(), in_.data.get() + inAt_, inEnd_ - inAt_);
        inEnd_ -= inAt_;
        inAt_ = 0;
    }
    if (inEnd_ >= kCipherBatch) return 1;  // still holding: nothing received
    in_.Reserve(kCipherBatch);
    const long n = socket_->Receive(in_.data.get() + inEnd_, kCipherBatch - inEnd_);
    if (n > 0) inEnd_ += static_cast<std::size_t>(n);
    if (n == 0) socketEnded_ = true;
    if (n >= 0) return n;
    // Nothing came: a connection about to wait for its peer keeps no
    // storage for ciphertext (ciphertext is no secret: nothing to wipe),
    // and neither does its session.
    if (inEnd_ == 0) {
        in_.Free();
        session_->ReleaseIdleStorage();
    }
    return -1;
}

bool TIdTlsTransport::FeedSession() {
    if (inAt_ == inEnd_) return false;
    const std::size_t taken = session_->PutCiphertext(in_.data.get() + inAt_, inEnd_ - inAt_);
    inAt_ += taken;
    if (inAt_ == inEnd_) inAt_ = inEnd_ = 0;
    return taken > 0;
}

long TIdTlsTransport::Receive(char* buffer, std::size_t size) {
    if (!socket_->Socket().Valid()) throw EIdNotConnected(kMsgNotConnected);
    for (;;) {
        long n = session_->ReadPlain(buffer, size);
        if (n > 0) {
            drained_ = false;
            // More records already received fill the rest of the buffer:
            // the relay then passes them on in one send. The socket is not
            // asked again; an end or a failure the session meets here
            // stays with it for the next receive.
            while (static_cast<std::size_t>(n) < size) {
                const long more = session_->ReadPlain(buffer + n, size - static_cast<std::size_t>(n));
                if (more > 0) {
                    n += more;
                } else if (more == 0 || !FeedSession()) {
                    break;
                }
            }
            return n;
        }
        if (n == 0) {
            if (session_->Failed()) Fail(session_->LastFailure(), session_->Detail());
            return 0;  // close_notify
        }
        // The session wants more ciphertext; what it wrote meanwhile (a
        // reply to a key update) goes out first.
        const bool flushed = Flush();
        if (inAt_ < inEnd_) {
            if (FeedSession()) continue;
            // A session that takes nothing yet has nothing to read either.
            Fail(tls::Failure::kHandshake, "the session stopped taking records");
        }
        const long got = ReceiveCiphertext();
        if (got > 0) {
            FeedSession();
            continue;
        }
        // The socket ended without close_notify: the stream was cut, and
        // what came last may be incomplete (the end of an article cannot
        // be told from a cut). Only once our own close_notify has gone is
        // a plain end enough: many servers close without answering it.
        // A newsreader (the server role, no peer named) that just closes is
        // an ordinary end: what it sends is commands, line by line, and a
        // cut line never completes one; most newsreaders close that way.
        if (got == 0) {
            if (closeSent_ || peer_.empty()) return 0;
            Fail(tls::Failure::kTruncated, "the server closed TLS without close_notify");
        }
        drained_ = true;
        needs_ = kRead | (flushed ? 0 : kWrite);
        return kNothingNow;
    }
}

std::size_t TIdTlsTransport::Send(const char* data, std::size_t size) {
    if (!Flush()) return 0;
    const std::size_t piece = std::min(size, kPlainBatch);
    session_->WritePlain(data, piece);
    if (session_->Failed()) Fail(session_->LastFailure(), session_->Detail());
    Flush();
    return piece;
}

void TIdTlsTransport::ShutdownSending() {
    if (!socket_->Socket().Valid()) return;
    session_->Close();
    closeSent_ = true;
    shutdownPending_ = true;
    Flush();
}

void TIdTlsTransport::Close() {
    // An orderly end sends close_notify, as far as the socket takes it now:
    // a close never waits.
    session_->Close();
    try {
        Flush();
    } catch (const EIdException&) {
    }
}
