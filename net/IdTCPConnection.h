// One TCP connection with an input buffer: chunk and line reads, complete
// writes, replies. Used for both ends the proxy holds: the client side
// accepted by the server (TIdTCPServerConnection) and the outbound side
// (TIdTCPClient).
//
// All blocking happens in waits that also watch the owning connection
// thread's stop request (TIdStopRequest), so a deactivating server can wake
// a thread wherever it blocks. Only the thread that owns a connection ever
// closes its socket.
//
// The input buffer may hold a login or password line, so its storage is
// wiped whenever bytes leave it for good (lines dropped from its front, the
// buffer emptied or grown, the connection freed).
//
// Every read and write goes through the connection's transport
// (net/Transport.h): the socket itself, or after StartTls a TLS session over
// it (net/TlsTransport.h), and the socket then carries only ciphertext. The
// transport never waits; it says which readiness it needs, and the
// connection's waits here do the waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/HostLookup.h"
#include "net/IdRFCReply.h"
#include "net/TlsOffload.h"
#include "net/TlsTransport.h"
#include "net/Transport.h"
#include "net/sock.h"
#include "net/tls.h"

class TIdTCPServer;

// The request to stop a connection thread, shared by its connections:
// deactivation sets `requested`, then signals `event` (shared by every
// connection thread of the server).
struct TIdStopRequest {
    const sock::WakeEvent* event = nullptr;
    std::atomic<bool> requested{false};

    // After a wait that `event` ended: true when the stop is this thread's.
    // Otherwise the event was set for other threads (it stays set until the
    // deactivation is over, and a thread that joined after the request went
    // out has no request of its own): it pauses 1 ms, so that the caller's
    // next wait on the still-set event does not spin, and returns false.
    bool WokenForThisThread() const;
};

class TIdTCPConnection {
public:
    TIdTCPConnection() = default;
    virtual ~TIdTCPConnection();
    TIdTCPConnection(const TIdTCPConnection&) = delete;
    TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

    // The socket is open and no orderly close has been seen.
    bool Connected();

    // Returns what is buffered, emptying the buffer; with nothing buffered,
    // waits until readable and receives once (at most RecvBufferSize bytes).
    // An orderly close returns nothing and leaves the connection closed.
    std::string ReadAvailable();
    void ReadAvailable(std::string& into);

    // Sends every byte, blocking as long as that takes.
    void Write(std::string_view data);
    void WriteReply(const TIdRFCReply& reply);
    void WriteLine(std::string_view text);

    // The bytes before the next LF (one CR before it removed).
    std::string ReadLine();

    // The first `n` bytes received and not yet read, waiting for them as
    // ReadLine does (its deadline and stop request); fewer when the
    // connection ends first. Nothing is taken: ReadLine still reads them.
    std::string_view PeekInput(std::size_t n);

    // The next `n` bytes, waiting for them as ReadLine does. Never receives
    // more than are missing, so that whatever follows them stays in the
    // socket. Raises EIdConnClosedGracefully (EIdNotConnected after a
    // failure) when the connection ends first.
    std::string ReadExactly(std::size_t n);

    // Shuts the socket down for sending and closes it; harmless when closed.
    void Disconnect();
    // Closes the socket with a reset instead (no orderly end, no
    // close_notify): the peer sees the connection fail, so that what it
    // received last cannot pass for a complete exchange.
    void Abort();

    // The relay's steps: each is one system call that never waits and never
    // reads ahead, and an orderly close leaves the socket open, so that the
    // other direction can go on after the peer has ended its own.
    // ReceiveSome takes at most `size` bytes: their number, 0 when the peer
    // has ended its sending direction, -1 when nothing is waiting. With TLS
    // an end without the server's close_notify raises EIdTlsError instead.
    long ReceiveSome(char* buffer, std::size_t size);
    // The number of bytes the socket took (0 when it takes none now).
    std::size_t SendSome(const char* data, std::size_t size);
    // Ends this side's sending direction; receiving goes on. With TLS the
    // close_notify goes first; when the socket cannot take it at once the
    // shutdown follows once OutputPending() has cleared (FlushOutput).
    void ShutdownSending();

