// The OpenSSL session behind net/tls.h, shared by both roles: an SSL
// object over two memory BIOs, so OpenSSL never sees the socket and the
// connection keeps its own waits. The client role (tls_openssl.cpp) and the
// server role (tls_openssl_server.cpp) differ only in the context they
// build and the state they set on the SSL object.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "net/tls.h"

namespace tls::openssl {

// The most ciphertext one record takes on the wire.
inline constexpr std::size_t kRecordLimit = kMaxRecord;

// The first queued OpenSSL error as text, the queue emptied; `fallback`
// when there is none.
inline std::string TakeErrorText(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

inline Failure FromVerifyResult(long result) {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return Failure::kExpired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return Failure::kNameMismatch;
        default: return Failure::kUntrusted;
    }
}

inline BIO* NewMemoryBio() {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio) BIO_set_mem_eof_return(bio, -1);  // empty means "more to come"
    return bio;
}

class OpenSslSession : public Session {
public:
    OpenSslSession(std::shared_ptr<SSL_CTX> ctx, SSL* ssl) : ctx_(std::move(ctx)), ssl_(ssl) {
        in_ = NewMemoryBio();
        out_ = NewMemoryBio();
        if (in_ && out_) {
            SSL_set_bio(ssl_, in_, out_);  // the SSL owns both from here
        } else {
            BIO_free(in_);
            BIO_free(out_);
            in_ = out_ = nullptr;
        }
    }
    ~OpenSslSession() override { SSL_free(ssl_); }

    bool Usable() const { return in_ && out_; }

    std::size_t PutCiphertext(const char* data, std::size_t size) override {
        const std::size_t held = BIO_ctrl_pending(in_);
        if (failed_ || held >= kRecordLimit) return 0;
        const std::size_t take = std::min(size, kRecordLimit - held);
        if (take == 0) return 0;
        const int n = BIO_write(in_, data, static_cast<int>(take));
        if (n <= 0) return 0;
        wantInput_ = false;
        return static_cast<std::size_t>(n);
    }

    std::size_t PendingCiphertext() const override { return BIO_ctrl_pending(out_); }

    std::size_t TakeCiphertext(char* buffer, std::size_t size) override {
        if (size == 0 || BIO_ctrl_pending(out_) == 0) return 0;
        const int n = BIO_read(out_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    Step Handshake() override {
        if (failed_) return Step::kFailed;
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_);
        if (rc == 1) return Step::kDone;
        const int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Step::kNeedInput;
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK && SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE) {
            Fail(FromVerifyResult(verify), X509_verify_cert_error_string(verify));
            ERR_clear_error();
        } else {
            Fail(Failure::kHandshake, TakeErrorText("the handshake failed"));
        }
        return Step::kFailed;
    }

    long ReadPlain(char* buffer, std::size_t size) override {
        if (failed_ || size == 0) return 0;
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        if (n > 0) {
            wantInput_ = false;
            return n;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            wantInput_ = true;
            return -1;
        }
        wantInput_ = false;
        if (err == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
        Fail(Failure::kHandshake, TakeErrorText("a record could not be read"));
        return 0;
    }

    bool PlainPending() const override {
        if (failed_) return false;
        if (SSL_pending(ssl_) > 0) return true;
        // Records OpenSSL holds or ciphertext put since the last read:
        // a read can tell. After a read that wanted more, only more put does.
        return !wantInput_ && (SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(in_) > 0);
    }

    void WritePlain(const char* data, std::size_t size) override {
        while (size > 0 && !failed_) {
            ERR_clear_error();
            const int chunk = static_cast<int>(std::min<std::size_t>(size, kMaxRecordPlain));
            const int n = SSL_write(ssl_, data, chunk);
            if (n <= 0) {
                Fail(Failure::kHandshake, TakeErrorText("a record could not be written"));
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void Close() override {
        if (failed_ || closed_) return;
        closed_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);  // queues close_notify; the peer's is not awaited
        ERR_clear_error();
    }

    void ReleaseIdleStorage() override {
        if (failed_ || !SSL_is_init_finished(ssl_)) return;
        // A read that found no record had already taken a record buffer,
        // which SSL_MODE_RELEASE_BUFFERS gives back only after a record has
        // been read (a record begun keeps it: the call then does nothing).
        SSL_free_buffers(ssl_);
        ReleaseDrainedBios();
    }

    std::string ProtocolVersion() const override {
        if (!SSL_is_init_finished(ssl_)) return {};
        return SSL_get_version(ssl_);
    }
    std::string CipherName() const override {
        const SSL_CIPHER* cipher = SSL_is_init_finished(ssl_) ? SSL_get_current_cipher(ssl_) : nullptr;
        const char* name = cipher ? SSL_CIPHER_standard_name(cipher) : nullptr;
        return name ? name : std::string();
    }

    bool Failed() const override { return failed_; }
    Failure LastFailure() const override { return failure_; }
    std::string Detail() const override { return detail_; }

private:
    // A memory BIO keeps the largest buffer it ever held (a whole
    // handshake flight, or a record and a half of a bulk transfer). One
    // that holds no bytes is replaced by a new, empty one, so a session
    // that waits keeps no ciphertext storage.
    void ReleaseDrainedBios() {
        if (BIO_ctrl_pending(in_) == 0) {
            if (BIO* fresh = NewMemoryBio()) {
                SSL_set0_rbio(ssl_, fresh);  // frees the old one
                in_ = fresh;
            }
        }
        if (BIO_ctrl_pending(out_) == 0) {
            if (BIO* fresh = NewMemoryBio()) {
                SSL_set0_wbio(ssl_, fresh);
                out_ = fresh;
            }
        }
    }

    void Fail(Failure failure, std::string detail) {
        if (failed_) return;
        failed_ = true;
        failure_ = failure;
        detail_ = std::move(detail);
    }

    std::shared_ptr<SSL_CTX> ctx_;
    SSL* ssl_;
    BIO* in_ = nullptr;   // ciphertext from the server, read by OpenSSL
    BIO* out_ = nullptr;  // ciphertext OpenSSL wrote for the server
    bool failed_ = false;
    bool closed_ = false;
    bool wantInput_ = false;
    Failure failure_ = Failure::kNone;
    std::string detail_;
};

}  // namespace tls::openssl
