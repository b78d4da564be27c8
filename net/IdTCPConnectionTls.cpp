// The TLS half of a TCP connection: the handshake driven with the
// connection's own waits, and the reads and writes that go through the
// session once it is up.
//
// Buffering stays bounded per direction: tlsIn_ holds at most one receive of
// ciphertext the session has not yet taken (the session itself takes at most
// one record more), and tlsOut_ at most one record of ciphertext the socket
// has not yet taken; plain bytes are handed to the session only when tlsOut_
// and the session's output are empty.
#include <algorithm>

#include "base/Wipe.h"
#include "net/HostLookup.h"
#include "net/IdException.h"
#include "net/IdTCPConnection.h"

namespace {

// One TLS record on the wire at most.
constexpr std::size_t kRecordSize = tls::kMaxRecord;
// The most plain bytes handed to the session at once: one record's worth.
constexpr std::size_t kPlainPiece = tls::kMaxRecordPlain;

bool IsAddressLiteral(const std::string& host) {
    std::uint32_t v4 = 0;
    sock::Address v6;
    return ParseDottedQuad(host, v4) || (host.find(':') != std::string::npos && sock::ParseIPv6(host, v6));
}

}  // namespace

void TIdTCPConnection::ResetTls() {
    tls_.reset();
    tlsHost_.clear();
    std::string().swap(tlsIn_);
    std::string().swap(tlsOut_);
    tlsOutSent_ = 0;
    tlsSocketEnded_ = false;
    tlsShutdownPending_ = false;
    tlsCloseSent_ = false;
}

void TIdTCPConnection::FailTls(tls::Failure failure, const std::string& detail) {
    // The alert the session queued goes out if the socket takes it now.
    if (tls_) {
        try {
            FlushOutput();
        } catch (const EIdException&) {
        }
    }
    const std::string host = tlsHost_;
    ResetTls();
    CloseSocket();
    throw EIdTlsError(failure, TlsFailureMessage(failure, host, detail));
}

void TIdTCPConnection::StartTls(const tls::ClientSettings& settings, const std::string& host) {
    if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
    tlsHost_ = host;
    if (InputBufferSize() > 0) {
        // Whatever the server sent before the handshake came in clear: it is
        // never taken as part of the session, nor passed on.
        ClearInput();
        start_ = 0;
        scanned_ = 0;
        FailTls(tls::Failure::kHandshake, "the server sent bytes in clear before the handshake");
    }
    tls::Failure failure = tls::Failure::kNone;
    std::string detail;
    tls_ = tls::NewClientSession(settings, host, IsAddressLiteral(host), failure, detail);
    if (!tls_) FailTls(failure == tls::Failure::kNone ? tls::Failure::kHandshake : failure, detail);

    for (;;) {
        const tls::Step step = tls_->Handshake();
        if (step == tls::Step::kFailed) FailTls(tls_->LastFailure(), tls_->Detail());
        FlushOutputWaiting();
        if (step == tls::Step::kDone) break;
        // The session needs more from the server.
        if (!tlsIn_.empty()) {
            const std::size_t before = tlsIn_.size();
            FeedSession();
            if (tlsIn_.size() != before) continue;
        }
        const long n = ReceiveCiphertext();
        if (n > 0) {
            FeedSession();
            continue;
        }
        if (n == 0) FailTls(tls::Failure::kHandshake, "the server closed the connection during the handshake");
        if (WaitFor(sock::kRead) == WaitResult::Stopped || !handle_.Valid())
            throw EIdSocketError(sock::kEINTR);
    }
}

bool TIdTCPConnection::InputPending() const {
    // Ciphertext received but not yet taken by the session counts too: the
    // socket will not show it again.
    return tls_ && (!tlsIn_.empty() || tls_->PlainPending());
}

bool TIdTCPConnection::OutputPending() const {
    return tls_ && (tlsOutSent_ < tlsOut_.size() || tls_->PendingCiphertext() > 0 || tlsShutdownPending_);
}

