// The relay: greeting, upstream connect, the passes that move both
// directions on independently, and the end of a connection.
#include "engine/IdMappedPortTCP.h"

#include <algorithm>
#include <cstdint>

#include "base/OneLine.h"
#include "base/PortRange.h"
#include "base/Wipe.h"
#include "engine/LoginText.h"

namespace {

// Sends as much of `n` bytes as the sink takes now; returns how many went.
// Usually one call takes them all. After a partial send the next one
// reports the socket full: Windows signals writability again only after a
// send has been refused, and the relay's wait relies on that signal.
std::size_t SendWhatTheSinkTakes(TIdTCPConnection& to, const char* bytes, std::size_t n) {
    std::size_t taken = 0;
    while (taken < n) {
        const std::size_t k = to.SendSome(bytes + taken, n - taken);
        if (k == 0) break;
        taken += k;
    }
    return taken;
}

// After a copying receive of `got` bytes where `asked` were asked for:
// whether more may already be waiting, so that the next receive is tried
// before any wait. A short receive emptied the socket (asking again would
// only fail), unless a TLS layer holds bytes it has decrypted already.
bool MoreMayWait(const TIdTCPConnection& from, std::size_t got, std::size_t asked) {
    return got == asked || from.InputPending();
}

}  // namespace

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
    TIdTCPServerConnection& client = *t.Connection;
    TIdTCPClient& upstream = *t.Upstream;
    TIdRelayDirection& up = t.ToUpstream;
    TIdRelayDirection& down = t.ToClient;
    if (!client.Socket().Valid()) return true;
    try {
        if (!upstream.Socket().Valid()) {
            // The dialogue already saw the upstream close: what it left
            // buffered still reaches the client, then the connection ends.
            if (!down.Holding() && upstream.InputBufferSize() > 0)
                Take(t, upstream, down, &TIdMappedPortTCP::NotifyOutboundData, client);
            if (down.Holding()) client.Write(down.Unsent());
            t.Session.EndWith(session_end::kClosedByServer);
            UpstreamClosed(&t);
            client.Disconnect();
            return true;
        }

        // Bytes the dialogue read beyond its last line go first: the sockets
        // alone would not show them. So do plain bytes a TLS session has
        // already decrypted.
        auto takeDown = [&] {
            const bool got = Take(t, upstream, down, &TIdMappedPortTCP::NotifyOutboundData, client);
            if (down.SourceEnded && !up.SourceEnded && !t.UpstreamEndReported) {
                t.UpstreamEndReported = true;
                UpstreamClosed(&t);
            }
            return got;
        };
        if (up.WantsInput() && (client.InputBufferSize() > 0 || client.InputPending()))
            Take(t, client, up, &TIdMappedPortTCP::NotifyClientData, upstream);
        if (down.WantsInput() && (upstream.InputBufferSize() > 0 || upstream.InputPending())) takeDown();

        // While bytes keep coming, a direction receives again at once and
        // waits only when nothing is there: one receive and one send per
        // chunk. Every few such passes the wait below runs anyway, so that
        // a quiet direction is not left unread behind a busy one.
        // An end of input found this way counts as progress too: the
        // shutdown below must not wait for the next readiness.
        bool moved = false;
        if (t.QuickPasses < kQuickPasses) {
            if (up.Flowing && up.WantsInput())
                moved = Take(t, client, up, &TIdMappedPortTCP::NotifyClientData, upstream) || up.SourceEnded;
            if (down.Flowing && down.WantsInput()) moved = takeDown() || down.SourceEnded || moved;
        }
        if (moved) {
            ++t.QuickPasses;
        } else {
            t.QuickPasses = 0;
            // One wait for both sockets: read a side while its direction
            // holds nothing, write a side while bytes wait for it (or, with
            // TLS, ciphertext the socket has not taken yet).
            const int clientWants = (up.WantsInput() ? sock::kRead : 0) |
                                    (down.Holding() || client.OutputPending() ? sock::kWrite : 0);
            const int upstreamWants = (down.WantsInput() ? sock::kRead : 0) |
                                      (up.Holding() || upstream.OutputPending() ? sock::kWrite : 0);
            sock::WaitItem items[2];
            int count = 0;
            if (clientWants) items[count++] = sock::WaitItem{&client.Socket(), clientWants, 0};
            if (upstreamWants) items[count++] = sock::WaitItem{&upstream.Socket(), upstreamWants, 0};
            int clientReady = 0;
            int upstreamReady = 0;
            // A TLS side may still hold decrypted bytes after the take above
            // (a record gives more than one chunk), and an ended side may be
            // ready to shut: look, but do not block.
            const bool morePending = (up.WantsInput() && client.InputPending()) ||
                                     (down.WantsInput() && upstream.InputPending()) || up.ReadyToShut() ||
                                     down.ReadyToShut();
            if (count > 0) {
                // A direction about to wait for input gives back its chunk's
                // storage: an idle relay holds none.
                if (!morePending) {
                    if (up.WantsInput()) up.ReleaseStorage();
                    if (down.WantsInput()) down.ReleaseStorage();
                }
                const int rc = sock::Wait(items, count, t.StopRequest.event, morePending ? 0 : -1);
                if (rc == sock::kWaitWoken) {
                    // A request meant for this thread is acted on by the
                    // driver after the pass.
                    t.StopRequest.WokenForThisThread();
                    return true;
                }
                if (rc < 0) throw EIdSocketError(sock::kEINTR);
                for (int i = 0; i < count; ++i) {
                    if (items[i].handle == &client.Socket()) clientReady = items[i].ready;
                    if (items[i].handle == &upstream.Socket()) upstreamReady = items[i].ready;
                }
            }

            if (clientReady & sock::kWrite) {
                client.FlushOutput();
                Give(down, client);
            }
            if (upstreamReady & sock::kWrite) {
                upstream.FlushOutput();
                Give(up, upstream);
            }
            if ((clientReady & sock::kRead) && up.WantsInput())
                Take(t, client, up, &TIdMappedPortTCP::NotifyClientData, upstream);
            if ((upstreamReady & sock::kRead) && down.WantsInput()) takeDown();
        }

        // A side that has ended its sending, with all it sent delivered:
        // the other side's sending ends too, and the other direction goes on.
        if (up.ReadyToShut()) {
            upstream.ShutdownSending();
            up.SinkShut = true;
        }
        if (down.ReadyToShut()) {
            client.ShutdownSending();
            down.SinkShut = true;
        }
        if (up.SinkShut && down.SinkShut) client.Disconnect();
    } catch (const EIdTlsError&) {
        // The server's TLS stream broke (cut without close_notify, or a
        // record that failed): the newsreader's connection is reset, not
        // ended, so that what it got last cannot pass for a whole reply.
        if (!t.UpstreamEndReported) {
            t.UpstreamEndReported = true;
            UpstreamClosed(&t);
        }
        client.Abort();
        throw;
    } catch (...) {
        if (!upstream.Connected()) {
            if (!t.UpstreamEndReported) {
                t.UpstreamEndReported = true;
                UpstreamClosed(&t);
            }
            client.Disconnect();
        }
        throw;
    }
    return true;
}

