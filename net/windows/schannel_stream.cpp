// The record layer both Schannel roles share (see schannel_stream.h).
#include "net/windows/schannel_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "base/windows/wide.h"

namespace tls::schannel {
namespace {

// In the handshake a message may span records (a long certificate chain),
// and Schannel may want all of it at once: room for a few records then.
constexpr std::size_t kMaxHandshakeInput = 4 * kMaxRecord;
// Output storage beyond this is given back once the connection has taken it.
constexpr std::size_t kKeptOutput = 2 * kMaxRecord;
// The content type of a TLS 1.2 record holding an alert.
constexpr char kAlertRecord = 21;

// The standard's names of the suites Schannel negotiates, for a system
// that gives the suite's number but not its name.
struct SuiteName {
    // The suite's number as TLS itself assigns it; CipherName compares it with the number the
    // context reports.
    DWORD number;
    const char* name;
};
// Searched from the top by CipherName. The order carries no meaning, and a suite missing here
// falls back to the name the system gives.
constexpr SuiteName kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
};

}  // namespace

// An unsigned long has 32 bits on Windows, so the text is ten characters and its end mark: 21
// gives 0x00000015.
std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

// Words for the results a handshake or a record commonly fails with; the
// number is given as well, so a rare one can still be looked up.
std::string StatusText(SECURITY_STATUS status) {
    const char* words = nullptr;
    // SECURITY_STATUS is signed and its failures are negative; without the cast they would not
    // match the unsigned constants below.
    switch (static_cast<unsigned long>(status)) {
        case 0x80090308: words = "invalid token"; break;                  // SEC_E_INVALID_TOKEN
        case 0x80090326: words = "illegal message from the peer"; break;  // SEC_E_ILLEGAL_MESSAGE
        case 0x80090331:
            words = "no protocol version or cipher in common";
            break;                                                         // SEC_E_ALGORITHM_MISMATCH
        case 0x80090330: words = "record could not be decrypted"; break;   // SEC_E_DECRYPT_FAILURE
        case 0x8009030F: words = "message altered"; break;                 // SEC_E_MESSAGE_ALTERED
        case 0x80090327: words = "unknown error in the handshake"; break;  // SEC_E_CERT_UNKNOWN
        case 0x80090322: words = "wrong principal"; break;                 // SEC_E_WRONG_PRINCIPAL
        case 0x80090302: words = "function not supported"; break;          // SEC_E_UNSUPPORTED_FUNCTION
        case 0x80090304: words = "internal error"; break;                  // SEC_E_INTERNAL_ERROR
        case 0x8009030E: words = "no credentials"; break;                  // SEC_E_NO_CREDENTIALS
        case 0x8009030D: words = "credentials not accepted"; break;        // SEC_E_UNKNOWN_CREDENTIALS
        case 0x80090300: words = "out of memory"; break;                   // SEC_E_INSUFFICIENT_MEMORY
        default: break;
    }
    // 0x80090308 becomes "Schannel invalid token (0x80090308)"; a status without words becomes
    // "Schannel " and the number in brackets.
    std::string text = "Schannel ";
    if (words) text += std::string(words) + " ";
    return text + "(" + Hex(static_cast<unsigned long>(status)) + ")";
}

std::string SystemText(DWORD error) {
    wchar_t* words = nullptr;
    // The system allocates the text, hence LocalFree below. Inserts are ignored because no
    // arguments are passed for them, and the width mask keeps the message's own line breaks out.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::string text;
    if (length > 0 && words) text = Narrow(words, length);
    if (words) LocalFree(words);
    // Drops the message's closing stop and spaces so that the number can follow: "Access is
    // denied. " ends up as "Access is denied (error 5)".
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '.' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    // Plain Win32 codes are usually looked up in decimal, HRESULT-like values in hexadecimal: 5
    // stays 5, while 0x8009030E is above 0xFFFF and is written in hex.
    const std::string number = error > 0xFFFF ? Hex(error) : std::to_string(error);
    if (text.empty()) return "error " + number;
    return text + " (error " + number + ")";
}

