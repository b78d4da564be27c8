// The controller's part of TLS from newsreaders.
#include "control/ClientTls.h"

#include "base/Thumbprint.h"
#include "net/IdException.h"

bool ClientTlsWanted(const TTarnwickOptions& options) {
    return options.TlsListenPort != 0 || options.ClientStartTls != TClientStartTls::kOff;
}

tls::ServerSettings ClientTlsSettings(const TTarnwickOptions& options) {
    tls::ServerSettings settings;
    settings.certificateFile = options.TlsCertificateFile;
    settings.keyFile = options.TlsKeyFile;
    settings.thumbprint = thumbprint::Digits(options.TlsCertificate);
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
