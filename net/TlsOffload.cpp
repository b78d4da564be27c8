// The thread of a TLS leg moved off the relay's thread: plain bytes between
// the TLS transport and the pair's far end, the ends both ways, and the
// near end's steps, which re-raise the leg's failure.
#include "net/TlsOffload.h"

#include <algorithm>
#include <system_error>

#include "base/Wipe.h"
#include "net/IdException.h"
#include "net/SocketErrors.h"
#include "net/tls.h"

namespace {

// Plain bytes one step moves at most: the records the TLS transport moves
// per system call.
constexpr std::size_t kBatch = 4 * tls::kMaxRecordPlain;
// With the pair ended both ways and bytes still waiting for the TLS
// socket, the pair can no longer say that a stop came: the wait looks at
// the stop this often instead.
constexpr int kStopLookMs = 100;

}  // namespace

// One direction's plain bytes: [at, end) not yet passed on. Storage is
// taken for a receive and wiped and given back when the direction waits.
struct TIdTlsOffload::Buffer {
    std::unique_ptr<char[]> data;
    std::size_t at = 0;
    std::size_t end = 0;
    std::size_t used = 0;  // the most bytes it has held since it was taken

    ~Buffer() { Free(); }
    bool Held() const { return at < end; }
    char* Room() {
        if (!data) data.reset(new char[kBatch]);
        at = end = 0;
        return data.get();
    }
    void Filled(long n) {
        end = static_cast<std::size_t>(n);
        used = std::max(used, end);
    }
    void Free() {
        if (data) WipeBytes(data.get(), used);
        data.reset();
        at = end = used = 0;
    }
};

std::unique_ptr<TIdTlsOffload> TIdTlsOffload::Start(std::unique_ptr<TIdTlsTransport>& tls,
                                                    sock::Handle& handle, TIdSocketTransport& home) {
    if (!tls || !handle.Valid()) return nullptr;
    sock::Handle relayEnd;
    sock::Handle threadEnd;
    if (sock::OpenPair(relayEnd, threadEnd) != 0) return nullptr;
    std::unique_ptr<TIdTlsOffload> leg(new TIdTlsOffload(handle));
    leg->socket_ = handle;
    leg->threadEnd_ = threadEnd;
    leg->tls_ = std::move(tls);
    leg->tls_->Rebind(leg->socketTransport_);
    try {
        leg->thread_ = std::thread(&TIdTlsOffload::Run, leg.get());
    } catch (const std::system_error&) {
        leg->tls_->Rebind(home);
        tls = std::move(leg->tls_);
        leg->socket_ = sock::Handle{};
        sock::Close(relayEnd);
        sock::Close(leg->threadEnd_);
        return nullptr;
    }
    handle = relayEnd;
    return leg;
}

TIdTlsOffload::~TIdTlsOffload() { Stop(false); }

void TIdTlsOffload::Stop(bool abort) {
    if (!thread_.joinable()) return;
    abort_.store(abort, std::memory_order_relaxed);
    stop_.store(true, std::memory_order_release);
    sock::ShutdownBoth(threadEnd_);  // wakes the thread's wait
    thread_.join();
    sock::Close(threadEnd_);
}

void TIdTlsOffload::Run() {
    try {
        Pump();
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(failureLock_);
            failure_ = std::current_exception();
            failureClosed_ = !socket_.Valid();
        }
        // The relay finds the end of the pair's stream, then the failure.
        sock::ShutdownBoth(threadEnd_);
    }
    // The socket ends as the connection's own would have.
    if (socket_.Valid()) {
        if (abort_.load(std::memory_order_relaxed)) {
            sock::Abort(socket_);
        } else {
            try {
                tls_->Close();
            } catch (...) {
            }
            if (!socketTransport_.SendingShut()) sock::ShutdownSend(socket_);
            sock::Close(socket_);
        }
    }
    tls_.reset();
    tls::ReleaseThreadState();
}