Stream::Stream(const char* peer) : peer_(peer) { SecInvalidateHandle(&ctx_); }

Stream::~Stream() { DeleteContext(); }

void Stream::DeleteContext() {
    // The handle is marked invalid after deletion, so a second call, such as the destructor's,
    // deletes nothing.
    if (SecIsValidHandle(&ctx_)) DeleteSecurityContext(&ctx_);
    SecInvalidateHandle(&ctx_);
}

// Takes as much as InputLimit leaves room for and returns that count, 0 when full. The caller
// keeps the rest and offers it again once Handshake or ReadPlain has used up held bytes.
std::size_t Stream::PutCiphertext(const char* data, std::size_t size) {
    const std::size_t limit = InputLimit();
    if (inLen_ >= limit) return 0;
    const std::size_t take = std::min(size, limit - inLen_);
    // in_.size() is storage, inLen_ the bytes held in it. Starting at a full record spares a
    // resize for each small delivery.
    if (in_.size() < inLen_ + take) in_.resize(std::max(kMaxRecord, inLen_ + take));
    std::memcpy(in_.data() + inLen_, data, take);
    inLen_ += take;
    return take;
}

std::size_t Stream::PendingCiphertext() const { return out_.size() - outAt_; }

// Hands out pending bytes from outAt_ on. Taken bytes stay in out_ until the last is gone or
// WritePlain drops them, so a partial take moves nothing.
std::size_t Stream::TakeCiphertext(char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, PendingCiphertext());
    std::memcpy(buffer, out_.data() + outAt_, n);
    outAt_ += n;
    if (outAt_ == out_.size()) {
        out_.clear();
        outAt_ = 0;
        // clear() keeps the storage; swapping with an empty vector releases it after a large
        // burst.
        if (out_.capacity() > kKeptOutput) std::vector<char>().swap(out_);
    }
    return n;
}

// Called again after more ciphertext is put in, until it returns something other than kNeedInput.
// Both outcomes stick: later calls repeat kFailed or kDone without touching the context.
Step Stream::Handshake() {
    if (failed_) return Step::kFailed;
    if (established_) return Step::kDone;
    const Step step = Negotiate("handshake failed: ");
    if (step != Step::kDone) return step;
    // WritePlain lays out its records by these sizes, so the stream counts as established only
    // once they are known.
    if (SECURITY_STATUS s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_); s != SEC_E_OK)
        return Fail(Failure::kHandshake, "no stream sizes: " + StatusText(s));
    established_ = true;
    // If more than one record's worth is still held, the larger storage stays, as shrinking it
    // would cut off ciphertext that has not been decrypted.
    if (in_.size() > kMaxRecord && inLen_ <= kMaxRecord) {  // room for the handshake no longer needed
        in_.resize(kMaxRecord);
        in_.shrink_to_fit();
    }
    return Step::kDone;
}

// Runs the context until it is done, fails or lacks input. Handshake uses it for the first
// handshake and ReadPlain for later messages; `what` opens the failure text.
Step Stream::Negotiate(const char* what) {
    for (;;) {
        const SECURITY_STATUS status = Exchange(false);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // With the buffer full, PutCiphertext takes nothing more, so asking for input would
            // wait forever.
            if (inLen_ >= InputLimit()) return Fail(Failure::kHandshake, "handshake message too large");
            return Step::kNeedInput;
        }
        // A granted retry goes straight round the loop with whatever input Exchange has kept.
        // retried_ stops a second one, so a status that keeps coming back cannot loop here.
        if (!retried_ && Retry(status)) {
            retried_ = true;
            continue;
        }
        if (status == SEC_I_CONTINUE_NEEDED) {
            // The peer's next message may have arrived together with the last. It must be
            // processed before waiting, since the peer may be waiting for our answer to it.
            if (inLen_ > 0) continue;
            return Step::kNeedInput;
        }
        if (status != SEC_E_OK) return Fail(Failure::kHandshake, what + StatusText(status));
        // The version is checked first, so Accept runs only for a session of TLS 1.2 or newer.
        if (!CheckProtocol() || !Accept()) return Step::kFailed;
        return Step::kDone;
    }
}