bool TIdMappedPortTCP::Take(TIdMappedPortThread& t, TIdTCPConnection& from, TIdRelayDirection& d,
                            void (TIdMappedPortTCP::*hook)(TIdMappedPortThread*),
                            TIdTCPConnection& to) {
    const bool fromClient = &d == &t.ToUpstream;
    std::uint64_t& counted = fromClient ? t.Session.BytesFromClient : t.Session.BytesToClient;
    const std::size_t limit = static_cast<std::size_t>(std::max(1, from.RecvBufferSize));
    d.Flowing = false;
    if (from.InputBufferSize() > 0) {
        from.ReadAvailable(d.Chunk());
        d.Restart();
    } else {
        long n = TIdSplicePipe::kRefused;
        bool flowing = true;  // a spliced receive always tries the next one
        // No hook needs to see these bytes: they may go through the pipe,
        // once the direction takes whole chunks. Short exchanges (a
        // dialogue, a command and its status line) copy: for them the
        // pipe's opening and closing would cost more than it saves.
        if (Splice && !d.Pipe.Off() && d.NextReceive() >= limit) {
            if (HookSeesChunks(fromClient) || !from.CanSplice() || !to.CanSplice())
                d.Pipe.SetOff();
            else
                n = d.Pipe.Fill(from, limit);
        }
        if (n == TIdSplicePipe::kRefused && !HookSeesChunks(fromClient) && d.ReceivesIntoCallersBuffer()) {
            // A small receive no hook looks at: through a buffer on the
            // stack, sent on at once, so that an interactive relay needs no
            // chunk of its own between exchanges. Only what the sink does
            // not take now goes into the chunk.
            char local[TIdRelayDirection::kFirstReceive];
            std::size_t got = 0;
            struct WipeOnExit {
                char* bytes;
                std::size_t& n;
                ~WipeOnExit() { WipeBytes(bytes, n); }
            } wipe{local, got};
            const std::size_t asked = d.CallersBufferReceiveSize(limit);
            n = from.ReceiveSome(local, asked);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                d.Flowing = MoreMayWait(from, got, asked);
                counted += got;
                d.ReceivedIntoCallersBuffer(local, got, SendWhatTheSinkTakes(to, local, got));
                return true;
            }
        } else if (n == TIdSplicePipe::kRefused) {
            char* at = nullptr;
            const std::size_t want = d.PrepareReceive(limit, at);
            n = from.ReceiveSome(at, want);
            d.Received(n > 0 ? static_cast<std::size_t>(n) : 0);
            flowing = n > 0 && MoreMayWait(from, static_cast<std::size_t>(n), want);
        }
        if (n == 0) {
            d.SourceEnded = true;
            // The side that ended its sending first ended the session.
            t.Session.EndWith(fromClient ? session_end::kClosedByClient : session_end::kClosedByServer);
        }
        if (n <= 0) return false;
        d.Flowing = flowing;
        if (d.Pipe.Held() > 0) {
            // Counted, never looked at: the connection log's byte counts.
            counted += static_cast<std::size_t>(n);
            Give(d, to);
            return true;
        }
    }
    counted += d.Chunk().size();
    // The hook sees the chunk in RelayText and may replace it.
    t.RelayText.swap(d.Chunk());
    (this->*hook)(&t);
    t.RelayText.swap(d.Chunk());
    d.Restart();
    // Sent at once: the sink usually has room, and a wait first would cost a call.
    if (d.Holding()) Give(d, to);
    return true;
}

