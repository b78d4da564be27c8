// Windows backend of the TLS interface (net/tls.h), on Schannel through SSPI.
//
// Schannel is a system library: nothing ships with the program, and Windows
// Update keeps it patched. The session works on memory only: ciphertext the
// connection received goes into one record-sized buffer, handshake messages
// and records for the server collect in an output buffer the connection
// drains, and a decrypted record waits in a plain buffer until it is read.
//
// Certificates are checked here, not by Schannel (manual validation): the
// chain is built with the CAs of the additional CA file as an extra store,
// a chain that ends at an unknown root is accepted only when that root is
// one of those CAs, and the SSL chain policy checks the host name. Address
// literals are matched against the certificate's IP address entries here,
// since the policy's name check knows only names, and a name must also be
// one of the certificate's DNS entries, since the policy falls back to the
// subject's CN.
#include "net/tls.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/AsciiText.h"
#include "base/windows/wide.h"

namespace tls {
namespace {

// In the handshake a message may span records (a long certificate chain),
// and Schannel may want all of it at once: room for a few records then.
constexpr std::size_t kMaxHandshakeInput = 4 * kMaxRecord;
// Output storage beyond this is given back once the connection has taken it.
constexpr std::size_t kKeptOutput = 2 * kMaxRecord;
// Cap on the CA file: a bundle of trusted CAs is far smaller.
constexpr long kMaxCaFile = 4 * 1024 * 1024;
// The content type of a TLS 1.2 record holding an alert.
constexpr char kAlertRecord = 21;

std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

// Words for the results a handshake or a record commonly fails with; the
// number is given as well, so a rare one can still be looked up.
std::string StatusText(SECURITY_STATUS status) {
    const char* words = nullptr;
    switch (static_cast<unsigned long>(status)) {
        case 0x80090308: words = "invalid token"; break;                    // SEC_E_INVALID_TOKEN
        case 0x80090326: words = "illegal message from the server"; break;  // SEC_E_ILLEGAL_MESSAGE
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
    std::string text = "Schannel ";
    if (words) text += std::string(words) + " ";
    return text + "(" + Hex(static_cast<unsigned long>(status)) + ")";
}

// The CA file's certificates in a memory store.
class CaStore {
public:
    CaStore() = default;
    CaStore(const CaStore&) = delete;
    CaStore& operator=(const CaStore&) = delete;
    ~CaStore() {
        if (store_) CertCloseStore(store_, 0);
    }
    HCERTSTORE Handle() const { return store_; }
    bool Empty() const { return count_ == 0; }

    // Reads every PEM certificate of the file. False, with the reason in
    // `detail`, when the file cannot be read or holds none.
    bool Load(const std::string& path, std::string& detail) {
        std::string pem;
        if (!ReadFile(path, pem, detail)) return false;
        store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
        if (!store_) {
            detail = "cannot create a certificate store (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        static constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
        static constexpr char kEnd[] = "-----END CERTIFICATE-----";
        std::size_t at = 0;
        while ((at = pem.find(kBegin, at)) != std::string::npos) {
            const std::size_t end = pem.find(kEnd, at);
            if (end == std::string::npos) break;
            const std::size_t stop = end + sizeof kEnd - 1;
            AddOne(pem.data() + at, static_cast<DWORD>(stop - at));
            at = stop;
        }
        if (count_ == 0) {
            detail = path + ": no certificate found";
            return false;
        }
        return true;
    }

    // Whether the certificate is, byte for byte, one of the file's.
    bool Holds(PCCERT_CONTEXT cert) const {
        PCCERT_CONTEXT ca = nullptr;
        while ((ca = CertEnumCertificatesInStore(store_, ca)) != nullptr) {
            if (ca->cbCertEncoded == cert->cbCertEncoded &&
                std::memcmp(ca->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
                CertFreeCertificateContext(ca);
                return true;
            }
        }
        return false;
    }

private:
    static bool ReadFile(const std::string& path, std::string& out, std::string& detail) {
        FILE* f = _wfopen(Widen(path).c_str(), L"rb");
        if (!f) {
            detail = path + ": cannot be opened";
            return false;
        }
        char chunk[4096];
        std::size_t n;
        bool tooBig = false;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            out.append(chunk, n);
            if (out.size() > static_cast<std::size_t>(kMaxCaFile)) {
                tooBig = true;
                break;
            }
        }
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed || tooBig) {
            detail = path + (failed ? ": cannot be read" : ": too large for a CA file");
            return false;
        }
        return true;
    }

    // Decodes one BEGIN/END block; a block that is not a certificate is
    // skipped, as the other CAs of the file are still good.
    void AddOne(const char* block, DWORD length) {
        DWORD size = 0;
        if (!CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                  nullptr) ||
            size == 0)
            return;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                  nullptr))
            return;
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        if (!cert) return;
        if (CertAddCertificateContextToStore(store_, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            ++count_;
        CertFreeCertificateContext(cert);
    }

    HCERTSTORE store_ = nullptr;
    int count_ = 0;
};

// An address literal in its binary form (4 or 16 bytes); empty when the
// text is not one. A zone ("%3") is not part of the address.
std::vector<BYTE> AddressBytes(std::string text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos) text.resize(zone);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const BYTE* p = reinterpret_cast<const BYTE*>(&v4);
        return std::vector<BYTE>(p, p + 4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const BYTE* p = reinterpret_cast<const BYTE*>(&v6);
        return std::vector<BYTE>(p, p + 16);
    }
    return {};
}

// Whether one of the certificate's subjectAltName entries is what
// `matches` looks for; false for a certificate without such entries.
template <typename Matches>
bool AnyAltName(PCCERT_CONTEXT cert, Matches matches) {
    const CERT_INFO* info = cert->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (!ext) ext = CertFindExtension(szOID_SUBJECT_ALT_NAME, info->cExtension, info->rgExtension);
    if (!ext) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) found = matches(names->rgAltEntry[i]);
    LocalFree(names);
    return found;
}