    // Starts TLS as a client over the connected socket: the handshake runs
    // with this connection's waits (its deadline and stop request bound it).
    // `host` is what the certificate must match (a name, or an address
    // literal without brackets). Bytes already buffered were sent in clear
    // and are never taken as part of the session: with any buffered, and on
    // every failure, the socket is closed and EIdTlsError raised (a deadline
    // passing raises EIdReadTimeout as any wait does).
    void StartTls(const tls::ClientSettings& settings, const std::string& host);
    bool IsTls() const { return tls_ != nullptr || offload_ != nullptr; }
    // Once TLS is up: moves the session and the socket to a thread of their
    // own (net/TlsOffload.h), this connection going on over a local pair
    // with the same steps, waits and ends. False, with nothing changed,
    // when there is no TLS or the system gives no pair or thread. For a
    // relay whose two legs are both TLS, so that their ciphers run on two
    // threads.
    bool MoveTlsToThread();
    // Starts TLS as the server over the connected socket, presenting
    // `credentials`, with this connection's waits as StartTls. Bytes
    // already buffered came in clear before the handshake (after a
    // STARTTLS): they are discarded, never read. On failure the socket is
    // closed and EIdTlsError raised, its text beginning "TLS handshake
    // failed".
    void AcceptTls(const std::shared_ptr<tls::ServerCredentials>& credentials);
    // Once TLS is up: the version and cipher agreed ("TLSv1.3",
    // "TLS_AES_256_GCM_SHA384"); empty in clear or where unknown.
    std::string TlsVersion() const;
    std::string TlsCipher() const;
    // Input ReceiveSome may return without the socket being readable
    // (TLS: decrypted, or received and not yet decrypted): a relay that
    // waits for readability first would wait for nothing.
    bool InputPending() const { return transport_->InputHeld(); }
    // Bytes waiting for the socket to take them (ciphertext: records, alerts).
    bool OutputPending() const { return transport_->OutputHeld(); }
    // Sends what OutputPending() counts as far as the socket takes it now;
    // true when nothing is left.
    bool FlushOutput() { return transport_->Flush(); }
    // Whether the relay may move this connection's bytes through a kernel
    // pipe (TIdSplicePipe) instead of ReceiveSome and SendSome: a plain
    // socket may; a connection that transforms its bytes on the way in or
    // out (TLS) must answer false.
    virtual bool CanSplice() const { return transport_->CanSplice(); }
    // ReceiveSome and SendSome through a pipe: the same results and
    // failures, plus kSpliceRefused (nothing moved) when the system will not
    // splice this socket.
    static constexpr long kSpliceRefused = -2;
    long SpliceReceive(sock::SplicePipe& pipe, std::size_t size);
    long SpliceSend(sock::SplicePipe& pipe, std::size_t size);

    // The relay's one wait on the two connections of its thread: until
    // either is ready for what is asked of it (kRead and/or kWrite in
    // `ready`; 0: not watched), or without waiting at all when `look`.
    // Rewrites `ready` to the readiness found. False when the thread's stop
    // request ended the wait; a wake-up of the server meant for another
    // thread returns true with nothing ready. Both share `a`'s stop request.
    static constexpr int kRead = TIdTransport::kRead;
    static constexpr int kWrite = TIdTransport::kWrite;
    static bool WaitEither(TIdTCPConnection& a, int& aReady, TIdTCPConnection& b, int& bReady, bool look);

    const sock::Handle& Socket() const { return handle_; }
    // The other end's address in text form ("192.0.2.7", "2001:db8::1"; an
    // IPv4 client of a dual-stack listener shows as IPv4); empty when unknown.
    std::string PeerAddress() const;
    // The same as an address; false when unknown.
    bool PeerAddress(sock::Address& address) const;
    std::size_t InputBufferSize() const { return input_.size() - start_; }

    void SetStopRequest(TIdStopRequest* stop) { stop_ = stop; }

    // A moment after which every wait of this connection (for input, or for
    // room to send) fails with EIdReadTimeout instead of waiting on. A peer
    // that neither sends nor takes data then cannot hold its thread for
    // ever. No deadline until one is set; ClearDeadline removes it.
    using Clock = std::chrono::steady_clock;
    void SetDeadline(Clock::time_point at) {
        deadline_ = at;
        hasDeadline_ = true;
    }
    void ClearDeadline() { hasDeadline_ = false; }

    int RecvBufferSize = 32768;  // the most one receive takes
    int ReadTimeout = 0;         // 0: waits have no time limit
    int MaxLineLength = 16384;   // bytes allowed before a line's LF

    // The address and port this connection's client stands for, where a
    // load balancer in front of it named it: PeerAddress gives it from
    // then on.
    void SetClientAddress(const sock::Address& address);

protected:
    // Takes over a connected socket.
    void Attach(sock::Handle handle);
    void CloseSocket();
    // The input buffer's storage as it is, for checking what it still holds.
    const std::string& InputStorage() const { return input_; }
    // Called when a wait was ended by the thread's stop request.
    virtual void StopRequested();

    sock::Handle handle_;
    TIdStopRequest* stop_ = nullptr;
    sock::Address peer_;
    bool peerKnown_ = false;

private:
    // Milliseconds a wait may take: -1 without a deadline; raises
    // EIdReadTimeout once the deadline has passed.
    int WaitLimitMs() const;

