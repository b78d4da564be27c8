// TLS in the server role (TLS from newsreaders) with OpenSSL, behind
// net/tls.h: the operator's certificate chain and key from two PEM files,
// loaded into one context that every session made from them shares. A
// key file that others than the proxy's own user may read is refused: the
// key is what lets a newsreader trust the proxy with its password.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/posix/openssl_session.h"
#include "net/tls.h"

namespace tls {
namespace {

using openssl::ContextFree;
using openssl::ContextPtr;
using openssl::OpenSslSession;
using openssl::TakeErrorText;

class OpenSslCredentials final : public ServerCredentials {
public:
    explicit OpenSslCredentials(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
    const std::shared_ptr<SSL_CTX>& Context() const { return ctx_; }

private:
    std::shared_ptr<SSL_CTX> ctx_;
};

std::string UserName(uid_t uid) {
    if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
    return "uid " + std::to_string(uid);
}

// Empty when the key file may be used; else why not, naming the file.
std::string KeyFileProblem(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    const uid_t self = geteuid();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return path + " may be read by others than " + UserName(self) + " (mode " + mode +
               "): make it readable by its owner alone (chmod 600)";
    // Owned by another user (root aside, who reads every file anyway), the
    // key is that user's to read as well.
    if (st.st_uid != self && st.st_uid != 0)
        return path + " belongs to " + UserName(st.st_uid) + ", not to " + UserName(self) +
               ": give it to the proxy's user (chown) or to root";
    return {};
}

// OpenSSL's own way with an encrypted key is to ask for its passphrase on
// the terminal, which would hold up a start or a reload for as long as
// nobody types; the proxy has no passphrase to give, so the key is
// refused instead, and `asked` (when set) tells that it was encrypted.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* asked) {
    if (asked) *static_cast<bool*>(asked) = true;
    return 0;
}

}  // namespace

std::shared_ptr<ServerCredentials> LoadServerCredentials(const ServerSettings& settings,
                                                         std::string& detail) {
    detail.clear();
    if (settings.certificateFile.empty() || settings.keyFile.empty()) {
        detail = "TlsCertificateFile and TlsKeyFile name the certificate and its key";
        return nullptr;
    }
    if (std::string problem = KeyFileProblem(settings.keyFile); !problem.empty()) {
        detail = std::move(problem);
        return nullptr;
    }
    ERR_clear_error();
    ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        detail = TakeErrorText("cannot set up TLS");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx.get(),
                        SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // X25519 first: the cheapest key exchange every newsreader's TLS
    // library offers (see the client role for what P-384 costs).
    SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072");
    // One ticket is enough for a newsreader to resume; each costs the
    // handshake an encryption and a record.
    SSL_CTX_set_num_tickets(ctx.get(), 1);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certificateFile.c_str()) != 1) {
        detail = settings.certificateFile + ": " + TakeErrorText("no certificate found");
        return nullptr;
    }
    bool passphraseAsked = false;
    SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &passphraseAsked);
    const int keyLoaded = SSL_CTX_use_PrivateKey_file(ctx.get(), settings.keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
    if (keyLoaded != 1) {
        if (passphraseAsked) {
            ERR_clear_error();
            detail =
                settings.keyFile +
                " is encrypted with a passphrase, which the proxy cannot give: store the key without one "
                "(openssl pkey -in FILE -out NEW-FILE), readable by its owner alone";
        } else if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            detail = settings.keyFile + " is not the key of the certificate in " + settings.certificateFile;
        } else {
            detail = settings.keyFile + ": " + TakeErrorText("no private key found");
        }
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        detail = settings.keyFile + " is not the key of the certificate in " + settings.certificateFile;
        ERR_clear_error();
        return nullptr;
    }
    return std::make_shared<OpenSslCredentials>(std::shared_ptr<SSL_CTX>(ctx.release(), ContextFree{}));
}

std::unique_ptr<Session> NewServerSession(const std::shared_ptr<ServerCredentials>& credentials,
                                          Failure& failure, std::string& detail) {
    failure = Failure::kNone;
    detail.clear();
    const auto* loaded = dynamic_cast<const OpenSslCredentials*>(credentials.get());
    if (!loaded) {
        failure = Failure::kHandshake;
        detail = "no certificate loaded";
        return nullptr;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(loaded->Context().get());
    if (!ssl) {
        failure = Failure::kHandshake;
        detail = TakeErrorText("cannot set up TLS");
        return nullptr;
    }
    auto session = std::make_unique<OpenSslSession>(loaded->Context(), ssl);
    if (!session->Usable()) {
        failure = Failure::kHandshake;
        detail = "cannot set up TLS";
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return session;
}

}  // namespace tls