// Returns the number of bytes read, -1 when more ciphertext is needed, and 0 at the end: after the
// peer's close, after a failure, or before the handshake is done.
long Stream::ReadPlain(char* buffer, std::size_t size) {
    // Held plaintext goes out before the state is looked at, so bytes decrypted ahead of a failure
    // still reach the caller. It must also be used up before DecryptOne, which overwrites plain_.
    if (plainAt_ < plain_.size()) {
        const std::size_t n = std::min(size, plain_.size() - plainAt_);
        std::memcpy(buffer, plain_.data() + plainAt_, n);
        plainAt_ += n;
        if (plainAt_ == plain_.size()) {
            plain_.clear();
            plainAt_ = 0;
        }
        return static_cast<long>(n);
    }
    if (failed_ || peerClosed_ || !established_) return 0;
    // A record may yield no application bytes; the loop then goes on to the next one instead of
    // reporting that as the end.
    while (inLen_ > 0 || rehandshake_) {
        if (rehandshake_) {
            // The peer sent handshake messages after the handshake (TLS 1.3
            // session tickets and key updates do, TLS 1.2 may renegotiate):
            // the context takes them from the held ciphertext, as many
            // records as it needs, and what it answers goes out with the
            // pending ciphertext. Application bytes wait meanwhile.
            const Step step = Negotiate("renegotiation failed: ");
            if (step == Step::kFailed) return 0;
            // rehandshake_ stays set, so the next call resumes the negotiation, and InputLimit
            // meanwhile allows the larger input.
            if (step == Step::kNeedInput) return -1;
            rehandshake_ = false;
            continue;
        }
        switch (DecryptOne()) {
            case Decrypted::kFailed: return 0;
            case Decrypted::kIncomplete: return -1;
            case Decrypted::kRecord: break;
        }
        if (peerClosed_) return 0;
        // Goes one level deep: plain_ now has bytes, so the call returns from its first branch.
        if (!plain_.empty()) return ReadPlain(buffer, size);
    }
    return -1;
}

// Tells whether ReadPlain has something to work on without new ciphertext. A whole held record
// counts, though it may turn out to hold an alert or handshake message and no plaintext.
bool Stream::PlainPending() const {
    if (plainAt_ < plain_.size()) return true;
    if (!established_ || failed_ || peerClosed_ || inLen_ < 5) return false;
    // A record starts with five bytes: type, two of version, two of length, high byte first.
    // Length bytes 0x01 0x2C mean 300, so 305 bytes must be held.
    const std::size_t length = (static_cast<unsigned char>(in_[3]) << 8) | static_cast<unsigned char>(in_[4]);
    return inLen_ >= 5 + length;
}

// Encrypts all of the data onto the pending ciphertext. Before the handshake is done, after a
// failure or after Close the data is dropped without a report.
void Stream::WritePlain(const char* data, std::size_t size) {
    if (!established_ || failed_ || closed_) return;
    if (outAt_ > 0) {  // what was taken already goes
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outAt_));
        outAt_ = 0;
    }
    while (size > 0) {
        // With a maximum message of 16384, for example, 40000 bytes go out as records of 16384,
        // 16384 and 7232.
        const std::size_t n = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
        const std::size_t at = out_.size();
        out_.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
        // Taken after the resize, which may have moved the storage. EncryptMessage works in place,
        // so header, data and trailer must lie side by side here.
        char* record = out_.data() + at;
        std::memcpy(record + sizes_.cbHeader, data, n);
        SecBuffer buffers[4] = {
            {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record},
            {static_cast<unsigned long>(n), SECBUFFER_DATA, record + sizes_.cbHeader},
            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes_.cbHeader + n},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = EncryptMessage(&ctx_, 0, &desc, 0);
        if (status != SEC_E_OK) {
            // Removes the unfinished record; whole records before it remain to be sent.
            out_.resize(at);
            Fail(Failure::kHandshake, "cannot encrypt: " + StatusText(status));
            return;
        }
        // The trailer may be shorter than its maximum.
        out_.resize(at + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        data += n;
        size -= n;
    }
}