    enum class WaitResult { Ready, Stopped };
    WaitResult WaitFor(int interest);
    // Waits, as the transport asks, until a receive may bring something: at
    // once when the transport holds input, or (`askFirst`) when the socket
    // has bytes already; `waiting` says how many are known. False when the
    // wait ended without (stop request, socket closed).
    bool AwaitInput(std::size_t& waiting, bool askFirst);
    // Waits for the readiness the transport's refused send needs.
    void AwaitOutputRoom();
    // Receives once into the input buffer, at most `most` bytes. False once
    // the socket is closed.
    bool ReceiveOnce(std::size_t most = static_cast<std::size_t>(-1));
    // How much one receive takes: what is waiting (a small amount when the
    // socket cannot say), at most RecvBufferSize.
    std::size_t ReceiveSize(std::size_t pending) const;
    void ThrowIfUnwritable();
    // Makes room for `size` bytes in the input buffer, wiping storage it leaves.
    void ResizeInput(std::size_t size);
    // Drops the bytes before start_, wiping the tail they leave behind.
    void DropTaken();
    // Empties the input buffer and wipes its storage.
    void ClearInput();
    [[noreturn]] void FailLineTooLong(std::size_t lf);

    // Puts the TLS transport with `session` (either role) beneath the
    // connection and runs its handshake with this connection's waits; on
    // failure the plain socket is the transport again. `peer` names the
    // other side in failure messages.
    void RunHandshake(std::unique_ptr<tls::Session> session, const std::string& peer);
    // Back to the plain socket as the transport, the TLS session dropped.
    void DropTls();
    // A TLS start that failed before the session ran: closes, then raises.
    [[noreturn]] void FailTlsStart(tls::Failure failure, const std::string& host, const std::string& detail);

    TIdSocketTransport socket_{handle_};
    std::unique_ptr<TIdTlsTransport> tls_;
    // The TLS leg on its own thread (MoveTlsToThread): tls_ is then empty,
    // the version and cipher kept here.
    std::unique_ptr<TIdTlsOffload> offload_;
    std::string offloadVersion_;
    std::string offloadCipher_;
    TIdTransport* transport_ = &socket_;  // socket_, tls_ once started, or offload_

    std::string input_;        // buffered bytes are input_[start_, size)
    std::size_t start_ = 0;    // where the unread bytes begin
    std::size_t scanned_ = 0;  // input_ before this holds no LF
    bool closedGracefully_ = false;
    bool discardingLine_ = false;  // dropping the rest of an over-long line
    bool hasDeadline_ = false;
    Clock::time_point deadline_{};
};

// The client side of a server's connection; it knows its server.
// A stop request closes it, as deactivation requires.
class TIdTCPServerConnection : public TIdTCPConnection {
public:
    TIdTCPServerConnection(TIdTCPServer* server, sock::Handle handle);
    // With the peer's address already known (null: not known).
    TIdTCPServerConnection(TIdTCPServer* server, sock::Handle handle, const sock::Address* peer);
    TIdTCPServer* Server() const { return server_; }
    bool StopWasRequested() const { return stop_ && stop_->requested.load(); }
    // Taken by a listener whose clients speak TLS from the first byte.
    bool FromTlsListener() const { return fromTlsListener_; }
    void SetFromTlsListener(bool tls) { fromTlsListener_ = tls; }

protected:
    void StopRequested() override;

private:
    TIdTCPServer* server_;
    bool fromTlsListener_ = false;
};

// An outbound connection.
class TIdTCPClient : public TIdTCPConnection {
public:
    // Looks Host up (NameLookups) and tries its addresses in order until one
    // connects; a refused or unreachable address moves on to the next. When
    // every one failed, the error of the last telling attempt is raised.
    // timeoutMs above 0 bounds the whole of lookup and attempts
    // (EIdConnectTimeout); -1 or 0: no bound. Either way the waits watch the
    // stop request and end with EIdSocketError(10004) when it is meant for
    // this thread.
    //
    // Before each attempt the address is offered to ConnectFilter (when
    // set): a refused address is never connected. When every address was
    // refused, the first refusal is raised as EIdTargetRefused, the same
    // whether anything listens there or not.
    void Connect(int timeoutMs = -1);

    std::string Host;
    int Port = 0;

    // Decides whether the address a connect is about to try may be
    // connected: the host text as given (Host), the address it resolved
    // to, the port. Returns an empty text to allow it, else the reason
    // for the refusal.
    using TConnectFilter =
        std::function<std::string(const std::string& host, const sock::Address& address, int port)>;
    TConnectFilter ConnectFilter;

    // This connection's name lookups: one at a time, counted where its
    // server says.
    TIdHostLookup NameLookups;

protected:
    void StopRequested() override;
};

// Readiness wait on a list of sockets (at most 64): waits until at least
// one is readable (timeoutMs -2 or any negative: no limit), rewrites the
// list to hold only the readable ones and returns their number; 0 on
// timeout or when the stop request ended the wait, negative on failure.
int ReadinessWait(std::vector<sock::Handle>& set, int timeoutMs, const TIdStopRequest* stop);
