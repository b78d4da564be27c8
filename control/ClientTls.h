// TLS from newsreaders as the controller sets it up: which settings ask
// for it, the certificate fields of net/tls.h filled from them, and the
// credentials loaded once per start (a renewed certificate is taken at the
// next start or apply, while sessions under the old one go on).
#pragma once

#include <memory>

#include "control/TarnwickOptions.h"
#include "net/tls.h"

// A TLS listener or STARTTLS for newsreaders is configured.
bool ClientTlsWanted(const TTarnwickOptions& options);

// The certificate settings of both platforms: the PEM files, and
// TlsCertificate as a thumbprint (40 hex digits, blanks and colons
// ignored) or else as the path of a PFX file.
tls::ServerSettings ClientTlsSettings(const TTarnwickOptions& options);

// Loads the credentials when ClientTlsWanted, else returns null. A
// certificate or key that cannot be used throws EIdException with the
// system's words, naming the file or thumbprint.
std::shared_ptr<tls::ServerCredentials> LoadClientTlsCredentials(const TTarnwickOptions& options);
