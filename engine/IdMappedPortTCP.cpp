// The relay: greeting, upstream connect, passes that copy one chunk per
// direction, and the end of a connection.
#include "engine/IdMappedPortTCP.h"

#include "base/PortRange.h"
#include "engine/LoginText.h"

std::string FailureKind(const std::exception& e) {
    if (auto* id = dynamic_cast<const EIdException*>(&e)) return id->Kind();
    return "Exception";
}

std::string FailureMessage(const std::exception& e) {
    if (auto* id = dynamic_cast<const EIdException*>(&e)) return id->Message();
    return e.what();
}

// ---------------------------------------------------------------------------
// Connection thread

TIdMappedPortThread::TIdMappedPortThread(bool createSuspended) : TIdPeerThreadOf(createSuspended) {
    ReadSet.reserve(2);
}

void TIdMappedPortThread::CreateUpstream(const TIdMappedPortTCP& server) {
    Upstream = std::make_unique<TIdTCPClient>();
    Upstream->SetStopRequest(&StopRequest);
    Upstream->Host = server.MappedHost;
    Upstream->Port = server.MappedPort;
}

void TIdMappedPortThread::OpenUpstream() {
    TIdMappedPortTCP* server = Server();
    try {
        CreateUpstream(*server);
        server->NotifyConnect(this);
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

void TIdMappedPortTCP::Start(TIdMappedPortThread& thread) {
    thread.Connection->WriteReply(Greeting);
    thread.OpenUpstream();
}

bool TIdMappedPortTCP::Pass(TIdMappedPortThread& t) {
    TIdTCPServerConnection& client = *t.Connection;
    TIdTCPClient& upstream = *t.Upstream;
    try {
        bool clientReady;
        bool upstreamReady;
        if (client.InputBufferSize() > 0 || upstream.InputBufferSize() > 0) {
            // Bytes the dialogue read beyond its last line go first: the
            // sockets alone would not show them.
            clientReady = client.InputBufferSize() > 0;
            upstreamReady = upstream.InputBufferSize() > 0;
        } else {
            t.ReadSet.clear();
            t.ReadSet.push_back(client.Socket());
            t.ReadSet.push_back(upstream.Socket());
            const std::intptr_t clientFd = client.Socket().fd;
            const std::intptr_t upstreamFd = upstream.Socket().fd;
            clientReady = upstreamReady = false;
            if (ReadinessWait(t.ReadSet, -2, &t.StopRequest) > 0) {
                for (const auto& h : t.ReadSet) {
                    if (h.fd == clientFd) clientReady = true;
                    if (h.fd == upstreamFd) upstreamReady = true;
                }
            }
        }
        if (clientReady) {
            client.ReadAvailable(t.RelayText);
            if (!t.RelayText.empty()) {
                NotifyClientData(&t);
                upstream.Write(t.RelayText);
            }
        }
        if (upstreamReady) {
            upstream.ReadAvailable(t.RelayText);
            if (!t.RelayText.empty()) {
                NotifyOutboundData(&t);
                client.Write(t.RelayText);
            }
        }
    } catch (...) {
        if (!upstream.Connected()) UpstreamClosed(&t);
        throw;
    }
    if (!upstream.Connected()) UpstreamClosed(&t);
    return true;
}

void TIdMappedPortTCP::End(TIdMappedPortThread& thread) {
    if (OnDisconnect) OnDisconnect(&thread);
    if (thread.Upstream && thread.Upstream->Connected()) thread.Upstream->Disconnect();
}

void TIdMappedPortTCP::NotifyConnect(TIdMappedPortThread* AThread) {
    if (OnConnect) OnConnect(AThread);
}

void TIdMappedPortTCP::NotifyClientData(TIdMappedPortThread* AThread) {
    if (OnExecute) OnExecute(AThread);
}

void TIdMappedPortTCP::NotifyOutboundConnect(TIdMappedPortThread* AThread,
                                             const std::exception* AException) {
    if (OnOutboundConnect) OnOutboundConnect(AThread, AException);
}

void TIdMappedPortTCP::NotifyOutboundData(TIdMappedPortThread* AThread) {
    if (OnOutboundData) OnOutboundData(AThread);
}

void TIdMappedPortTCP::UpstreamClosed(TIdMappedPortThread* AThread) {
    if (OnOutboundDisconnect) OnOutboundDisconnect(AThread);
    AThread->Connection->Disconnect();
}

// ---------------------------------------------------------------------------
// Telnet form: the client names the target

TIdCustomMappedTelnet::TIdCustomMappedTelnet(void* owner) : TIdMappedPortTCP(owner) {
    ThreadClass = &MakePeerThread<TIdMappedTelnetThread>;
    DefaultPort = 23;
    MappedPort = 23;
}

void TIdCustomMappedTelnet::NotifyCheckHostPort(TIdMappedPortThread* AThread,
                                                const std::string& AHostPort, std::string& VHost,
                                                std::string& VPort) {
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
            SplitHostAndPort(server, this, line);
            if (Upstream->Host.empty()) throw EIdException("Host is empty");
            Upstream->Connect(UpstreamConnectTimeout);
        } catch (const std::exception& e) {
            server->NotifyOutboundConnect(this, &e);
            Connection->WriteLine("ERROR: [" + FailureKind(e) + "] " + FailureMessage(e));
        }
    } while (!Upstream->Connected() && AttemptsLeft != 0);
    if (Upstream->Connected())
        server->NotifyOutboundConnect(this, nullptr);
    else
        Connection->Disconnect();
}
