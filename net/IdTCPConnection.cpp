// Chunk and line input, complete output and connect for one TCP connection,
// above its transport, with the waits every transport's steps leave to it.
#include "net/IdTCPConnection.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/PortRange.h"
#include "base/Wipe.h"
#include "net/AddressLiteral.h"
#include "net/IdException.h"

namespace {

// Receives up to this much when the socket cannot say how much is waiting.
constexpr std::size_t kSmallReceive = 4096;

bool IsAddressLiteral(const std::string& host) {
    sock::Address address;
    return ParseAddressLiteral(host, address);
}

}  // namespace

TIdTCPConnection::~TIdTCPConnection() {
    DropTls();
    CloseSocket();
    Wipe(input_);
}

void TIdTCPConnection::Attach(sock::Handle handle) {
    CloseSocket();
    handle_ = handle;
    ClearInput();
    start_ = 0;
    scanned_ = 0;
    closedGracefully_ = false;
    discardingLine_ = false;
    DropTls();
    socket_.Reset();
}

void TIdTCPConnection::CloseSocket() {
    if (handle_.Valid()) sock::Close(handle_);
}

void TIdTCPConnection::StopRequested() {}

std::string TIdTCPConnection::PeerAddress() const { return peerKnown_ ? sock::ToText(peer_) : std::string(); }

bool TIdTCPConnection::PeerAddress(sock::Address& address) const {
    if (peerKnown_) address = peer_;
    return peerKnown_;
}

void TIdTCPConnection::SetClientAddress(const sock::Address& address) {
    peer_ = address;
    peerKnown_ = true;
}

void TIdTCPConnection::ResizeInput(std::size_t size) {
    if (size > input_.capacity()) {
        // Grown by hand: a reallocation would free the old storage unwiped.
        std::string grown;
        grown.reserve(std::max(size, input_.capacity() * 2));
        grown.assign(input_);
        Wipe(input_);
        input_.swap(grown);
    }
    input_.resize(size);
}

void TIdTCPConnection::DropTaken() {
    const std::size_t total = input_.size();
    input_.erase(0, start_);
    // The erase leaves the old bytes behind the new end; growing back over
    // them zeroes them.
    input_.resize(total);
    input_.resize(total - start_);
    scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
    start_ = 0;
}

void TIdTCPConnection::ClearInput() { Wipe(input_); }

bool TIdStopRequest::WokenForThisThread() const {
    if (requested.load(std::memory_order_acquire)) return true;
    sock::SleepMs(1);
    return false;
}

bool TIdTCPConnection::Connected() {
    if (handle_.Valid() && stop_ && stop_->requested.load(std::memory_order_acquire)) StopRequested();
    return handle_.Valid() && !closedGracefully_;
}

void TIdTCPConnection::Disconnect() {
    if (!handle_.Valid()) return;
    transport_->Close();
    DropTls();
    if (!socket_.SendingShut()) sock::ShutdownSend(handle_);
    CloseSocket();
}

void TIdTCPConnection::Abort() {
    if (!handle_.Valid()) return;
    if (offload_) offload_->Stop(true);
    DropTls();
    sock::Abort(handle_);
}