void Stream::Close() {
    if (closed_) return;
    // Set before the early return, so WritePlain refuses data even when no alert can be sent.
    // ReadPlain does not look at it.
    closed_ = true;
    if (!established_ || failed_) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&ctx_, &controlDesc) != SEC_E_OK) return;
    // The context now makes the close_notify alert as its next token.
    Exchange(/*closing=*/true);
}

std::string Stream::ProtocolVersion() const {
    if (!established_) return {};
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(const_cast<CtxtHandle*>(&ctx_), SECPKG_ATTR_CONNECTION_INFO, &info) !=
        SEC_E_OK)
        return {};
    // The constant covers both the client's and the server's bit, so the test serves either role.
    if (info.dwProtocol & SP_PROT_TLS1_3) return "TLSv1.3";
    if (info.dwProtocol & SP_PROT_TLS1_2) return "TLSv1.2";
    return {};  // nothing older is ever agreed
}

std::string Stream::CipherName() const {
    if (!established_) return {};
    SecPkgContext_CipherInfo info{};
    if (QueryContextAttributesW(const_cast<CtxtHandle*>(&ctx_), SECPKG_ATTR_CIPHER_INFO, &info) != SEC_E_OK)
        return {};
    for (const SuiteName& suite : kSuites)
        if (suite.number == info.dwCipherSuite) return suite.name;
    std::string name = Narrow(info.szCipherSuite, wcsnlen(info.szCipherSuite, SZ_ALG_MAX_SIZE));
    // Wine gives no number, and a name whose hash is "<unknown>" for an
    // AEAD suite; the hash of such a suite follows from its cipher.
    static constexpr char kUnknown[] = "_<unknown>";
    const std::size_t unknown = name.find(kUnknown);
    // sizeof counts the end mark, hence the 1. The mark must end the name:
    // "TLS_ECDHE_RSA_WITH_AES_128_GCM_<unknown>" is cut after GCM and gets "_SHA256".
    if (unknown != std::string::npos && unknown + sizeof kUnknown - 1 == name.size()) {
        name.resize(unknown);
        if (name.ends_with("_AES_128_GCM") || name.ends_with("_CHACHA20_POLY1305"))
            name += "_SHA256";
        else if (name.ends_with("_AES_256_GCM"))
            name += "_SHA384";
        else
            return {};
    }
    if (!name.starts_with("TLS_") || name.find('<') != std::string::npos) return {};
    return name;
}

// The first failure is kept, as later ones tend to be its consequences. Returning kFailed lets a
// caller fail and return in one statement.
Step Stream::Fail(Failure failure, const std::string& detail) {
    if (!failed_) {
        failed_ = true;
        failure_ = failure;
        detail_ = detail;
    }
    return Step::kFailed;
}

bool Stream::Reject(Failure failure, const std::string& detail) {
    Fail(failure, detail);
    return false;
}

