// The TLS transport: the handshake step, and plain bytes in and out through
// the session once it is up, with ciphertext moved over the socket
// transport without ever waiting.
#include "net/TlsTransport.h"

#include <algorithm>

#include "net/IdException.h"

namespace {

// One TLS record on the wire at most.
constexpr std::size_t kRecordSize = tls::kMaxRecord;
// The most plain bytes handed to the session at once: one record's worth.
constexpr std::size_t kPlainPiece = tls::kMaxRecordPlain;

}  // namespace

TIdTlsTransport::TIdTlsTransport(TIdSocketTransport& socket, std::unique_ptr<tls::Session> session,
                                 std::string peer)
    : socket_(socket), session_(std::move(session)), peer_(std::move(peer)) {}

void TIdTlsTransport::Fail(tls::Failure failure, const std::string& detail) {
    // The alert the session queued goes out if the socket takes it now.
    try {
        Flush();
    } catch (const EIdException&) {
    }
    sock::Close(socket_.Socket());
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
    return !drained_ || !in_.empty() || session_->PlainPending();
}

bool TIdTlsTransport::OutputHeld() const {
    return outSent_ < out_.size() || session_->PendingCiphertext() > 0 || shutdownPending_;
}

bool TIdTlsTransport::Flush() {
    for (;;) {
        if (outSent_ == out_.size()) {
            const std::size_t pending = session_->PendingCiphertext();
            if (pending == 0) break;
            out_.resize(std::min(pending, kRecordSize));
            out_.resize(session_->TakeCiphertext(out_.data(), out_.size()));
            outSent_ = 0;
            if (out_.empty()) break;
        }
        if (!socket_.Socket().Valid()) throw EIdNotConnected(kMsgNotConnected);
        const std::size_t n = socket_.Send(out_.data() + outSent_, out_.size() - outSent_);
        if (n == 0) {
            needs_ = kWrite;
            return false;
        }
        outSent_ += n;
    }
    // Nothing left: an idle connection keeps no ciphertext storage.
    std::string().swap(out_);
    outSent_ = 0;
    if (shutdownPending_) {
        shutdownPending_ = false;
        socket_.ShutdownSending();
    }
    return true;
}

long TIdTlsTransport::ReceiveCiphertext() {
    if (socketEnded_) return 0;
    const std::size_t old = in_.size();
    if (old >= kRecordSize) return 1;  // still holding: nothing received
    in_.resize(kRecordSize);
    long n = 0;
    try {
        n = socket_.Receive(in_.data() + old, kRecordSize - old);
    } catch (...) {
        in_.resize(old);
        throw;
    }
    in_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) socketEnded_ = true;
    if (n >= 0) return n;
    // Nothing came: a connection about to wait for its peer keeps no
    // storage for ciphertext (ciphertext is no secret: nothing to wipe),
    // and neither does its session.
    if (old == 0) {
        std::string().swap(in_);
        session_->ReleaseIdleStorage();
    }
    return -1;
}

bool TIdTlsTransport::FeedSession() {
    if (in_.empty()) return false;
    const std::size_t taken = session_->PutCiphertext(in_.data(), in_.size());
    if (taken == in_.size())
        std::string().swap(in_);
    else
        in_.erase(0, taken);
    return taken > 0;
}

long TIdTlsTransport::Receive(char* buffer, std::size_t size) {
    if (!socket_.Socket().Valid()) throw EIdNotConnected(kMsgNotConnected);
    for (;;) {
        const long n = session_->ReadPlain(buffer, size);
        if (n > 0) {
            drained_ = false;
            return n;
        }
        if (n == 0) {
            if (session_->Failed()) Fail(session_->LastFailure(), session_->Detail());
            return 0;  // close_notify
        }
        // The session wants more ciphertext; what it wrote meanwhile (a
        // reply to a key update) goes out first.
        const bool flushed = Flush();
        if (!in_.empty()) {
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
    const std::size_t piece = std::min(size, kPlainPiece);
    session_->WritePlain(data, piece);
    if (session_->Failed()) Fail(session_->LastFailure(), session_->Detail());
    Flush();
    return piece;
}

void TIdTlsTransport::ShutdownSending() {
    if (!socket_.Socket().Valid()) return;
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
