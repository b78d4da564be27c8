// One connection's copy loop: the passes, the one wait for both sockets,
// the ways a direction receives, and the ends.
#include "engine/Relay.h"

#include <algorithm>

#include "base/Wipe.h"
#include "engine/IdMappedPortTCP.h"

// One direction with what it needs at hand: where its bytes come from and
// go to, its hook, and where they are counted for the connection log.
struct TIdRelay::Leg {
    TIdRelayDirection& d;
    TIdTCPConnection& from;
    TIdTCPConnection& to;
    bool fromClient;
    TIdByteCount& counted;
    void (TIdMappedPortTCP::*hook)(TIdMappedPortThread*);
};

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
// only fail), unless the transport holds bytes above it (TLS).
bool MoreMayWait(const TIdTCPConnection& from, std::size_t got, std::size_t asked) {
    return got == asked || from.InputPending();
}

// What one connection waits for: to read while the direction it feeds
// takes input, to write while the direction into it holds bytes (or its
// transport holds output).
int Interest(const TIdRelayDirection& out, const TIdRelayDirection& in, TIdTCPConnection& c) {
    return (out.WantsInput() ? TIdTCPConnection::kRead : 0) |
           (in.Holding() || c.OutputPending() ? TIdTCPConnection::kWrite : 0);
}

}  // namespace

void TIdRelay::Run(TIdMappedPortTCP& server, TIdMappedPortThread& thread) {
    server_ = &server;
    thread_ = &thread;
    TIdTCPServerConnection& client = *thread.Connection;
    TIdTCPClient& upstream = *thread.Upstream;
    Leg up{ToUpstream,
           client,
           upstream,
           true,
           thread.Session.BytesFromClient,
           &TIdMappedPortTCP::NotifyClientData};
    Leg down{ToClient,
             upstream,
             client,
             false,
             thread.Session.BytesToClient,
             &TIdMappedPortTCP::NotifyOutboundData};
    if (!client.Socket().Valid()) return;
    try {
        if (!upstream.Socket().Valid()) return DeliverWhatTheDialogueLeft(down);
        // Two ciphers, one per leg: the upstream's goes to a thread of its
        // own (on one thread, either would wait for the other).
        if (server.TlsLegThread && client.IsTls() && upstream.IsTls()) upstream.MoveTlsToThread();
        while (client.Connected()) {
            TakeHeld(up);
            TakeHeld(down);
            if (!MoveOn(up, down)) return;
            HandleEnds(up, down);
        }
    } catch (const EIdTlsError&) {
        // The server's TLS stream broke (cut without close_notify, or a
        // record that failed): the newsreader's connection is reset, not
        // ended, so that what it got last cannot pass for a whole reply.
        ReportUpstreamEnd();
        client.Abort();
        throw;
    } catch (...) {
        if (!upstream.Connected()) {
            ReportUpstreamEnd();
            client.Disconnect();
        }
        throw;
    }
}

void TIdRelay::TakeHeld(Leg& leg) {
    if (leg.d.WantsInput() && (leg.from.InputBufferSize() > 0 || leg.from.InputPending())) Take(leg);
}

bool TIdRelay::MoveOn(Leg& up, Leg& down) {
    // While bytes keep coming, a direction receives again at once and
    // waits only when nothing is there: one receive and one send per
    // chunk. Every few such passes the wait runs anyway, so that a quiet
    // direction is not left unread behind a busy one. An end of input
    // found this way counts as progress too: the shutdown must not wait
    // for the next readiness.
    bool moved = false;
    if (quickPasses_ < kQuickPasses) {
        for (Leg* leg : {&up, &down})
            if (leg->d.Flowing && leg->d.WantsInput()) moved = Take(*leg) || leg->d.SourceEnded || moved;
    }
    if (moved) {
        ++quickPasses_;
        return true;
    }
    quickPasses_ = 0;
    return WaitAndMove(up, down);
}

bool TIdRelay::WaitAndMove(Leg& up, Leg& down) {
    TIdTCPConnection& client = up.from;
    TIdTCPConnection& upstream = down.from;
    int clientReady = Interest(up.d, down.d, client);
    int upstreamReady = Interest(down.d, up.d, upstream);
    // A TLS side may still hold input after the takes above (a record gives
    // more than one chunk), and an ended side may be ready to shut: look,
    // but do not block.
    const bool more = (up.d.WantsInput() && client.InputPending()) ||
                      (down.d.WantsInput() && upstream.InputPending()) || up.d.ReadyToShut() ||
                      down.d.ReadyToShut();
    if (!more && (clientReady || upstreamReady)) {
        // A direction about to wait for input gives back its chunk's
        // storage: an idle relay holds none.
        if (up.d.WantsInput()) up.d.ReleaseStorage();
        if (down.d.WantsInput()) down.d.ReleaseStorage();
    }
    if (!TIdTCPConnection::WaitEither(client, clientReady, upstream, upstreamReady, more)) return false;
    if (clientReady & TIdTCPConnection::kWrite) {
        client.FlushOutput();
        Give(down);
    }
    if (upstreamReady & TIdTCPConnection::kWrite) {
        upstream.FlushOutput();
        Give(up);
    }
    if ((clientReady & TIdTCPConnection::kRead) && up.d.WantsInput()) Take(up);
    if ((upstreamReady & TIdTCPConnection::kRead) && down.d.WantsInput()) Take(down);
    return true;
}