// Whether the certificate lists the address among its IP address entries.
bool CertificateHasAddress(PCCERT_CONTEXT cert, const std::vector<BYTE>& address) {
    if (address.empty()) return false;
    return AnyAltName(cert, [&](const CERT_ALT_NAME_ENTRY& e) {
        return e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == address.size() &&
               std::memcmp(e.IPAddress.pbData, address.data(), address.size()) == 0;
    });
}

// Whether a DNS entry of a certificate names the host: letters compared
// without regard to case, a final dot aside; "*" as the whole leftmost
// label of an entry stands for exactly one label of the host, and only
// below at least two labels of the entry's own ("*.example.com" names
// a.example.com, neither example.com nor a.b.example.com).
bool DnsEntryNames(std::string entry, std::string host) {
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (entry.empty() || host.empty()) return false;
    if (entry.compare(0, 2, "*.") != 0) return ascii::EqualsIgnoringCase(entry, host);
    const std::string_view parent = std::string_view(entry).substr(2);
    const std::size_t dot = host.find('.');
    if (parent.find('.') == std::string_view::npos || parent.find('*') != std::string_view::npos ||
        dot == 0 || dot == std::string::npos)
        return false;
    return ascii::EqualsIgnoringCase(std::string_view(host).substr(dot + 1), parent);
}

// Whether one of the certificate's subjectAltName DNS entries names the
// host. The SSL chain policy would also take the subject's CN of a
// certificate without such entries (Windows' and Wine's alike); a server
// is named by its subjectAltName only.
bool CertificateHasName(PCCERT_CONTEXT cert, const std::string& host) {
    return AnyAltName(cert, [&](const CERT_ALT_NAME_ENTRY& e) {
        if (e.dwAltNameChoice != CERT_ALT_NAME_DNS_NAME || !e.pwszDNSName) return false;
        // A DNS entry is ASCII; any other character names no host here.
        std::string entry;
        for (const wchar_t* c = e.pwszDNSName; *c; ++c) {
            if (*c <= 0x20 || *c >= 0x7F) return false;
            entry += static_cast<char>(*c);
        }
        return DnsEntryNames(entry, host);
    });
}

class SchannelSession final : public ClientSession {
public:
    SchannelSession(const ClientSettings& settings, const std::string& host, bool hostIsAddress)
        : verify_(settings.verify), host_(host), hostIsAddress_(hostIsAddress) {
        SecInvalidateHandle(&cred_);
        SecInvalidateHandle(&ctx_);
    }