bool TIdTCPConnection::FlushOutput() {
    if (!tls_) return true;
    for (;;) {
        if (tlsOutSent_ == tlsOut_.size()) {
            const std::size_t pending = tls_->PendingCiphertext();
            if (pending == 0) break;
            tlsOut_.resize(std::min(pending, kRecordSize));
            tlsOut_.resize(tls_->TakeCiphertext(tlsOut_.data(), tlsOut_.size()));
            tlsOutSent_ = 0;
            if (tlsOut_.empty()) break;
        }
        if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
        int err = 0;
        const long n = sock::Send(handle_, tlsOut_.data() + tlsOutSent_, tlsOut_.size() - tlsOutSent_, err);
        if (n > 0) {
            tlsOutSent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || err == sock::kEWOULDBLOCK) return false;
        FailSocket(err, sock::ErrorClosesSocket(err, sock::Call::kSend));
    }
    // Nothing left: an idle connection keeps no ciphertext storage.
    std::string().swap(tlsOut_);
    tlsOutSent_ = 0;
    if (tlsShutdownPending_) {
        tlsShutdownPending_ = false;
        if (handle_.Valid()) sock::ShutdownSend(handle_);
    }
    return true;
}

void TIdTCPConnection::FlushOutputWaiting() {
    while (!FlushOutput()) {
        if (WaitFor(sock::kWrite) == WaitResult::Stopped) ThrowIfUnwritable();
        if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
    }
}

long TIdTCPConnection::ReceiveCiphertext() {
    if (tlsSocketEnded_) return 0;
    const std::size_t old = tlsIn_.size();
    if (old >= kRecordSize) return 1;  // still holding: nothing received
    tlsIn_.resize(kRecordSize);
    int err = 0;
    const long n = sock::Receive(handle_, tlsIn_.data() + old, kRecordSize - old, err);
    AckIfEmptied(n, kRecordSize - old, err);
    tlsIn_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) return n;
    if (n == 0) {
        tlsSocketEnded_ = true;
        return 0;
    }
    if (err == sock::kEWOULDBLOCK) {
        // Nothing came: a connection about to wait for its server keeps no
        // storage for ciphertext (ciphertext is no secret: nothing to
        // wipe), and neither does its session.
        if (old == 0) {
            std::string().swap(tlsIn_);
            tls_->ReleaseIdleStorage();
        }
        return -1;
    }
    FailSocket(err, sock::ErrorClosesSocket(err, sock::Call::kReceive));
}

void TIdTCPConnection::FeedSession() {
    if (tlsIn_.empty()) return;
    const std::size_t taken = tls_->PutCiphertext(tlsIn_.data(), tlsIn_.size());
    if (taken == tlsIn_.size())
        std::string().swap(tlsIn_);
    else
        tlsIn_.erase(0, taken);
}

long TIdTCPConnection::TlsReceive(char* buffer, std::size_t size) {
    if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
    for (;;) {
        const long n = tls_->ReadPlain(buffer, size);
        if (n > 0) return n;
        if (n == 0) {
            if (tls_->Failed()) FailTls(tls_->LastFailure(), tls_->Detail());
            return 0;  // close_notify
        }
        // The session wants more ciphertext; what it wrote meanwhile (a
        // reply to a key update) goes out first.
        FlushOutput();
        if (!tlsIn_.empty()) {
            const std::size_t before = tlsIn_.size();
            FeedSession();
            if (tlsIn_.size() != before) continue;
            // A session that takes nothing yet has nothing to read either.
            FailTls(tls::Failure::kHandshake, "the session stopped taking records");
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
        if (got == 0) {
            if (tlsCloseSent_) return 0;
            FailTls(tls::Failure::kTruncated, "the server closed TLS without close_notify");
        }
        return -1;
    }
}

std::size_t TIdTCPConnection::TlsSend(const char* data, std::size_t size) {
    if (!FlushOutput()) return 0;
    const std::size_t piece = std::min(size, kPlainPiece);
    tls_->WritePlain(data, piece);
    if (tls_->Failed()) FailTls(tls_->LastFailure(), tls_->Detail());
    FlushOutput();
    return piece;
}

void TIdTCPConnection::TlsWriteAll(std::string_view data) {
    FlushOutputWaiting();
    while (!data.empty()) {
        const std::size_t piece = std::min(data.size(), kPlainPiece);
        tls_->WritePlain(data.data(), piece);
        if (tls_->Failed()) FailTls(tls_->LastFailure(), tls_->Detail());
        data.remove_prefix(piece);
        FlushOutputWaiting();
    }
}

void TIdTCPConnection::TlsShutdownSending() {
    if (!handle_.Valid()) return;
    tls_->Close();
    tlsCloseSent_ = true;
    tlsShutdownPending_ = true;
    FlushOutput();
}
