// The relay server: greeting, upstream connect, the relay hook (the copy
// loop itself is engine/Relay.cpp) and the end of a connection.
#include "engine/IdMappedPortTCP.h"

#include <algorithm>
#include <cstdint>

#include "base/OneLine.h"
#include "base/PortRange.h"
#include "base/Wipe.h"
#include "engine/LoginText.h"

// ---------------------------------------------------------------------------
// Connection thread

TIdMappedPortThread::TIdMappedPortThread(bool createSuspended) : TIdPeerThreadOf(createSuspended) {}

TIdMappedPortThread::~TIdMappedPortThread() { Wipe(RelayText); }

void TIdMappedPortThread::CreateUpstream(const TIdMappedPortTCP& server) {
    Upstream = std::make_unique<TIdTCPClient>();
    Upstream->SetStopRequest(&StopRequest);
    Upstream->Host = server.MappedHost;
    Upstream->Port = server.MappedPort;
    Upstream->ConnectFilter = server.TargetFilter;
    Upstream->NameLookups.Count = server.NameLookupCount();
    Upstream->NameLookups.Limit = server.MaxNameLookups();
}

TIdMappedPortThread::TTarget TIdMappedPortThread::ConnectedTarget() const {
    std::lock_guard<std::mutex> lk(targetLock_);
    return target_;
}

void TIdMappedPortThread::SetConnectedTarget(TTarget target) {
    std::lock_guard<std::mutex> lk(targetLock_);
    target_ = std::move(target);
}

void TIdMappedPortThread::OpenUpstream() {
    TIdMappedPortTCP* server = Server();
    try {
        CreateUpstream(*server);
        server->NotifyConnect(this);
        ConnectPending = true;
        Upstream->Connect(UpstreamConnectTimeout);
        server->NotifyOutboundConnect(this, nullptr);
    } catch (const std::exception& e) {
        server->NotifyOutboundConnect(this, &e);
        Connection->Disconnect();
    }
}

// ---------------------------------------------------------------------------
// Relay server

TIdMappedPortTCP::TIdMappedPortTCP(void* owner) : TIdTCPServerOf(owner) {}

int TIdMappedPortTCP::MaxNameLookups() const {
    return MaxConnections > 0 ? MaxConnections : kNameLookupsWithoutConnectionLimit;
}

void TIdMappedPortTCP::Start(TIdMappedPortThread& thread) {
    thread.Connection->WriteReply(Greeting);
    thread.OpenUpstream();
}

bool TIdMappedPortTCP::Pass(TIdMappedPortThread& t) {
    t.Relay.Run(*this, t);
    return true;
}

bool TIdMappedPortTCP::HookSeesChunks(bool fromClient) const {
    return fromClient ? static_cast<bool>(OnExecute) : static_cast<bool>(OnOutboundData);
}

void TIdMappedPortTCP::End(TIdMappedPortThread& thread) {
    // Relayed bytes (the password among them) are wiped as the relay ends.
    Wipe(thread.RelayText);
    thread.Relay.Clear();
    if (OnDisconnect) OnDisconnect(&thread);
    if (thread.Upstream && thread.Upstream->Connected()) thread.Upstream->Disconnect();
}

void TIdMappedPortTCP::NotifyConnect(TIdMappedPortThread* AThread) {
    if (OnConnect) OnConnect(AThread);
}

void TIdMappedPortTCP::NotifyClientData(TIdMappedPortThread* AThread) {
    if (OnExecute) OnExecute(AThread);
}

void TIdMappedPortTCP::NotifyOutboundConnect(TIdMappedPortThread* AThread, const std::exception* AException) {
    if (!AException && AThread->Upstream) {
        TIdMappedPortThread::TTarget target;
        target.Host = AThread->Upstream->Host;
        target.Port = AThread->Upstream->Port;
        target.Known = AThread->Upstream->PeerAddress(target.Address);
        AThread->SetConnectedTarget(std::move(target));
    }
    if (OnSessionEnd) RecordConnect(*AThread, AException);
    if (OnOutboundConnect) OnOutboundConnect(AThread, AException);
}