    ~SchannelSession() override {
        if (SecIsValidHandle(&ctx_)) DeleteSecurityContext(&ctx_);
        if (SecIsValidHandle(&cred_)) FreeCredentialsHandle(&cred_);
    }

    // Loads the CA file and acquires the credentials. False with the
    // failure set when the session cannot start.
    bool Init(const ClientSettings& settings) {
        if (!settings.caFile.empty()) {
            std::string why;
            if (!cas_.Load(settings.caFile, why)) return Reject(Failure::kCaFile, why);
        }
        SECURITY_STATUS status = AcquireModern();
        if (status != SEC_E_OK) status = AcquireLegacy();
        if (status != SEC_E_OK)
            return Reject(Failure::kHandshake, "no TLS credentials: " + StatusText(status));
        return true;
    }

    std::size_t PutCiphertext(const char* data, std::size_t size) override {
        const std::size_t limit = InputLimit();
        if (inLen_ >= limit) return 0;
        const std::size_t take = std::min(size, limit - inLen_);
        if (in_.size() < inLen_ + take) in_.resize(std::max(kMaxRecord, inLen_ + take));
        std::memcpy(in_.data() + inLen_, data, take);
        inLen_ += take;
        return take;
    }

    std::size_t PendingCiphertext() const override { return out_.size() - outAt_; }