void TIdRelay::HandleEnds(Leg& up, Leg& down) {
    // A side that has ended its sending, with all it sent delivered: the
    // other side's sending ends too, and the other direction goes on.
    for (Leg* leg : {&up, &down}) {
        if (!leg->d.ReadyToShut()) continue;
        leg->to.ShutdownSending();
        leg->d.SinkShut = true;
    }
    if (up.d.SinkShut && down.d.SinkShut) up.from.Disconnect();
}

bool TIdRelay::Take(Leg& leg) {
    TIdRelayDirection& d = leg.d;
    d.Flowing = false;
    long n = 0;
    if (leg.from.InputBufferSize() > 0) {
        leg.from.ReadAvailable(d.Chunk());
        d.Restart();
        n = static_cast<long>(d.Chunk().size());
    } else {
        n = Receive(leg);
    }
    if (n == 0) {
        d.SourceEnded = true;
        thread_->Session.Closing();
        // The side that ended its sending first ended the session.
        thread_->Session.EndWith(leg.fromClient ? session_end::kClosedByClient
                                                : session_end::kClosedByServer);
        if (!leg.fromClient && !ToUpstream.SourceEnded) ReportUpstreamEnd();
    }
    if (n == kPassedOn) return true;
    if (n <= 0) return false;
    ShowAndSend(leg);
    return true;
}

long TIdRelay::Receive(Leg& leg) {
    TIdRelayDirection& d = leg.d;
    const std::size_t limit = static_cast<std::size_t>(std::max(1, leg.from.RecvBufferSize));
    const bool hookSees = server_->HookSeesChunks(leg.fromClient);
    // No hook needs to see these bytes: they may go through the pipe, once
    // the direction takes whole chunks. Short exchanges (a dialogue, a
    // command and its status line) copy: for them the pipe's opening and
    // closing would cost more than it saves.
    if (server_->Splice && !d.Pipe.Off() && d.NextReceive() >= limit) {
        if (hookSees || !leg.from.CanSplice() || !leg.to.CanSplice()) {
            d.Pipe.SetOff();
        } else {
            const long n = d.Pipe.Fill(leg.from, limit);
            if (n != TIdSplicePipe::kRefused) {
                if (n <= 0) return n;
                d.Flowing = true;  // a spliced receive always tries the next one
                // Counted, never looked at: the connection log's byte counts.
                leg.counted.Add(static_cast<std::uint64_t>(n));
                Give(leg);
                return kPassedOn;
            }
        }
    }
    if (!hookSees && d.ReceivesIntoCallersBuffer()) return ReceiveIntoCallersBuffer(leg, limit);
    return ReceiveIntoChunk(leg, limit);
}

long TIdRelay::ReceiveIntoCallersBuffer(Leg& leg, std::size_t limit) {
    // A small receive no hook looks at: through a buffer on the stack, sent
    // on at once, so that an interactive relay needs no chunk of its own
    // between exchanges. Only what the sink does not take now goes into
    // the chunk.
    char local[TIdRelayDirection::kFirstReceive];
    std::size_t got = 0;
    struct WipeOnExit {
        char* bytes;
        std::size_t& n;
        ~WipeOnExit() { WipeBytes(bytes, n); }
    } wipe{local, got};
    const std::size_t asked = leg.d.CallersBufferReceiveSize(limit);
    const long n = leg.from.ReceiveSome(local, asked);
    if (n <= 0) return n;
    got = static_cast<std::size_t>(n);
    leg.d.Flowing = MoreMayWait(leg.from, got, asked);
    leg.counted.Add(got);
    leg.d.ReceivedIntoCallersBuffer(local, got, SendWhatTheSinkTakes(leg.to, local, got));
    return kPassedOn;
}

long TIdRelay::ReceiveIntoChunk(Leg& leg, std::size_t limit) {
    char* at = nullptr;
    const std::size_t want = leg.d.PrepareReceive(limit, at);
    const long n = leg.from.ReceiveSome(at, want);
    leg.d.Received(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) leg.d.Flowing = MoreMayWait(leg.from, static_cast<std::size_t>(n), want);
    return n;
}

void TIdRelay::ShowAndSend(Leg& leg) {
    TIdRelayDirection& d = leg.d;
    leg.counted.Add(d.Chunk().size());
    // The hook sees the chunk in RelayText and may replace it.
    thread_->RelayText.swap(d.Chunk());
    (server_->*leg.hook)(thread_);
    thread_->RelayText.swap(d.Chunk());
    d.Restart();
    // Sent at once: the sink usually has room, and a wait first would cost a call.
    if (d.Holding()) Give(leg);
}

void TIdRelay::Give(Leg& leg) {
    TIdRelayDirection& d = leg.d;
    if (d.Pipe.Held() > 0) {
        std::size_t sent = 0;
        if (d.Pipe.Drain(leg.to, sent, d.Chunk())) return;
        // The sink will not splice: what the pipe held is in the chunk now.
        d.Restart();
    }
    const std::string_view rest = d.Unsent();
    d.Sent(SendWhatTheSinkTakes(leg.to, rest.data(), rest.size()));
}

void TIdRelay::ReportUpstreamEnd() {
    if (upstreamEndReported_) return;
    upstreamEndReported_ = true;
    server_->UpstreamClosed(thread_);
}

void TIdRelay::DeliverWhatTheDialogueLeft(Leg& down) {
    TIdTCPConnection& client = down.to;
    if (!down.d.Holding() && down.from.InputBufferSize() > 0) Take(down);
    if (down.d.Holding()) client.Write(down.d.Unsent());
    thread_->Session.EndWith(session_end::kClosedByServer);
    thread_->Session.Closing();
    server_->UpstreamClosed(thread_);
    client.Disconnect();
}

void TIdRelay::Clear() {
    ToUpstream.Clear();
    ToClient.Clear();
}
