// The TLS newsreader of the tests.
#include "support/tls_reader.h"

namespace testing_support {

// Drives a TLS session by hand over a loopback socket: Flush carries the ciphertext the session
// has produced to the peer, and Feed carries received bytes into the session. Handshake and the
// receive methods loop over these two until they have a result. backlog_ holds ciphertext the
// session has not taken yet and plain_ holds decrypted bytes no caller has taken yet, both kept
// between calls. Handshake comes first: it alone turns a null session into a false result, while
// the other methods use the session unchecked.
TlsReader::TlsReader(const TlsFixture& f, Peer peer, const std::string& name) : peer_(std::move(peer)) {
    tls::ClientSettings settings;
    settings.caFile = f.Path("ca.pem");
    tls::Failure failure = tls::Failure::kNone;
    std::string detail;
    session_ = tls::NewClientSession(settings, name, false, failure, detail);
}

TlsReader::TlsReader(Peer peer, std::unique_ptr<tls::Session> session)
    : peer_(std::move(peer)), session_(std::move(session)) {}

bool TlsReader::Flush() {
    char buffer[8192];
    while (session_->PendingCiphertext() > 0) {
        const std::size_t n = session_->TakeCiphertext(buffer, sizeof buffer);
        if (n == 0 || !peer_.Send(std::string_view(buffer, n))) return false;
    }
    return true;
}

bool TlsReader::Feed() {
    // The socket is read only once the backlog is used up, so bytes the session left over go in
    // first and the stream keeps its order.
    if (backlog_.empty()) {
        sock::WaitItem item{&peer_.Handle(), sock::kRead, 0};
        if (sock::Wait(&item, 1, nullptr, kSettleMs) != 1) return false;
        char buffer[16384];
        int err = 0;
        const long n = sock::Receive(peer_.Handle(), buffer, sizeof buffer, err);
        // Would-block means no data yet and 0 means the peer closed; both give false without
        // counting as a reset.
        if (n < 0 && err != sock::kEWOULDBLOCK) reset_ = true;
        if (n <= 0) return false;
        backlog_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t taken = session_->PutCiphertext(backlog_.data(), backlog_.size());
    backlog_.erase(0, taken);
    return taken > 0;
}

bool TlsReader::Handshake() {
    if (!session_) return false;
    for (;;) {
        const tls::Step step = session_->Handshake();
        // Flushing comes before the step is judged, since a finished or failed step can still
        // leave bytes the peer needs, such as a last handshake message or an alert.
        if (!Flush()) return false;
        if (step == tls::Step::kDone) return true;
        if (step == tls::Step::kFailed || !Feed()) return false;
    }
}

bool TlsReader::Send(const std::string& text) {
    session_->WritePlain(text.data(), text.size());
    return !session_->Failed() && Flush();
}

std::string TlsReader::RecvUntil(const std::string& ending) {
    char buffer[4096];
    for (;;) {
        const std::size_t at = plain_.find(ending);
        if (at != std::string::npos) {
            std::string out = plain_.substr(0, at + ending.size());
            // What follows the ending stays for the next call: from "a\nb" RecvLine returns "a\n"
            // and keeps "b".
            plain_.erase(0, at + ending.size());
            return out;
        }
        const long n = session_->ReadPlain(buffer, sizeof buffer);
        if (n > 0) {
            plain_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || !Flush() || !Feed()) {
            // At an end, a failure or a timeout the caller gets the partial text, and plain_ is
            // left empty so it is not handed out twice.
            std::string out;
            out.swap(plain_);
            return out;
        }
    }
}

std::string TlsReader::RecvLine() { return RecvUntil("\n"); }

std::string TlsReader::RecvBytes(std::size_t n) {
    std::string out;
    out.swap(plain_);
    char buffer[16384];
    while (out.size() < n) {
        const long got = session_->ReadPlain(buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || !Flush() || !Feed()) {
            break;
        }
    }
    // The last read can overshoot: with 14 bytes gathered for a request of 10, the last 4 go back
    // to plain_.
    if (out.size() > n) {
        plain_ = out.substr(n);
        out.resize(n);
    }
    return out;
}

bool TlsReader::CloseNotify() {
    session_->Close();
    return Flush();
}

bool TlsReader::WaitClosed() {
    char buffer[4096];
    for (;;) {
        // Plain bytes left by an earlier receive count as further data, so the answer is false
        // before the session is even asked.
        if (!plain_.empty()) return false;
        const long n = session_->ReadPlain(buffer, sizeof buffer);
        if (n > 0) return false;
        if (n == 0) return true;
        if (!Feed()) return peer_.WaitClosed(1);
    }
}

std::shared_ptr<tls::ServerCredentials> ProxyCredentials(const TlsFixture& f, std::string& why) {
    tls::ServerSettings settings;
    settings.certificateFile = f.Path("good.pem");
    settings.keyFile = f.Path("good.key");
    settings.pfxFile = f.Path("good.pfx");
    settings.pfxPassword = "test";
    return tls::LoadServerCredentials(settings, why);
}

}  // namespace testing_support