int TIdTCPConnection::WaitLimitMs() const {
    if (!hasDeadline_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) throw EIdReadTimeout(kMsgReadTimeout);
    return static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

TIdTCPConnection::WaitResult TIdTCPConnection::WaitFor(int interest) {
    for (;;) {
        sock::WaitItem item{&handle_, interest, 0};
        const sock::WakeEvent* wake = stop_ ? stop_->event : nullptr;
        int rc = sock::Wait(&item, 1, wake, WaitLimitMs());
        if (rc > 0) return WaitResult::Ready;
        if (rc == sock::kWaitWoken) {
            if (!stop_->WokenForThisThread()) continue;
            StopRequested();
            // A connection that stays open abandons the blocked call.
            if (handle_.Valid()) throw EIdSocketError(sock::kEINTR);
            return WaitResult::Stopped;
        }
        if (rc == sock::kWaitFailed) throw EIdSocketError(sock::kEINTR);
    }
}

std::size_t TIdTCPConnection::ReceiveSize(std::size_t pending) const {
    const std::size_t limit = static_cast<std::size_t>(std::max(1, RecvBufferSize));
    return std::min({pending == 0 ? kSmallReceive : pending, limit, transport_->MostPerReceive()});
}

bool TIdTCPConnection::AwaitInput(std::size_t& waiting, bool askFirst) {
    const bool held = transport_->InputHeld();
    waiting = askFirst || held ? transport_->Waiting() : 0;
    if (waiting > 0 || held) return true;
    // What the transport still has to send (a TLS reply to a key update)
    // goes out meanwhile.
    const int interest = kRead | (transport_->OutputHeld() ? kWrite : 0);
    if (WaitFor(interest) == WaitResult::Stopped || !handle_.Valid()) return false;
    waiting = transport_->Waiting();
    return true;
}

bool TIdTCPConnection::ReceiveOnce(std::size_t most) {
    if (!Connected()) return false;
    // A line reader usually waits for its peer's next line: it waits
    // first and asks how much came after.
    std::size_t waiting = 0;
    if (!AwaitInput(waiting, false)) return false;
    const std::size_t want = std::min(ReceiveSize(waiting), most);
    // Drop the lines already taken, once per receive rather than per line.
    if (start_ > 0) DropTaken();
    const std::size_t old = input_.size();
    ResizeInput(old + want);
    long n = 0;
    try {
        n = transport_->Receive(input_.data() + old, want);
    } catch (const EIdSocketError&) {
        input_.resize(old);
        // A socket the error closed still hands out what it had buffered.
        if (!handle_.Valid() && InputBufferSize() > 0) return false;
        throw;
    }
    input_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) {
        // Orderly close by the peer.
        closedGracefully_ = true;
        Disconnect();
        return false;
    }
    return true;  // bytes, or nothing after all: wait again
}

void TIdTCPConnection::ReadAvailable(std::string& into) {
    discardingLine_ = false;
    if (InputBufferSize() == 0 && Connected()) {
        // Common case in the relay: receive straight into the caller's text.
        // The relay has usually just seen the socket readable, so ask first
        // and wait only when nothing is there yet.
        std::size_t waiting = 0;
        if (!AwaitInput(waiting, true)) {
            into.clear();
            return;
        }
        const std::size_t want = ReceiveSize(waiting);
        if (into.capacity() < want) Wipe(into);  // the resize frees it
        into.resize(want);
        long n = 0;
        try {
            n = transport_->Receive(into.data(), want);
        } catch (...) {
            into.clear();
            throw;
        }
        into.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        if (n == 0) {
            closedGracefully_ = true;
            Disconnect();
        }
        return;
    }
    // Bytes already buffered are returned at once, without waiting for more.
    // What `into` held is wiped first: it may have been a relayed chunk.
    Wipe(into);
    if (start_ > 0) {
        into.assign(input_, start_, std::string::npos);
        ClearInput();
    } else {
        into.swap(input_);  // the buffer takes over into's wiped storage
    }
    start_ = 0;
    scanned_ = 0;
}

std::string TIdTCPConnection::ReadAvailable() {
    std::string out;
    ReadAvailable(out);
    return out;
}

void TIdTCPConnection::FailLineTooLong(std::size_t lf) {
    if (lf != std::string::npos) {
        start_ = lf + 1;
    } else {
        ClearInput();
        start_ = 0;
        discardingLine_ = true;
    }
    scanned_ = start_;
    throw EIdReadLnMaxLineLengthExceeded(kMsgMaxLineLengthExceeded);
}

std::string TIdTCPConnection::ReadLine() {
    const std::size_t maxLen = static_cast<std::size_t>(std::max(0, MaxLineLength));
    for (;;) {
        if (discardingLine_) {
            std::size_t lf = input_.find('\n', start_);
            if (lf == std::string::npos) {
                ClearInput();
                start_ = 0;
            } else {
                start_ = lf + 1;
                discardingLine_ = false;
            }
            scanned_ = start_;
        }
        if (!discardingLine_) {
            std::size_t lf = input_.find('\n', std::max(scanned_, start_));
            if (lf != std::string::npos) {
                if (lf - start_ > maxLen) FailLineTooLong(lf);
                std::size_t end = lf;
                if (end > start_ && input_[end - 1] == '\r') --end;
                std::string line = input_.substr(start_, end - start_);
                start_ = lf + 1;
                if (start_ == input_.size()) {
                    ClearInput();
                    start_ = 0;
                }
                scanned_ = start_;
                return line;
            }
            scanned_ = input_.size();
            if (InputBufferSize() > maxLen) FailLineTooLong(std::string::npos);
        }
        if (!Connected()) {
            if (InputBufferSize() != 0) {
                // Closed after part of a line: an empty line once.
                ClearInput();
                start_ = 0;
                scanned_ = 0;
                return std::string();
            }
            if (closedGracefully_) throw EIdConnClosedGracefully(kMsgConnClosedGracefully);
            throw EIdNotConnected(kMsgNotConnected);
        }
        ReceiveOnce();
    }
}

