// The controller's part of TLS from newsreaders.
#include "control/ClientTls.h"

#include <cctype>

#include "net/IdException.h"

bool ClientTlsWanted(const TTarnwickOptions& options) {
    return options.TlsListenPort != 0 || options.ClientStartTls != TClientStartTls::kOff;
}

namespace {

// The thumbprint's 40 hex digits, or an empty text when `text` is none.
std::string Thumbprint(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        digits += c;
    }
    return digits.size() == 40 ? digits : std::string();
}

}  // namespace

tls::ServerSettings ClientTlsSettings(const TTarnwickOptions& options) {
    tls::ServerSettings settings;
    settings.certificateFile = options.TlsCertificateFile;
    settings.keyFile = options.TlsKeyFile;
    settings.thumbprint = Thumbprint(options.TlsCertificate);
    if (settings.thumbprint.empty()) settings.pfxFile = options.TlsCertificate;
    settings.pfxPassword = options.TlsCertificatePassword;
    return settings;
}

std::shared_ptr<tls::ServerCredentials> LoadClientTlsCredentials(const TTarnwickOptions& options) {
    if (!ClientTlsWanted(options)) return nullptr;
    std::string detail;
    std::shared_ptr<tls::ServerCredentials> credentials =
        tls::LoadServerCredentials(ClientTlsSettings(options), detail);
    if (!credentials) throw EIdException("TLS from newsreaders cannot start: " + detail);
    return credentials;
}