void TIdTlsOffload::Pump() {
    Buffer down;             // from the TLS leg to the relay
    Buffer up;               // from the relay to the TLS leg
    bool tlsEnded = false;   // the peer ended its sending
    bool pairShut = false;   // ... and the relay was told so
    bool pairEnded = false;  // the relay ended its sending
    bool tlsShut = false;    // ... and the peer was told so (close_notify)
    // A side is asked for input again only once its wait said so (or its
    // last receive brought bytes): a receive that finds nothing costs a
    // system call, and on the TLS side gives the session's buffers back.
    bool tlsMayRead = true;
    bool pairMayRead = true;
    for (;;) {
        const bool stopping = stop_.load(std::memory_order_acquire);
        // A reset sends nothing more: no bytes, no close_notify.
        if (stopping && abort_.load(std::memory_order_relaxed)) return;
        bool moved = false;
        if (!stopping && !down.Held() && !tlsEnded && (tlsMayRead || tls_->InputHeld())) {
            const long n = tls_->Receive(down.Room(), kBatch);
            if (n > 0) down.Filled(n);
            if (n == 0) tlsEnded = true;
            tlsMayRead = n >= 0;
            moved = n >= 0;
        }
        if (!stopping && down.Held()) {
            int err = 0;
            const long k = sock::Send(threadEnd_, down.data.get() + down.at, down.end - down.at, err);
            if (k < 0 && err != sock::kEWOULDBLOCK) return;  // the relay's end is gone
            if (k > 0) {
                down.at += static_cast<std::size_t>(k);
                moved = true;
            }
        }
        if (tlsEnded && !down.Held() && !pairShut) {
            sock::ShutdownSend(threadEnd_);
            pairShut = true;
        }
        // What the relay sent before a stop still goes, as far as the
        // socket takes it now: a stop never waits.
        if (!up.Held() && !pairEnded && (pairMayRead || stopping)) {
            int err = 0;
            const long n = sock::Receive(threadEnd_, up.Room(), kBatch, err);
            if (n > 0) up.Filled(n);
            if (n == 0) pairEnded = true;
            if (n < 0 && err != sock::kEWOULDBLOCK) pairEnded = true;  // the relay's end is gone
            pairMayRead = n >= 0;
            moved = moved || n >= 0;
        }
        if (up.Held()) {
            const std::size_t k = tls_->Send(up.data.get() + up.at, up.end - up.at);
            up.at += k;
            moved = moved || k > 0;
        }
        if (pairEnded && !up.Held() && !tlsShut) {
            tls_->ShutdownSending();
            tlsShut = true;
        }
        if (tls_->OutputHeld()) tls_->Flush();
        // Both ways ended: what the socket has not taken of the
        // close_notify goes with the close, as the relay's own end would
        // leave it.
        if (pairEnded && pairShut && !up.Held()) return;
        if (stopping && (!moved || pairEnded)) return;
        if (moved) continue;

        if (!down.Held()) down.Free();
        if (!up.Held()) up.Free();
        sock::WaitItem items[2];
        int count = 0;
        const bool pairQuiet = pairEnded && pairShut;
        if (!pairQuiet) {
            const int interest = sock::kClosed | (!up.Held() && !pairEnded ? sock::kRead : 0) |
                                 (down.Held() ? sock::kWrite : 0);
            items[count++] = sock::WaitItem{&threadEnd_, interest, 0};
        }
        const int tlsInterest = (!down.Held() && !tlsEnded ? sock::kRead : 0) |
                                (up.Held() || tls_->OutputHeld() ? sock::kWrite : 0);
        if (tlsInterest) items[count++] = sock::WaitItem{&socket_, tlsInterest, 0};
        if (count == 0) return;
        const int rc = sock::Wait(items, count, nullptr, pairQuiet ? kStopLookMs : -1);
        if (rc == sock::kWaitFailed) throw EIdSocketError(sock::kEINTR);
        for (int i = 0; i < count; ++i) {
            if (!(items[i].ready & sock::kRead)) continue;
            (items[i].handle == &threadEnd_ ? pairMayRead : tlsMayRead) = true;
        }
        // The relay's end closed without a stop: nothing more can reach it.
        if (!pairQuiet && (items[0].ready & sock::kClosed) && !stop_.load(std::memory_order_acquire) &&
            !(items[0].ready & sock::kRead))
            return;
    }
}

void TIdTlsOffload::RaiseIfFailed() {
    std::exception_ptr failure;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(failureLock_);
        failure = failure_;
        closed = failureClosed_;
    }
    if (!failure) return;
    if (closed) sock::Close(relayEnd_);
    std::rethrow_exception(failure);
}

long TIdTlsOffload::Receive(char* buffer, std::size_t size) {
    if (!relayEnd_.Valid()) throw EIdNotConnected(kMsgNotConnected);
    int err = 0;
    const long n = sock::Receive(relayEnd_, buffer, size, err);
    if (n > 0) return n;
    if (n < 0 && err == sock::kEWOULDBLOCK) {
        needs_ = kRead;
        return kNothingNow;
    }
    RaiseIfFailed();
    if (n == 0) return 0;
    if (sock::ErrorClosesSocket(err, sock::Call::kReceive)) sock::Close(relayEnd_);
    throw EIdSocketError(err);
}

std::size_t TIdTlsOffload::Send(const char* data, std::size_t size) {
    if (!relayEnd_.Valid()) throw EIdNotConnected(kMsgNotConnected);
    int err = 0;
    const long n = sock::Send(relayEnd_, data, size, err);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && err != sock::kEWOULDBLOCK) {
        RaiseIfFailed();
        if (sock::ErrorClosesSocket(err, sock::Call::kSend)) sock::Close(relayEnd_);
        throw EIdSocketError(err);
    }
    needs_ = kWrite;
    return 0;
}

void TIdTlsOffload::ShutdownSending() {
    if (relayEnd_.Valid()) sock::ShutdownSend(relayEnd_);
}