bool TIdMappedPortTCP::HookSeesChunks(bool fromClient) const {
    return fromClient ? static_cast<bool>(OnExecute) : static_cast<bool>(OnOutboundData);
}

void TIdMappedPortTCP::Give(TIdRelayDirection& d, TIdTCPConnection& to) {
    if (d.Pipe.Held() > 0) {
        std::size_t sent = 0;
        if (d.Pipe.Drain(to, sent, d.Chunk())) return;
        // The sink will not splice: what the pipe held is in the chunk now.
        d.Restart();
    }
    const std::string_view rest = d.Unsent();
    d.Sent(SendWhatTheSinkTakes(to, rest.data(), rest.size()));
}

void TIdMappedPortTCP::End(TIdMappedPortThread& thread) {
    // Relayed bytes (the password among them) are wiped as the relay ends.
    Wipe(thread.RelayText);
    thread.ToUpstream.Clear();
    thread.ToClient.Clear();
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
        record.LoginFailure.clear();
        return;
    }
    // The client's own line or connection failing is no failed login.
    if (!pending) return;
    // On one line: a socket error's message holds a CR LF.
    record.LoginFailure = one_line::CrLfAsBlank(dynamic_cast<const EIdTargetRefused*>(e)
                                                    ? "refused: " + FailureMessage(*e)
                                                    : KindAndMessage(*e));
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