std::string_view TIdTCPConnection::PeekInput(std::size_t n) {
    while (InputBufferSize() < n && Connected())
        if (!ReceiveOnce()) break;
    return std::string_view(input_).substr(start_, std::min(n, InputBufferSize()));
}

std::string TIdTCPConnection::ReadExactly(std::size_t n) {
    while (InputBufferSize() < n && Connected())
        if (!ReceiveOnce(n - InputBufferSize())) break;
    if (InputBufferSize() < n) {
        if (closedGracefully_) throw EIdConnClosedGracefully(kMsgConnClosedGracefully);
        throw EIdNotConnected(kMsgNotConnected);
    }
    std::string out = input_.substr(start_, n);
    start_ += n;
    if (start_ == input_.size()) {
        ClearInput();
        start_ = 0;
    }
    scanned_ = start_;
    return out;
}

void TIdTCPConnection::ThrowIfUnwritable() {
    Connected();  // acts on a pending stop request
    if (closedGracefully_) throw EIdConnClosedGracefully(kMsgConnClosedGracefully);
    if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
}

void TIdTCPConnection::AwaitOutputRoom() {
    if (WaitFor(transport_->Needs()) == WaitResult::Stopped) ThrowIfUnwritable();
    if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
}

void TIdTCPConnection::Write(std::string_view data) {
    if (data.empty()) return;
    ThrowIfUnwritable();
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t n = transport_->Send(data.data() + done, data.size() - done);
        done += n;
        if (n == 0) AwaitOutputRoom();
    }
    // What the transport made of the bytes (TLS records) goes out too.
    while (!transport_->Flush()) AwaitOutputRoom();
}

long TIdTCPConnection::ReceiveSome(char* buffer, std::size_t size) {
    return transport_->Receive(buffer, size);
}

std::size_t TIdTCPConnection::SendSome(const char* data, std::size_t size) {
    return transport_->Send(data, size);
}

long TIdTCPConnection::SpliceReceive(sock::SplicePipe& pipe, std::size_t size) {
    int err = 0;
    const long n = sock::SpliceFromSocket(handle_, pipe, size, err);
    socket_.AckIfEmptied(n, size, err);
    if (n >= 0) return n;
    if (err == sock::kEWOULDBLOCK) return -1;
    if (err == sock::kEOPNOTSUPP) return kSpliceRefused;
    socket_.FailReceive(err);
}

long TIdTCPConnection::SpliceSend(sock::SplicePipe& pipe, std::size_t size) {
    int err = 0;
    const long n = sock::SpliceToSocket(pipe, handle_, size, err);
    if (n >= 0) return n;
    if (err == sock::kEWOULDBLOCK) return 0;
    if (err == sock::kEOPNOTSUPP) return kSpliceRefused;
    socket_.FailSend(err);
}

void TIdTCPConnection::ShutdownSending() { transport_->ShutdownSending(); }

void TIdTCPConnection::DropTls() {
    transport_ = &socket_;
    tls_.reset();
    offload_.reset();  // stops and joins its thread
}

bool TIdTCPConnection::MoveTlsToThread() {
    if (!tls_ || !handle_.Valid()) return false;
    std::string version = tls_->Session().ProtocolVersion();
    std::string cipher = tls_->Session().CipherName();
    std::unique_ptr<TIdTlsOffload> leg = TIdTlsOffload::Start(tls_, handle_, socket_);
    if (!leg) return false;
    offload_ = std::move(leg);
    offloadVersion_ = std::move(version);
    offloadCipher_ = std::move(cipher);
    socket_.Reset();
    transport_ = offload_.get();
    return true;
}

void TIdTCPConnection::FailTlsStart(tls::Failure failure, const std::string& host,
                                    const std::string& detail) {
    DropTls();
    CloseSocket();
    throw EIdTlsError(failure, TlsFailureMessage(failure, host, detail));
}