// Makes one step of the context: offers all held ciphertext, queues the token it answers with, and
// keeps the input it did not use. When closing, no input is passed and the held bytes stay as they
// are.
SECURITY_STATUS Stream::Exchange(bool closing) {
    SecBuffer in[2] = {
        {static_cast<unsigned long>(inLen_), SECBUFFER_TOKEN, inLen_ ? in_.data() : nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    bool sendOnFailure = false;
    const SECURITY_STATUS status = Advance(closing ? nullptr : &inDesc, &outDesc, sendOnFailure);
    if (out[0].pvBuffer) {
        // A failing step may still produce a token, such as an alert for the peer; it is sent only
        // if Advance asks for that.
        if (out[0].cbBuffer > 0 && (!FAILED(status) || sendOnFailure)) {
            const char* p = static_cast<const char*>(out[0].pvBuffer);
            out_.insert(out_.end(), p, p + out[0].cbBuffer);
        }
        FreeContextBuffer(out[0].pvBuffer);
    }
    // An incomplete message must stay whole until the rest arrives, and after
    // SEC_I_INCOMPLETE_CREDENTIALS the same input is offered again.
    if (!closing && inLen_ > 0 && status != SEC_E_INCOMPLETE_MESSAGE &&
        status != SEC_I_INCOMPLETE_CREDENTIALS) {
        const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
        KeepLast(extra);
    }
    return status;
}

// Unused bytes are the last ones held: with 900 held and 200 extra, the first 700 go and the 200
// move to the front. The ranges may overlap, hence memmove.
void Stream::KeepLast(std::size_t extra) {
    if (extra > inLen_) extra = inLen_;
    if (extra > 0) std::memmove(in_.data(), in_.data() + inLen_ - extra, extra);
    inLen_ = extra;
}

// Needs at least one held byte and an empty plain_, which ReadPlain's loop provides. kRecord means
// a record was consumed, not that it gave plaintext.
Stream::Decrypted Stream::DecryptOne() {
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(inLen_), SECBUFFER_DATA, in_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    // Read beforehand, because decryption works in place and KeepLast then moves other bytes here.
    const bool alertRecord = in_[0] == kAlertRecord;
    const SECURITY_STATUS status = DecryptMessage(&ctx_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        // Below a full record more input can help; at that size PutCiphertext takes no more.
        if (inLen_ < kMaxRecord) return Decrypted::kIncomplete;
        Fail(Failure::kHandshake, "record too large");
        return Decrypted::kFailed;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
        Fail(Failure::kHandshake, "cannot decrypt: " + StatusText(status));
        return Decrypted::kFailed;
    }
    const SecBuffer* data = nullptr;
    std::size_t extra = 0;
    // Schannel rewrites the buffers' types and may use any position, so they are found by type.
    for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA) data = &b;
        if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
    }
    // The plaintext lies inside in_, so it is copied out before KeepLast overwrites it.
    if (data && data->cbBuffer > 0) {
        const char* p = static_cast<const char*>(data->pvBuffer);
        plain_.assign(p, p + data->cbBuffer);
        plainAt_ = 0;
    }
    KeepLast(extra);
    // Schannel reports the peer's close_notify as the context's end; Wine
    // as an alert record that decrypts to nothing.
    if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alertRecord && plain_.empty()))
        peerClosed_ = true;
    if (status == SEC_I_RENEGOTIATE) rehandshake_ = true;
    return Decrypted::kRecord;
}

// TLS 1.2 or newer, whatever the credentials asked for: Wine takes the
// current form of credentials but ignores the protocols it disables.
bool Stream::CheckProtocol() {
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
        return Reject(Failure::kHandshake, "the protocol version cannot be told");
    constexpr DWORD kTooOld = SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;
    // A protocol of 0 means none was reported and is refused too. Negotiate runs this after a
    // renegotiation as well, so that cannot lower the version.
    if (info.dwProtocol == 0 || (info.dwProtocol & kTooOld))
        return Reject(Failure::kHandshake, std::string("the ") + peer_ +
                                               " offers no protocol version from TLS 1.2 on (" +
                                               Hex(info.dwProtocol) + ")");
    return true;
}

std::size_t Stream::InputLimit() const {
    // Several records during a handshake, first or later; one record otherwise, which is enough
    // for DecryptOne.
    return established_ && !rehandshake_ ? kMaxRecord : kMaxHandshakeInput;
}

}  // namespace tls::schannel
