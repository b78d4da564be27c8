// TLS in the server role (TLS from newsreaders) on Schannel, behind
// net/tls.h: a session that answers a client's handshake with
// AcceptSecurityContext, over the record layer the client role uses
// (schannel_stream.cpp), with the operator's certificate
// (schannel_credentials.cpp).
//
// Loading the certificate ends with a handshake in memory against a client
// session of this process, so a certificate Schannel will not serve with
// (a key this account may not use after all, a system whose Schannel has
// no server role) is refused by the start or apply that names it, not by
// the first newsreader.
#include <string>

#include "net/tls.h"
#include "net/windows/schannel_credentials.h"
#include "net/windows/schannel_stream.h"

namespace tls {
namespace {

class SchannelServerSession final : public schannel::Stream {
public:
    explicit SchannelServerSession(std::shared_ptr<schannel::Credentials> credentials)
        : Stream("client"), credentials_(std::move(credentials)) {}
    ~SchannelServerSession() override { DeleteContext(); }

private:
    static constexpr DWORD kContextFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                                           ASC_REQ_CONFIDENTIALITY | ASC_REQ_EXTENDED_ERROR |
                                           ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;

    // The client speaks first: with nothing of its yet, the server waits.
    // The closing alert is asked for without input.
    SECURITY_STATUS Advance(SecBufferDesc* input, SecBufferDesc* output, bool& sendOnFailure) override {
        if (input && input->pBuffers[0].cbBuffer == 0) return SEC_E_INCOMPLETE_MESSAGE;
        const bool first = !HasContext();
        ULONG attributes = 0;
        const SECURITY_STATUS status =
            AcceptSecurityContext(credentials_->Handle(), first ? nullptr : &ctx_, input, kContextFlags, 0,
                                  first ? &ctx_ : nullptr, output, &attributes, nullptr);
        sendOnFailure = (attributes & ASC_RET_EXTENDED_ERROR) != 0;
        return status;
    }

    const std::shared_ptr<schannel::Credentials> credentials_;
};

// Ciphertext of one session, as much as the other takes; false when
// nothing moved.
bool Move(Session& from, std::string& wire, Session& to) {
    char buffer[4096];
    while (from.PendingCiphertext() > 0) wire.append(buffer, from.TakeCiphertext(buffer, sizeof buffer));
    const std::size_t taken = wire.empty() ? 0 : to.PutCiphertext(wire.data(), wire.size());
    wire.erase(0, taken);
    return taken > 0;
}

// A handshake of a server session with the credentials against a client
// session of this process, in memory; false with the reason in `detail`.
bool TrialHandshake(const std::shared_ptr<schannel::Credentials>& credentials, const std::string& name,
                    std::string& detail) {
    ClientSettings unchecked;
    unchecked.verify = false;  // the certificate is the operator's; this is about the key
    Failure failure = Failure::kNone;
    auto client = NewClientSession(unchecked, "localhost", false, failure, detail);
    if (!client) {
        detail = name + ": no TLS client for a trial handshake: " + detail;
        return false;
    }
    SchannelServerSession server(credentials);
    std::string toServer, toClient;
    Step clientStep = Step::kNeedInput;
    Step serverStep = Step::kNeedInput;
    for (int round = 0; round < 32; ++round) {
        clientStep = client->Handshake();
        const bool movedUp = Move(*client, toServer, server);
        serverStep = server.Handshake();
        const bool movedDown = Move(server, toClient, *client);
        if (serverStep == Step::kFailed || clientStep == Step::kFailed) break;
        if ((serverStep == Step::kDone && clientStep == Step::kDone) || (!movedUp && !movedDown)) break;
    }
    if (serverStep == Step::kDone && clientStep == Step::kDone) return true;
    detail = name + ": Schannel cannot make a TLS server of it: " +
             (server.Failed()    ? server.Detail()
              : client->Failed() ? "the trial client: " + client->Detail()
                                 : std::string("the trial handshake did not finish"));
    return false;
}

}  // namespace

std::shared_ptr<ServerCredentials> LoadServerCredentials(const ServerSettings& settings,
                                                         std::string& detail) {
    auto credentials = schannel::LoadCredentials(settings, detail);
    if (!credentials || !TrialHandshake(credentials, credentials->Name(), detail)) return nullptr;
    detail.clear();
    return credentials;
}

std::unique_ptr<Session> NewServerSession(const std::shared_ptr<ServerCredentials>& credentials,
                                          Failure& failure, std::string& detail) {
    auto mine = std::dynamic_pointer_cast<schannel::Credentials>(credentials);
    if (!mine) {
        failure = Failure::kHandshake;
        detail = "no server certificate loaded";
        return nullptr;
    }
    failure = Failure::kNone;
    detail.clear();
    return std::make_unique<SchannelServerSession>(std::move(mine));
}

}  // namespace tls
