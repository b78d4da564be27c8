// The small platform interface for TLS, the way sock.h is for sockets. One
// backend per platform implements it: OpenSSL on POSIX
// (net/posix/tls_openssl.cpp), Schannel on Windows
// (net/windows/tls_schannel.cpp).
//
// A session never touches a socket. It turns ciphertext from the peer into
// plain bytes and plain bytes into ciphertext for the peer; the TLS
// transport (net/TlsTransport.h) moves the ciphertext over the socket and
// says which readiness it needs, and the connection above does the waiting
// with its own deadlines and stop requests, so TLS changes nothing about how
// a connection blocks or wakes.
//
// The contract of a session, whichever role it plays:
// - Handshake() is called first, and again after more ciphertext was put
//   (or after a wait for the socket, when it must answer kNeedInput again).
//   It never blocks; what it wants sent is in PendingCiphertext().
// - A session in the client role writes first (its hello is pending after
//   the first Handshake()); one in the server role reads first (its first
//   Handshake() asks for input). The transport treats both alike.
// - After kDone, ReadPlain and WritePlain carry the application's bytes;
//   ReadPlain answers -1 only when no record it holds can give a byte.
// - Failed() is final: every later call does nothing harmful and the
//   reason stays in LastFailure() and Detail().
// A server-role session (for TLS from newsreaders) is made by a factory of
// its own beside NewClientSession, taking the certificate and key to
// present; the connection's handshake step (TIdTCPConnection::RunHandshake)
// and the transport take it as they take a client's.
//
// Buffering stays bounded: a session accepts ciphertext only while it holds
// less than one TLS record of it (PutCiphertext takes fewer bytes, or none,
// beyond that), and the transport takes the ciphertext a session produces
// before it writes more plain bytes.
//
// Both backends report a failed handshake as one of the same few reasons,
// so a newsreader gets the same line whichever platform runs the proxy.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tls {

// The most plain bytes one TLS record carries (2^14).
inline constexpr std::size_t kMaxRecordPlain = 16384;
// The largest TLS record on the wire: a 5-byte header and at most 2^14 bytes
// of plaintext expanded by at most 2048 bytes of protection. The bound of
// the ciphertext a session accepts and of the connection's buffers for it.
inline constexpr std::size_t kMaxRecord = 5 + kMaxRecordPlain + 2048;

struct ClientSettings {
    // Check the server's certificate chain against the trusted CAs and its
    // name against the host. Off only when the operator turned it off.
    bool verify = true;
    // A PEM file of CAs trusted in addition to the system's; empty: none.
    std::string caFile;
};

enum class Failure {
    kNone,
    kUntrusted,     // the chain does not end at a trusted CA
    kNameMismatch,  // the certificate is not for the host named in the login
    kExpired,       // a certificate of the chain is outside its validity period
    kCaFile,        // the additional CA file could not be read or holds no certificate
    kHandshake,     // anything else: an alert, no common version, a malformed record
    // Told by the connection, not a session: the server's stream ended
    // without its close_notify, so what came last may be incomplete.
    kTruncated,
};

enum class Step {
    kDone,       // handshake complete: application bytes may flow
    kNeedInput,  // send TakeCiphertext's bytes, then put more from the peer
    kFailed,     // see LastFailure() and Detail()
};

class Session {
public:
    virtual ~Session() = default;

    // Ciphertext received from the peer. Returns how many of the bytes the
    // session took; the rest must be offered again later.
    virtual std::size_t PutCiphertext(const char* data, std::size_t size) = 0;

    // Ciphertext waiting to go to the peer (handshake messages, records,
    // alerts). TakeCiphertext moves up to `size` bytes of it out.
    virtual std::size_t PendingCiphertext() const = 0;
    virtual std::size_t TakeCiphertext(char* buffer, std::size_t size) = 0;

    // Advances the handshake with the ciphertext put so far.
    virtual Step Handshake() = 0;

    // Decrypted application bytes: their number (at most `size`); 0 once the
    // peer's close_notify has arrived; -1 when more ciphertext is needed.
    // Raises nothing: a record that fails to decrypt ends the session
    // (LastFailure() kHandshake) and returns 0 with Failed() true.
    virtual long ReadPlain(char* buffer, std::size_t size) = 0;
    // Bytes already decrypted, or whole records put, that ReadPlain can
    // return without more ciphertext.
    virtual bool PlainPending() const = 0;

    // Encrypts every one of the bytes into the pending ciphertext.
    virtual void WritePlain(const char* data, std::size_t size) = 0;

    // Queues close_notify; nothing may be written after it.
    virtual void Close() = 0;

    // The connection is about to wait for the peer with no ciphertext of
    // its own held: the session may give back storage it keeps for records
    // in flight, so that a connection that waits holds as little as it can.
    virtual void ReleaseIdleStorage() {}

    // After kDone: the protocol version and the cipher suite agreed, in
    // the standard's names ("TLSv1.3", "TLS_AES_256_GCM_SHA384"), for the
    // connection log and the session view; empty where a backend cannot
    // tell.
    virtual std::string ProtocolVersion() const { return {}; }
    virtual std::string CipherName() const { return {}; }

    virtual bool Failed() const = 0;
    virtual Failure LastFailure() const = 0;
    // The backend's own words on the failure, for the connection log and
    // the error line's end; never key material.
    virtual std::string Detail() const = 0;
};

// A session in the client role.
using ClientSession = Session;

// A session for a connection to `host` (the name from the login, or an
// address literal). A name is sent as the server name indication and is
// what the certificate must match; an address literal is sent as no
// server name and must match the certificate's IP address entries.
// The minimum protocol version is TLS 1.2. Returns nullptr when the
// session cannot be set up and says why in `failure` and `detail`.
std::unique_ptr<ClientSession> NewClientSession(const ClientSettings& settings, const std::string& host,
                                                bool hostIsAddress, Failure& failure, std::string& detail);

// What a session in the server role presents: the operator's certificate
// (with its chain) and private key. On POSIX two PEM files; on Windows a
// certificate with its private key in the machine's store, named by its
// SHA-1 thumbprint (hex, blanks and colons ignored), or a PFX file and its
// password. Each backend reads the fields it knows.
struct ServerSettings {
    std::string certificateFile;  // POSIX: PEM, the certificate first, then its chain
    std::string keyFile;          // POSIX: PEM private key
    std::string thumbprint;       // Windows: SHA-1 of a certificate in the machine's store
    std::string pfxFile;          // Windows: a PFX file instead of the store
    std::string pfxPassword;      // Windows: the PFX file's password
};

// Loaded credentials, shared by every server session made from them. They
// are loaded once per start or apply, so a renewed certificate is taken at
// the next apply while the sessions under the old one go on.
class ServerCredentials {
public:
    virtual ~ServerCredentials() = default;
};

// Loads the certificate and key. Returns nullptr and says why in `detail`
// (naming the file or the thumbprint and the system's words) when they
// cannot be used.
std::shared_ptr<ServerCredentials> LoadServerCredentials(const ServerSettings& settings, std::string& detail);

// A session in the server role with those credentials: it reads the
// client's hello first. The minimum protocol version is TLS 1.2. Returns
// nullptr when the session cannot be set up, saying why in `failure` and
// `detail`.
std::unique_ptr<Session> NewServerSession(const std::shared_ptr<ServerCredentials>& credentials,
                                          Failure& failure, std::string& detail);

// Frees what the TLS library keeps for the calling thread. A connection
// thread calls it before it reports its end, so that nothing of the thread
// is still being torn down once the server (or the process) goes on.
void ReleaseThreadState();

}  // namespace tls
