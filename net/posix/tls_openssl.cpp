// The OpenSSL backend of net/tls.h in the client role: the session itself
// (over two memory BIOs) is net/posix/openssl_session.h.
//
// Contexts (trust store, CA file, minimum version) are built once per
// verification setting and CA file (made again when the file changes) and
// shared by the sessions; each session
// holds only its SSL object and what it has buffered; a connection that
// waits for its server gives back OpenSSL's record buffers and the memory
// BIOs' storage.
#include "net/posix/openssl_session.h"
#include "net/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>

namespace tls {
namespace {

using openssl::ContextFree;
using openssl::ContextPtr;
using openssl::OpenSslSession;
using openssl::TakeErrorText;

// The shared context for one verification setting and CA file; null with
// the reason when it cannot be made.
std::shared_ptr<SSL_CTX> SharedContext(const ClientSettings& settings, Failure& failure,
                                       std::string& detail) {
    static std::mutex lock;
    static std::shared_ptr<SSL_CTX> cached;
    static bool cachedVerify = true;
    static std::string cachedCaFile;
    static std::filesystem::file_time_type cachedCaTime{};
    std::filesystem::file_time_type caTime{};
    if (!settings.caFile.empty()) {
        std::error_code ec;
        caTime = std::filesystem::last_write_time(settings.caFile, ec);
    }
    std::lock_guard<std::mutex> hold(lock);
    if (cached && cachedVerify == settings.verify && cachedCaFile == settings.caFile &&
        cachedCaTime == caTime)
        return cached;

    ERR_clear_error();
    ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        failure = Failure::kHandshake;
        detail = TakeErrorText("cannot set up TLS");
        return nullptr;
    }
    // Debian's defaults would still complete a TLS 1.1 handshake.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The key exchange groups, fastest first. With OpenSSL's default list a
    // server that picks by its own preference (Python's ssl module, for
    // one) chose P-384, which OpenSSL computes with generic arithmetic: it
    // more than doubled the CPU of a handshake. With this list (the common
    // elliptic curves, then two finite-field groups) the same server takes
    // X25519.
    SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072");
    if (settings.verify) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        // A missing system bundle leaves only the CA file to trust.
        SSL_CTX_set_default_verify_paths(ctx.get());
        ERR_clear_error();
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    if (!settings.caFile.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), settings.caFile.c_str(), nullptr) != 1) {
        failure = Failure::kCaFile;
        detail = settings.caFile + ": " + TakeErrorText("no certificate found");
        return nullptr;
    }
    cached = std::shared_ptr<SSL_CTX>(ctx.release(), ContextFree{});
    cachedVerify = settings.verify;
    cachedCaFile = settings.caFile;
    cachedCaTime = caTime;
    return cached;
}

}  // namespace

std::unique_ptr<ClientSession> NewClientSession(const ClientSettings& settings, const std::string& host,
                                                bool hostIsAddress, Failure& failure, std::string& detail) {
    failure = Failure::kNone;
    detail.clear();
    std::shared_ptr<SSL_CTX> ctx = SharedContext(settings, failure, detail);
    if (!ctx) return nullptr;
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) {
        failure = Failure::kHandshake;
        detail = TakeErrorText("cannot set up TLS");
        return nullptr;
    }
    auto session = std::make_unique<OpenSslSession>(ctx, ssl);
    bool ok = session->Usable();
    if (ok && !hostIsAddress) ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (ok && settings.verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (hostIsAddress) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
        } else {
            // Only the subjectAltName names a server: a certificate with
            // the name in its subject's CN alone is not for that host.
            X509_VERIFY_PARAM_set_hostflags(
                param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
        }
    }
    if (!ok) {
        failure = Failure::kHandshake;
        detail = TakeErrorText("cannot set up TLS for this host");
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return session;
}

void ReleaseThreadState() {
    // OpenSSL would otherwise free its per-thread state only in a
    // thread-exit handler, after the thread has already reported its end.
    OPENSSL_thread_stop();
}

}  // namespace tls