void TIdMappedPortTCP::RecordConnect(TIdMappedPortThread& t, const std::exception* e) {
    TIdSessionRecord& record = t.Session;
    const bool pending = t.ConnectPending;
    t.ConnectPending = false;
    if (!e) {
        record.TargetHost = t.Upstream->Host;
        record.TargetPort = t.Upstream->Port;
        record.TargetAddress = t.Upstream->PeerAddress();
        record.ServerTlsVersion = t.Upstream->TlsVersion();
        record.ServerTlsCipher = t.Upstream->TlsCipher();
        record.LoginFailure.clear();
        return;
    }
    // The client's own line or connection failing is no failed login.
    if (!pending) return;
    // On one line: a socket error's message holds a CR LF.
    record.LoginFailure = one_line::CrLfAsBlank(
        dynamic_cast<const EIdTargetRefused*>(e) ? "refused: " + FailureMessage(*e) : KindAndMessage(*e));
}

void TIdMappedPortTCP::NotifyOutboundData(TIdMappedPortThread* AThread) {
    if (OnOutboundData) OnOutboundData(AThread);
}

void TIdMappedPortTCP::UpstreamClosed(TIdMappedPortThread* AThread) {
    if (OnOutboundDisconnect) OnOutboundDisconnect(AThread);
}

// ---------------------------------------------------------------------------
// Telnet form: the client names the target

TIdCustomMappedTelnet::TIdCustomMappedTelnet(void* owner) : TIdMappedPortTCP(owner) {
    ThreadClass = &MakePeerThread<TIdMappedTelnetThread>;
    DefaultPort = 23;
    MappedPort = 23;
}

void TIdCustomMappedTelnet::NotifyCheckHostPort(TIdMappedPortThread* AThread, const std::string& AHostPort,
                                                std::string& VHost, std::string& VPort) {
    if (OnCheckHostPort) OnCheckHostPort(AThread, AHostPort, VHost, VPort);
}

void SplitHostAndPort(TIdCustomMappedTelnet* server, TIdMappedPortThread* thread,
                      const std::string& hostPort) {
    std::string host, port;
    login_text::SplitHostPort(hostPort, host, port);
    server->NotifyCheckHostPort(thread, hostPort, host, port);
    // Nothing connects with a host or port the text did not plainly name:
    // a login meant for one server must not reach another.
    if (login_text::HasControlByte(host)) throw EIdException("Host name contains a control character");
    if (!host.empty() && host.front() == '[') throw EIdException("Host name lacks its closing ']'");
    int value = 0;
    std::string refusal;
    const login_text::PortText form = login_text::ReadPort(port, value, refusal);
    if (form == login_text::PortText::kRefused) throw EIdException(refusal);
    thread->Upstream->Host = host;
    if (form == login_text::PortText::kPort) thread->Upstream->Port = value;
}

void TIdMappedTelnetThread::OpenUpstream() {
    TIdCustomMappedTelnet* server = Server();
    CreateUpstream(*server);
    AttemptsLeft = server->AllowedConnectAttempts();
    server->NotifyConnect(this);
    do {
        if (AttemptsLeft > 0) --AttemptsLeft;
        try {
            std::string line = login_text::Trim(Connection->ReadLine());
            Connection->WriteLine(line);  // echo what the client typed
            ConnectPending = true;
            SplitHostAndPort(server, this, line);
            if (Upstream->Host.empty()) throw EIdException("Host is empty");
            Upstream->Connect(UpstreamConnectTimeout);
        } catch (const std::exception& e) {
            server->NotifyOutboundConnect(this, &e);
            Connection->WriteLine("ERROR: " + KindAndMessage(e));
        }
    } while (!Upstream->Connected() && AttemptsLeft != 0);
    if (Upstream->Connected())
        server->NotifyOutboundConnect(this, nullptr);
    else
        Connection->Disconnect();
}
