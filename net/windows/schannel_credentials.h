// The server role's certificate on Schannel: a certificate with its
// private key, from the machine's store or a PFX file, and the credentials
// handle Schannel serves sessions with. One handle serves every session
// made from the credentials.
#pragma once

#include <memory>
#include <string>

#include "net/tls.h"
#include "net/windows/schannel_stream.h"

namespace tls::schannel {

class Credentials : public ServerCredentials {
public:
    virtual CredHandle* Handle() = 0;
    // The certificate as the failures name it: its thumbprint or its file.
    virtual const std::string& Name() const = 0;
};

// The certificate the settings name (a thumbprint or a PFX file), its key
// checked and taken by Schannel. Null, with the reason naming the
// thumbprint or file and the system's words in `detail`, when it cannot be
// used.
std::shared_ptr<Credentials> LoadCredentials(const ServerSettings& settings, std::string& detail);

}  // namespace tls::schannel
