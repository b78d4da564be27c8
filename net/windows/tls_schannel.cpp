// Windows backend of the TLS interface (net/tls.h) in the client role, on
// Schannel through SSPI; the record layer it shares with the server role is
// in schannel_stream.cpp.
//
// Schannel is a system library: nothing ships with the program, and Windows
// Update keeps it patched.
//
// Certificates are checked here, not by Schannel (manual validation): the
// chain is built with the CAs of the additional CA file as an extra store,
// a chain that ends at an unknown root is accepted only when that root is
// one of those CAs, and the SSL chain policy checks the host name. Address
// literals are matched against the certificate's IP address entries here,
// since the policy's name check knows only names, and a name must also be
// one of the certificate's DNS entries, since the policy falls back to the
// subject's CN.
#include "net/windows/schannel_stream.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/AsciiText.h"
#include "base/windows/wide.h"
#include "net/tls.h"

namespace tls {
namespace {

using schannel::Hex;
using schannel::StatusText;

// Cap on the CA file: a bundle of trusted CAs is far smaller.
constexpr long kMaxCaFile = 4 * 1024 * 1024;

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

class SchannelSession final : public schannel::Stream {
public:
    SchannelSession(const ClientSettings& settings, const std::string& host, bool hostIsAddress)
        : Stream("server"), verify_(settings.verify), host_(host), hostIsAddress_(hostIsAddress) {
        SecInvalidateHandle(&cred_);
    }

    ~SchannelSession() override {
        DeleteContext();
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

    // The client speaks first: the context's first call has no input and
    // makes the hello.
    SECURITY_STATUS Advance(SecBufferDesc* input, SecBufferDesc* output, bool& sendOnFailure) override {
        const bool first = !HasContext();
        std::wstring target;
        if (!hostIsAddress_) target = Widen(host_);
        ULONG attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &cred_, first ? nullptr : &ctx_, target.empty() ? nullptr : target.data(), kContextFlags, 0, 0,
            first ? nullptr : input, 0, first ? &ctx_ : nullptr, output, &attributes, nullptr);
        sendOnFailure = (attributes & ISC_RET_EXTENDED_ERROR) != 0;
        return status;
    }

    // The server asks for a client certificate: go on without one, once
    // (the credentials say so already; this is for old systems).
    bool Retry(SECURITY_STATUS status) override { return status == SEC_I_INCOMPLETE_CREDENTIALS; }

    bool Accept() override { return !verify_ || CheckCertificate(); }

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

    const bool verify_;
    const std::string host_;
    const bool hostIsAddress_;
    CaStore cas_;
    CredHandle cred_;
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