void TIdTCPConnection::StartTls(const tls::ClientSettings& settings, const std::string& host) {
    if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
    if (InputBufferSize() > 0) {
        // Whatever the server sent before the handshake came in clear: it is
        // never taken as part of the session, nor passed on.
        ClearInput();
        start_ = 0;
        scanned_ = 0;
        FailTlsStart(tls::Failure::kHandshake, host, "the server sent bytes in clear before the handshake");
    }
    tls::Failure failure = tls::Failure::kNone;
    std::string detail;
    std::unique_ptr<tls::Session> session =
        tls::NewClientSession(settings, host, IsAddressLiteral(host), failure, detail);
    if (!session)
        FailTlsStart(failure == tls::Failure::kNone ? tls::Failure::kHandshake : failure, host, detail);
    RunHandshake(std::move(session), host);
}

void TIdTCPConnection::AcceptTls(const std::shared_ptr<tls::ServerCredentials>& credentials) {
    if (!handle_.Valid()) throw EIdNotConnected(kMsgNotConnected);
    // What the newsreader sent after its STARTTLS and before the handshake
    // is dropped: a command there must never run as if it came under TLS.
    ClearInput();
    start_ = 0;
    scanned_ = 0;
    discardingLine_ = false;
    tls::Failure failure = tls::Failure::kNone;
    std::string detail;
    std::unique_ptr<tls::Session> session = tls::NewServerSession(credentials, failure, detail);
    if (!session)
        FailTlsStart(failure == tls::Failure::kNone ? tls::Failure::kHandshake : failure, std::string(),
                     detail);
    RunHandshake(std::move(session), std::string());
}

std::string TIdTCPConnection::TlsVersion() const {
    return tls_ ? tls_->Session().ProtocolVersion() : offload_ ? offloadVersion_ : std::string();
}

std::string TIdTCPConnection::TlsCipher() const {
    return tls_ ? tls_->Session().CipherName() : offload_ ? offloadCipher_ : std::string();
}

void TIdTCPConnection::RunHandshake(std::unique_ptr<tls::Session> session, const std::string& peer) {
    tls_ = std::make_unique<TIdTlsTransport>(socket_, std::move(session), peer);
    transport_ = tls_.get();
    try {
        while (!tls_->Handshake())
            if (WaitFor(tls_->Needs()) == WaitResult::Stopped || !handle_.Valid())
                throw EIdSocketError(sock::kEINTR);
    } catch (...) {
        DropTls();
        throw;
    }
}

void TIdTCPConnection::WriteReply(const TIdRFCReply& reply) {
    if (reply.IsEmpty()) return;
    Write(reply.Render());
}

void TIdTCPConnection::WriteLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text);
    line.append("\r\n");
    Write(line);
}

TIdTCPServerConnection::TIdTCPServerConnection(TIdTCPServer* server, sock::Handle handle) : server_(server) {
    Attach(handle);
    peerKnown_ = sock::PeerAddress(handle_, peer_);
}

TIdTCPServerConnection::TIdTCPServerConnection(TIdTCPServer* server, sock::Handle handle,
                                               const sock::Address* peer)
    : server_(server) {
    Attach(handle);
    peerKnown_ = peer != nullptr;
    if (peer) peer_ = *peer;
}

// Deactivation asked for this connection to be closed: the owning thread
// closes it here, the first time it looks.
void TIdTCPServerConnection::StopRequested() {
    if (handle_.Valid()) {
        sock::ShutdownSend(handle_);
        CloseSocket();
    }
}

// The outbound side stays open (the end step closes it); the blocked call
// is abandoned as an interrupted one.
void TIdTCPClient::StopRequested() {}

namespace {

// Closes a socket on every way out unless it was handed on.
struct SocketGuard {
    sock::Handle h;
    ~SocketGuard() { sock::Close(h); }
    sock::Handle Release() {
        sock::Handle out = h;
        h = sock::Handle{};
        return out;
    }
};

// Errors that only say this address's family or route is unusable here; an
// earlier attempt's error tells more.
bool LessTelling(int err) {
    return err == sock::kEAFNOSUPPORT || err == sock::kEPFNOSUPPORT || err == sock::kEPROTONOSUPPORT ||
           err == sock::kEADDRNOTAVAIL || err == sock::kENETUNREACH || err == sock::kEHOSTUNREACH;
}

// Waits for a started connect: 0 or its error number. Raises at the
// deadline and when the stop request is meant for this thread.
int AwaitConnect(const sock::Handle& h, const TIdStopRequest* stop, const TIdDeadline& deadline) {
    const sock::WakeEvent* wake = stop ? stop->event : nullptr;
    for (;;) {
        sock::WaitItem item{&h, sock::kWrite, 0};
        const int rc = sock::Wait(&item, 1, wake, MillisecondsLeft(deadline));
        if (rc > 0) return sock::ConnectResult(h);
        if (rc == 0) throw EIdConnectTimeout(kMsgConnectTimeout);
        if (rc == sock::kWaitWoken) {
            // Only a stop request's event wakes the wait.
            if (stop == nullptr || stop->WokenForThisThread()) throw EIdSocketError(sock::kEINTR);
            if (MillisecondsLeft(deadline) == 0) throw EIdConnectTimeout(kMsgConnectTimeout);
            continue;
        }
        return sock::kEINTR;
    }
}

}  // namespace

