// TLS in the server role (TLS from newsreaders), behind net/tls.h. Not
// built yet on this platform: credentials are never loaded, so no server
// session is made.
#include "net/tls.h"

namespace tls {

std::shared_ptr<ServerCredentials> LoadServerCredentials(const ServerSettings&, std::string& detail) {
    detail = "TLS from newsreaders is not available in this build";
    return nullptr;
}

std::unique_ptr<Session> NewServerSession(const std::shared_ptr<ServerCredentials>&, Failure& failure,
                                          std::string& detail) {
    failure = Failure::kHandshake;
    detail = "TLS from newsreaders is not available in this build";
    return nullptr;
}

}  // namespace tls
