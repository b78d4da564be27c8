// What a Schannel session is whichever role it plays: the record layer over
// one security context (ciphertext in and out, records decrypted and
// encrypted, the closing alert, handshake messages after the handshake) and
// the words for Schannel's results. The client (tls_schannel.cpp) and the
// server (tls_schannel_server.cpp) add their credentials, the call that
// advances the handshake (InitializeSecurityContext or
// AcceptSecurityContext) and their checks of a finished handshake.
//
// The session works on memory only: ciphertext the connection received
// goes into one record-sized buffer (a few records during a handshake),
// handshake messages and records for the peer collect in an output buffer
// the connection drains, and a decrypted record waits in a plain buffer
// until it is read.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>

#include <string>
#include <vector>

#include "net/tls.h"

namespace tls::schannel {

// "0x%08lX", the form Windows' results are looked up by.
std::string Hex(unsigned long value);
// Schannel's result in words where it is a common one, always with its number.
std::string StatusText(SECURITY_STATUS status);
// The system's own words for a Win32 error code, with the code.
std::string SystemText(DWORD error);

class Stream : public Session {
public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() override;

    std::size_t PutCiphertext(const char* data, std::size_t size) override;
    std::size_t PendingCiphertext() const override;
    std::size_t TakeCiphertext(char* buffer, std::size_t size) override;
    Step Handshake() override;
    long ReadPlain(char* buffer, std::size_t size) override;
    bool PlainPending() const override;
    void WritePlain(const char* data, std::size_t size) override;
    void Close() override;
    std::string ProtocolVersion() const override;
    std::string CipherName() const override;
    bool Failed() const override { return failed_; }
    Failure LastFailure() const override { return failure_; }
    std::string Detail() const override { return detail_; }

protected:
    // `peer` names the other side in failures ("server" or "client").
    explicit Stream(const char* peer);

    // One call of the role's handshake function on the context (creating
    // it when none exists yet). `input` holds the held ciphertext, or is
    // null when the context is to make its next token unprompted (the
    // client's hello, the closing alert). Sets `sendOnFailure` when the
    // output of a failed call is an alert for the peer.
    virtual SECURITY_STATUS Advance(SecBufferDesc* input, SecBufferDesc* output, bool& sendOnFailure) = 0;
    // A result after which the role calls again at once (once at most).
    virtual bool Retry(SECURITY_STATUS) { return false; }
    // The role's checks of a completed handshake (the first or a later
    // one); false with the failure set.
    virtual bool Accept() { return true; }

    Step Fail(Failure failure, const std::string& detail);
    bool Reject(Failure failure, const std::string& detail);

    bool HasContext() const { return SecIsValidHandle(&ctx_); }
    // Ends the context before the role frees the credentials it was made with.
    void DeleteContext();
    CtxtHandle ctx_;

private:
    // Rounds of the handshake until it completes, fails, or needs input.
    Step Negotiate(const char* what);
    // One Advance with the held ciphertext as input (none when closing):
    // its output goes to the pending ciphertext, and the input it used is
    // dropped (what it left over stays).
    SECURITY_STATUS Exchange(bool closing);
    // Keeps the last `extra` bytes of the held ciphertext at its front.
    void KeepLast(std::size_t extra);

    enum class Decrypted { kRecord, kIncomplete, kFailed };
    // Decrypts the first record held into the plain buffer.
    Decrypted DecryptOne();
    bool CheckProtocol();
    std::size_t InputLimit() const;

    const char* const peer_;
    SecPkgContext_StreamSizes sizes_{};

    std::vector<char> in_;  // ciphertext from the peer: at most one record once established
    std::size_t inLen_ = 0;
    std::vector<char> out_;  // ciphertext for the peer
    std::size_t outAt_ = 0;
    std::vector<char> plain_;  // the decrypted record not yet read
    std::size_t plainAt_ = 0;

    bool retried_ = false;
    bool rehandshake_ = false;  // handshake messages after the handshake are being taken
    bool established_ = false;
    bool peerClosed_ = false;
    bool closed_ = false;
    bool failed_ = false;
    Failure failure_ = Failure::kNone;
    std::string detail_;
};

}  // namespace tls::schannel
