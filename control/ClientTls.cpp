// The controller's part of TLS from newsreaders.
#include "control/ClientTls.h"

#include <cctype>

#include "net/IdException.h"

bool ClientTlsWanted(const TTarnwickOptions& options) {
    return options.TlsListenPort != 0 || options.ClientStartTls != TClientStartTls::kOff;
}

namespace {

// The thumbprint's 40 hex digits, or an empty text when `text` is none. The
// invisible left-to-right mark the certificate manager puts before a copied
// thumbprint is left out, as blanks and colons are.
std::string Thumbprint(const std::string& text) {
    static constexpr char kLeftToRightMark[] = "\xE2\x80\x8E";
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (text.compare(i, 3, kLeftToRightMark) == 0) {
            i += 2;
            continue;
        }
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
