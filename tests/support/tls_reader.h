// A newsreader that speaks TLS to the proxy: a client session of net/tls.h
// over a loopback connection, trusting the fixture's CA and checking the
// proxy's certificate for the name it is given. Every wait is bounded by
// kSettleMs, as the plain Peer's are.
#pragma once

#include <memory>
#include <string>

#include "net/tls.h"
#include "support/loopback.h"
#include "support/tls_fixture.h"

namespace testing_support {

class TlsReader {
public:
    // Takes over a connected peer (which may have talked in clear before).
    TlsReader(const TlsFixture& f, Peer peer, const std::string& name = "localhost");

    // Runs the handshake: true once it is complete, the certificate checked.
    bool Handshake();
    const tls::Session& Session() const { return *session_; }
    bool Send(const std::string& text);
    // Plain bytes through the next LF, or what came before an end or failure.
    std::string RecvLine();
    // Plain bytes until `ending` has come whole (or an end, or a failure).
    std::string RecvUntil(const std::string& ending);
    // The proxy ended the connection (close_notify, a close, or a reset)
    // with no further plain bytes.
    bool WaitClosed();
    Peer& Raw() { return peer_; }

private:
    bool Flush();
    // Takes what the socket brings into the session; false at its end or
    // when nothing came in time.
    bool Feed();

    Peer peer_;
    std::unique_ptr<tls::Session> session_;
    std::string backlog_;
    std::string plain_;
};

// The proxy's credentials for the fixture's certificate (news.test,
// localhost, 127.0.0.1): good.pem with its key, or on Windows good.pfx.
// Null, with the reason in `why`, where the build cannot load them.
std::shared_ptr<tls::ServerCredentials> ProxyCredentials(const TlsFixture& f, std::string& why);

}  // namespace testing_support