    std::size_t TakeCiphertext(char* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, PendingCiphertext());
        std::memcpy(buffer, out_.data() + outAt_, n);
        outAt_ += n;
        if (outAt_ == out_.size()) {
            out_.clear();
            outAt_ = 0;
            if (out_.capacity() > kKeptOutput) std::vector<char>().swap(out_);
        }
        return n;
    }

    Step Handshake() override {
        if (failed_) return Step::kFailed;
        if (established_) return Step::kDone;
        for (;;) {
            const SECURITY_STATUS status = Exchange(!started_);
            started_ = true;
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                if (inLen_ >= InputLimit()) return Fail(Failure::kHandshake, "handshake message too large");
                return Step::kNeedInput;
            }
            // The server asks for a client certificate: go on without one,
            // once (the credentials say so already; this is for old systems).
            if (status == SEC_I_INCOMPLETE_CREDENTIALS && !askedForCertificate_) {
                askedForCertificate_ = true;
                continue;
            }
            if (status == SEC_I_CONTINUE_NEEDED) {
                if (inLen_ > 0) continue;
                return Step::kNeedInput;
            }
            if (status != SEC_E_OK)
                return Fail(Failure::kHandshake, "handshake failed: " + StatusText(status));
            break;
        }
        if (SECURITY_STATUS s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
            s != SEC_E_OK)
            return Fail(Failure::kHandshake, "no stream sizes: " + StatusText(s));
        if (!CheckProtocol()) return Step::kFailed;
        if (verify_ && !CheckCertificate()) return Step::kFailed;
        established_ = true;
        if (in_.size() > kMaxRecord && inLen_ <= kMaxRecord) {  // room for the handshake no longer needed
            in_.resize(kMaxRecord);
            in_.shrink_to_fit();
        }
        return Step::kDone;
    }

    long ReadPlain(char* buffer, std::size_t size) override {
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
        while (inLen_ > 0 || rehandshake_) {
            if (rehandshake_) {
                const Step step = Rehandshake();
                if (step == Step::kFailed) return 0;
                if (step == Step::kNeedInput) return -1;
                continue;
            }
            switch (DecryptOne()) {
                case Decrypted::kFailed: return 0;
                case Decrypted::kIncomplete: return -1;
                case Decrypted::kRecord: break;
            }
            if (peerClosed_) return 0;
            if (!plain_.empty()) return ReadPlain(buffer, size);
        }
        return -1;
    }

    bool PlainPending() const override {
        if (plainAt_ < plain_.size()) return true;
        if (!established_ || failed_ || peerClosed_ || inLen_ < 5) return false;
        const std::size_t length =
            (static_cast<unsigned char>(in_[3]) << 8) | static_cast<unsigned char>(in_[4]);
        return inLen_ >= 5 + length;
    }

    void WritePlain(const char* data, std::size_t size) override {
        if (!established_ || failed_ || closed_) return;
        if (outAt_ > 0) {  // what was taken already goes
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outAt_));
            outAt_ = 0;
        }
        while (size > 0) {
            const std::size_t n = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
            const std::size_t at = out_.size();
            out_.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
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

    void Close() override {
        if (closed_) return;
        closed_ = true;
        if (!established_ || failed_) return;
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        if (ApplyControlToken(&ctx_, &controlDesc) != SEC_E_OK) return;
        // The context now makes the close_notify alert as its next token.
        Exchange(false, /*closing=*/true);
    }

    bool Failed() const override { return failed_; }
    Failure LastFailure() const override { return failure_; }
    std::string Detail() const override { return detail_; }

private:
    static constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                           ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
    static constexpr DWORD kCredFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

    // Credentials of the current form (Windows 10 1809 and later): every
    // protocol but TLS 1.2 and 1.3 disabled.
    SECURITY_STATUS AcquireModern() {
        TLS_PARAMETERS params{};
        params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
        SCH_CREDENTIALS cred{};
        cred.dwVersion = SCH_CREDENTIALS_VERSION;
        cred.dwFlags = kCredFlags;
        cred.cTlsParameters = 1;
        cred.pTlsParameters = &params;
        return Acquire(&cred);
    }

    // The older form, for systems that do not know the current one: TLS 1.2
    // only (TLS 1.3 is offered through the current form alone).
    SECURITY_STATUS AcquireLegacy() {
        SCHANNEL_CRED cred{};
        cred.dwVersion = SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        cred.dwFlags = kCredFlags;
        return Acquire(&cred);
    }

    SECURITY_STATUS Acquire(void* authData) {
        wchar_t package[] = UNISP_NAME_W;
        return AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, authData, nullptr,
                                         nullptr, &cred_, nullptr);
    }

    // One call of InitializeSecurityContext with the ciphertext held as its
    // input; its output token goes to the pending ciphertext, and the input
    // it used is dropped (what it left over stays).
    SECURITY_STATUS Exchange(bool first, bool closing = false) {
        SecBuffer in[2] = {
            {static_cast<unsigned long>(inLen_), SECBUFFER_TOKEN, inLen_ ? in_.data() : nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
        std::wstring target;
        if (!hostIsAddress_) target = Widen(host_);
        ULONG attributes = 0;
        const bool withInput = !first && !closing;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &cred_, first ? nullptr : &ctx_, target.empty() ? nullptr : target.data(), kContextFlags, 0, 0,
            withInput ? &inDesc : nullptr, 0, first ? &ctx_ : nullptr, &outDesc, &attributes, nullptr);
        if (out[0].pvBuffer) {
            if (out[0].cbBuffer > 0 && (!FAILED(status) || (attributes & ISC_RET_EXTENDED_ERROR))) {
                const char* p = static_cast<const char*>(out[0].pvBuffer);
                out_.insert(out_.end(), p, p + out[0].cbBuffer);
            }
            FreeContextBuffer(out[0].pvBuffer);
        }
        if (withInput && status != SEC_E_INCOMPLETE_MESSAGE && status != SEC_I_INCOMPLETE_CREDENTIALS) {
            const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
            KeepLast(extra);
        }
        return status;
    }

    // Keeps the last `extra` bytes of the held ciphertext at its front.
    void KeepLast(std::size_t extra) {
        if (extra > inLen_) extra = inLen_;
        if (extra > 0) std::memmove(in_.data(), in_.data() + inLen_ - extra, extra);
        inLen_ = extra;
    }

    enum class Decrypted { kRecord, kIncomplete, kFailed };

    // Decrypts the first record held into the plain buffer.
    Decrypted DecryptOne() {
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(inLen_), SECBUFFER_DATA, in_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const bool alertRecord = in_[0] == kAlertRecord;
        const SECURITY_STATUS status = DecryptMessage(&ctx_, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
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
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA) data = &b;
            if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
        }
        if (data && data->cbBuffer > 0) {
            const char* p = static_cast<const char*>(data->pvBuffer);
            plain_.assign(p, p + data->cbBuffer);
            plainAt_ = 0;
        }
        KeepLast(extra);
        // Schannel reports the server's close_notify as the context's end;
        // Wine as an alert record that decrypts to nothing.
        if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alertRecord && plain_.empty()))
            peerClosed_ = true;
        if (status == SEC_I_RENEGOTIATE) rehandshake_ = true;
        return Decrypted::kRecord;
    }

    // The server sent handshake messages after the handshake (TLS 1.3
    // session tickets and key updates do, a TLS 1.2 server may renegotiate):
    // the context takes them from the held ciphertext, as many records as
    // it needs, and what it answers goes out with the pending ciphertext.
    // Application bytes wait meanwhile. A new certificate is checked again.
    Step Rehandshake() {
        for (;;) {
            const SECURITY_STATUS status = Exchange(false);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                if (inLen_ >= InputLimit()) return Fail(Failure::kHandshake, "handshake message too large");
                return Step::kNeedInput;
            }
            if (status == SEC_I_CONTINUE_NEEDED) {
                if (inLen_ > 0) continue;
                return Step::kNeedInput;
            }
            if (status != SEC_E_OK)
                return Fail(Failure::kHandshake, "renegotiation failed: " + StatusText(status));
            rehandshake_ = false;
            if (!CheckProtocol()) return Step::kFailed;
            if (verify_ && !CheckCertificate()) return Step::kFailed;
            return Step::kDone;
        }
    }

    // TLS 1.2 or newer, whatever the credentials asked for: Wine takes the
    // current form of credentials but ignores the protocols it disables.
    bool CheckProtocol() {
        SecPkgContext_ConnectionInfo info{};
        if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
            return Reject(Failure::kHandshake, "the protocol version cannot be told");
        constexpr DWORD kTooOld =
            SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
        if (info.dwProtocol == 0 || (info.dwProtocol & kTooOld))
            return Reject(Failure::kHandshake, "the server offers no protocol version from TLS 1.2 on (" +
                                                   Hex(info.dwProtocol) + ")");
        return true;
    }

    // Verifies the server's certificate; false with the failure set.
    bool CheckCertificate() {
        PCCERT_CONTEXT cert = nullptr;
        SECURITY_STATUS s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
        if (s != SEC_E_OK || !cert) return Reject(Failure::kUntrusted, "the server sent no certificate");
        const bool ok = CheckChain(cert);
        CertFreeCertificateContext(cert);
        return ok;
    }

    bool CheckChain(PCCERT_CONTEXT cert) {
        // The chain may use the certificates the server sent and the CAs of
        // the CA file.
        HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (!extra) return Reject(Failure::kUntrusted, "cannot create a certificate store");
        if (cert->hCertStore) CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
        if (cas_.Handle()) CertAddStoreToCollection(extra, cas_.Handle(), 0, 0);

        LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        const BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain);
        CertCloseStore(extra, 0);
        if (!built || !chain)
            return Reject(Failure::kUntrusted,
                          "no certificate chain (error " + std::to_string(GetLastError()) + ")");
        const bool ok = CheckPolicy(chain, cert);
        CertFreeCertificateChain(chain);
        return ok;
    }

    // The checks in the order OpenSSL reports them, so both platforms give
    // the same reason for a certificate with several faults: the chain's
    // trust, then the name, then the validity period. The chain's own status
    // is read here rather than left to the policy, which under Wine lets a
    // chain without a known issuer pass.
    bool CheckPolicy(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT cert) {
        const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        PCCERT_CONTEXT root =
            simple && simple->cElement > 0 ? simple->rgpElement[simple->cElement - 1]->pCertContext : nullptr;
        const DWORD errors = chain->TrustStatus.dwErrorStatus;
        // An unknown root is trusted only when it is one of the CA file's.
        const bool rootFromFile = root && (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) &&
                                  !(errors & CERT_TRUST_IS_PARTIAL_CHAIN) && !cas_.Empty() &&
                                  cas_.Holds(root);
        if ((errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) && !rootFromFile)
            return Reject(Failure::kUntrusted, UntrustedText(chain));
        // Revocation is not asked for (a closed network cannot reach the
        // lists), and the validity period comes last.
        constexpr DWORD kLater = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID |
                                 CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                 CERT_TRUST_IS_OFFLINE_REVOCATION;
        if (errors & ~kLater) return Reject(Failure::kUntrusted, ChainFaultText(errors));

        const std::wstring name = Widen(host_);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        // An address is matched below against the IP entries.
        ssl.pwszServerName = hostIsAddress_ ? nullptr : const_cast<wchar_t*>(name.c_str());
        ssl.fdwChecks = 0x00002000 | 0x00000080;  // SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, _REVOCATION
        if (hostIsAddress_) ssl.fdwChecks |= 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID
        if (rootFromFile) ssl.fdwChecks |= 0x00000100;    // SECURITY_FLAG_IGNORE_UNKNOWN_CA
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS |
                         (rootFromFile ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0);
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS result{};
        result.cbSize = sizeof result;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result))
            return Reject(Failure::kUntrusted, "the chain policy could not be checked");
        const unsigned long verdict = static_cast<unsigned long>(result.dwError);
        if (verdict == static_cast<unsigned long>(CERT_E_CN_NO_MATCH))
            return Reject(Failure::kNameMismatch, "hostname mismatch");
        if (verdict == static_cast<unsigned long>(CERT_E_EXPIRED))
            return Reject(Failure::kExpired, TimeText(chain));
        if (verdict != 0)
            return Reject(Failure::kUntrusted, "certificate chain refused (" + Hex(verdict) + ")");
        if (hostIsAddress_ && !CertificateHasAddress(cert, AddressBytes(host_)))
            return Reject(Failure::kNameMismatch, "IP address mismatch");
        if (!hostIsAddress_ && !CertificateHasName(cert, host_))
            return Reject(Failure::kNameMismatch, "hostname mismatch");
        if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return Reject(Failure::kExpired, TimeText(chain));
        return true;
    }

    static std::string ChainFaultText(DWORD errors) {
        if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
        if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
        if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
        if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
        return "certificate chain refused (status " + Hex(errors) + ")";
    }

    // The words OpenSSL uses for the same faults, so the error line reads
    // alike on both platforms.
    static std::string UntrustedText(PCCERT_CHAIN_CONTEXT chain) {
        const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        if (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN)
            return "unable to get local issuer certificate";
        if (simple && simple->cElement == 1) return "self-signed certificate";
        return "self-signed certificate in certificate chain";
    }

    // Which end of the validity period a certificate of the chain is past.
    static std::string TimeText(PCCERT_CHAIN_CONTEXT chain) {
        const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        for (DWORD i = 0; simple && i < simple->cElement; ++i) {
            const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
            if (!(e->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID)) continue;
            if (CertVerifyTimeValidity(nullptr, e->pCertContext->pCertInfo) < 0)
                return "certificate is not yet valid";
            return "certificate has expired";
        }
        return "certificate has expired";
    }

    std::size_t InputLimit() const { return established_ && !rehandshake_ ? kMaxRecord : kMaxHandshakeInput; }

    Step Fail(Failure failure, const std::string& detail) {
        if (!failed_) {
            failed_ = true;
            failure_ = failure;
            detail_ = detail;
        }
        return Step::kFailed;
    }
    bool Reject(Failure failure, const std::string& detail) {
        Fail(failure, detail);
        return false;
    }

    const bool verify_;
    const std::string host_;
    const bool hostIsAddress_;
    CaStore cas_;
    CredHandle cred_;
    CtxtHandle ctx_;
    SecPkgContext_StreamSizes sizes_{};

    std::vector<char> in_;  // ciphertext from the server: at most one record
    std::size_t inLen_ = 0;
    std::vector<char> out_;  // ciphertext for the server
    std::size_t outAt_ = 0;
    std::vector<char> plain_;  // the decrypted record not yet read
    std::size_t plainAt_ = 0;

    bool started_ = false;
    bool askedForCertificate_ = false;
    bool rehandshake_ = false;  // handshake messages after the handshake are being taken
    bool established_ = false;
    bool peerClosed_ = false;
    bool closed_ = false;
    bool failed_ = false;
    Failure failure_ = Failure::kNone;
    std::string detail_;
};

}  // namespace

std::unique_ptr<ClientSession> NewClientSession(const ClientSettings& settings, const std::string& host,
                                                bool hostIsAddress, Failure& failure, std::string& detail) {
    auto session = std::make_unique<SchannelSession>(settings, host, hostIsAddress);
    if (!session->Init(settings)) {
        failure = session->LastFailure();
        detail = session->Detail();
        return nullptr;
    }
    failure = Failure::kNone;
    detail.clear();
    return session;
}

void ReleaseThreadState() {
    // Schannel keeps nothing per thread that would outlive the thread.
}

}  // namespace tls
