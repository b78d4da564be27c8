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
    // The same with a session of the caller's, of either role: a news
    // server's side takes a server-role session (tls::NewServerSession).
    TlsReader(Peer peer, std::unique_ptr<tls::Session> session);

    // Runs the handshake: true once it is complete, the certificate checked.
    bool Handshake();
    const tls::Session& Session() const { return *session_; }
    bool Send(const std::string& text);
    // Plain bytes through the next LF, or what came before an end or failure.
    std::string RecvLine();
    // Plain bytes until `ending` has come whole (or an end, or a failure).
    std::string RecvUntil(const std::string& ending);
    // The next `n` plain bytes, or what came before an end or failure.
    std::string RecvBytes(std::size_t n);
    // Sends close_notify: the orderly end of this side's sending.
    bool CloseNotify();
    // The proxy ended the connection (close_notify, a close, or a reset)
    // with no further plain bytes.
    bool WaitClosed();
    Peer& Raw() { return peer_; }
    // The connection ended with a reset (or another receive error), seen
    // by a receive here or by the raw peer's.
    bool WasReset() const { return reset_ || peer_.WasReset(); }

private:
    bool Flush();
    // Takes what the socket brings into the session; false at its end or
    // when nothing came in time.
    bool Feed();

    Peer peer_;
    std::unique_ptr<tls::Session> session_;
    std::string backlog_;
    std::string plain_;
    bool reset_ = false;
};

// The proxy's credentials for the fixture's certificate (news.test,
// localhost, 127.0.0.1): good.pem with its key, or on Windows good.pfx.
// Null, with the reason in `why`, where the build cannot load them.
std::shared_ptr<tls::ServerCredentials> ProxyCredentials(const TlsFixture& f, std::string& why);

}  // namespace testing_support