void TIdTCPClient::Connect(int timeoutMs) {
    if (Connected()) throw EIdAlreadyConnected(kMsgAlreadyConnected);
    if (!IsConnectPort(Port)) throw EIdException(ConnectPortOutOfRange(Port));
    TIdDeadline deadline;
    if (timeoutMs > 0) deadline = TIdClock::now() + std::chrono::milliseconds(timeoutMs);

    const std::vector<sock::Address> addresses = NameLookups.Resolve(Host, stop_, deadline);
    int failure = 0;
    std::string refusal;
    for (const sock::Address& address : addresses) {
        if (&address != &addresses.front() && MillisecondsLeft(deadline) == 0)
            throw EIdConnectTimeout(kMsgConnectTimeout);
        if (ConnectFilter) {
            std::string reason = ConnectFilter(Host, address, Port);
            if (!reason.empty()) {
                if (refusal.empty()) refusal = std::move(reason);
                continue;
            }
        }
        SocketGuard socket;
        int err = sock::OpenTcp(address.family, socket.h);
        if (err == 0) {
            // A socket that refuses NODELAY still connects, only with slower
            // small writes; the outbound side has nowhere to report that.
            sock::SetNoDelay(socket.h);
            err = sock::StartConnect(socket.h, address, Port);
            if (err == sock::kEWOULDBLOCK) err = AwaitConnect(socket.h, stop_, deadline);
        }
        if (err == 0) {
            Attach(socket.Release());
            peer_ = address;
            peerKnown_ = true;
            return;
        }
        if (failure == 0 || LessTelling(failure) || !LessTelling(err)) failure = err;
    }
    // Only refused addresses: nothing was tried, so nothing about the
    // target's ports shows.
    if (failure == 0 && !refusal.empty()) throw EIdTargetRefused(refusal);
    throw EIdSocketError(failure != 0 ? failure : sock::kHOST_NOT_FOUND);
}

int ReadinessWait(std::vector<sock::Handle>& set, int timeoutMs, const TIdStopRequest* stop) {
    sock::WaitItem items[64];
    const int count = static_cast<int>(std::min<std::size_t>(set.size(), 64));
    for (int i = 0; i < count; ++i) items[i] = sock::WaitItem{&set[i], sock::kRead, 0};
    const sock::WakeEvent* wake = stop ? stop->event : nullptr;
    for (;;) {
        int rc = sock::Wait(items, count, wake, timeoutMs < 0 ? -1 : timeoutMs);
        if (rc == sock::kWaitWoken) {
            if (!stop->WokenForThisThread()) continue;
            set.clear();
            return 0;
        }
        if (rc <= 0) {
            if (rc == 0) set.clear();
            return rc < 0 ? -1 : 0;
        }
        std::size_t kept = 0;
        for (int i = 0; i < count; ++i)
            if (items[i].ready & sock::kRead) set[kept++] = set[i];
        set.resize(kept);
        return static_cast<int>(kept);
    }
}

bool TIdTCPConnection::WaitEither(TIdTCPConnection& a, int& aReady, TIdTCPConnection& b, int& bReady,
                                  bool look) {
    sock::WaitItem items[2];
    int count = 0;
    if (aReady) items[count++] = sock::WaitItem{&a.handle_, aReady, 0};
    if (bReady) items[count++] = sock::WaitItem{&b.handle_, bReady, 0};
    aReady = bReady = 0;
    if (count == 0) return true;
    const TIdStopRequest* stop = a.stop_;
    const int rc = sock::Wait(items, count, stop ? stop->event : nullptr, look ? 0 : -1);
    // Only a stop request's event wakes the wait.
    if (rc == sock::kWaitWoken) return stop != nullptr && !stop->WokenForThisThread();
    if (rc < 0) throw EIdSocketError(sock::kEINTR);
    for (int i = 0; i < count; ++i) (items[i].handle == &a.handle_ ? aReady : bReady) = items[i].ready;
    return true;
}
