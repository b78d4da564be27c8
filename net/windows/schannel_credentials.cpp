// The server role's certificate on Schannel (see schannel_credentials.h).
//
// The certificate comes from the machine's store (LocalMachine\My), named
// by its SHA-1 thumbprint, or from a PFX file. A PFX file's private key is
// imported into a key container of the process's account, as Schannel
// cannot use a key held only in memory, and that container is deleted
// again when the credentials go.
#include "net/windows/schannel_credentials.h"

#include <ncrypt.h>

#include <cstring>
#include <vector>

#include "base/AsciiText.h"
#include "base/Thumbprint.h"
#include "base/Wipe.h"
#include "base/windows/wide.h"

namespace tls::schannel {
namespace {

// A PFX file of a certificate, its chain and a key is a few KiB.
constexpr DWORD kMaxPfxFile = 1024 * 1024;

// Reads a whole file; false with the system's words in `detail`.
bool ReadWholeFile(const std::string& path, std::vector<BYTE>& bytes, std::string& detail) {
    HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        detail = "PFX file " + path + " cannot be opened: " + SystemText(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != 0;
    if (!ok) {
        detail = "PFX file " + path + " cannot be read: " + SystemText(GetLastError());
    } else if (size.QuadPart > kMaxPfxFile) {
        detail = "PFX file " + path + " is too large for a certificate and its key";
        ok = false;
    } else {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD read = 0;
        ok = bytes.empty() ||
             (::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
              read == bytes.size());
        if (!ok) detail = "PFX file " + path + " cannot be read: " + SystemText(GetLastError());
    }
    CloseHandle(file);
    return ok;
}

// The private key a PFX import made: the container to delete again.
struct ImportedKey {
    std::wstring container;
    std::wstring provider;
    DWORD providerType = 0;  // 0: a CNG key
    DWORD flags = 0;         // CRYPT_MACHINE_KEYSET when in the machine's keys

    // Each import makes a container of its own (a GUID names it); Wine's
    // puts the key into the account's default container instead, which is
    // the account's, not this import's, and is kept.
    void Delete() const {
        if (container.empty()) return;
        wchar_t user[257];
        DWORD length = 257;
        if (GetUserNameW(user, &length) && _wcsicmp(user, container.c_str()) == 0) return;
        if (providerType == 0) {
            NCRYPT_PROV_HANDLE prov = 0;
            if (NCryptOpenStorageProvider(&prov, provider.empty() ? nullptr : provider.c_str(), 0) !=
                ERROR_SUCCESS)
                return;
            NCRYPT_KEY_HANDLE key = 0;
            const DWORD machine = (flags & CRYPT_MACHINE_KEYSET) ? NCRYPT_MACHINE_KEY_FLAG : 0;
            if (NCryptOpenKey(prov, &key, container.c_str(), 0, machine) == ERROR_SUCCESS)
                NCryptDeleteKey(key, 0);  // frees the handle as well
            NCryptFreeObject(prov);
        } else {
            HCRYPTPROV prov = 0;
            CryptAcquireContextW(&prov, container.c_str(), provider.empty() ? nullptr : provider.c_str(),
                                 providerType, CRYPT_DELETEKEYSET | (flags & CRYPT_MACHINE_KEYSET));
        }
    }
};

class SchannelCredentials final : public Credentials {
public:
    SchannelCredentials() { SecInvalidateHandle(&cred_); }
    SchannelCredentials(const SchannelCredentials&) = delete;
    SchannelCredentials& operator=(const SchannelCredentials&) = delete;

    ~SchannelCredentials() override {
        if (SecIsValidHandle(&cred_)) FreeCredentialsHandle(&cred_);
        if (cert_) CertFreeCertificateContext(cert_);
        if (store_) CertCloseStore(store_, 0);
        imported_.Delete();
    }

    // The certificate of that thumbprint in LocalMachine\My.
    bool FromStore(const std::string& thumbprint, std::string& detail) {
        std::vector<BYTE> hash = thumbprint::Bytes(thumbprint);
        if (hash.empty()) {
            detail = "certificate " + thumbprint + ": not a SHA-1 thumbprint (40 hexadecimal digits)";
            return false;
        }
        name_ = "certificate ";
        for (BYTE b : hash) {
            name_ += ascii::HexDigit(b >> 4);
            name_ += ascii::HexDigit(b);
        }
        store_ = CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0,
            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
            L"MY");
        if (!store_) {
            detail = "the machine's certificate store (LocalMachine\\My) cannot be opened: " +
                     SystemText(GetLastError());
            return false;
        }
        CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
        cert_ = CertFindCertificateInStore(store_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (!cert_) {
            detail = name_ + ": not in the machine's certificate store (LocalMachine\\My)";
            return false;
        }
        return CheckKey(detail) && Acquire(detail);
    }

    // The certificate with a private key in a PFX file.
    bool FromPfx(const std::string& path, const std::string& password, std::string& detail) {
        name_ = "PFX file " + path;
        std::vector<BYTE> bytes;
        if (!ReadWholeFile(path, bytes, detail)) return false;
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
        if (!PFXIsPFXBlob(&blob)) {
            detail = name_ + ": not a PFX (PKCS #12) file";
            return false;
        }
        if (!Import(blob, password, detail)) return false;
        // The certificate the key belongs to; the others are its chain.
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(store_, cert)) != nullptr) {
            DWORD size = 0;
            if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
                cert_ = CertDuplicateCertificateContext(cert);
                CertFreeCertificateContext(cert);
                break;
            }
        }
        if (!cert_) {
            detail = name_ + ": holds no certificate with its private key";
            return false;
        }
        Remember();
        return CheckKey(detail) && Acquire(detail);
    }

    CredHandle* Handle() override { return &cred_; }
    const std::string& Name() const override { return name_; }

private:
    // Imports the file's certificates and key. A CNG key first, which
    // Schannel can use for every TLS 1.3 signature; the older key store
    // where the system knows no other (and under Wine).
    bool Import(CRYPT_DATA_BLOB& blob, const std::string& password, std::string& detail) {
        std::wstring wide = Widen(password);
        for (DWORD flags : {static_cast<DWORD>(PKCS12_ALWAYS_CNG_KSP), static_cast<DWORD>(0)}) {
            store_ = PFXImportCertStore(&blob, wide.c_str(), flags);
            // An empty password may have been given as none at all.
            if (!store_ && wide.empty()) store_ = PFXImportCertStore(&blob, nullptr, flags);
            if (store_ || GetLastError() == ERROR_INVALID_PASSWORD) break;
        }
        const DWORD error = GetLastError();
        WipeBytes(wide.data(), wide.size() * sizeof(wchar_t));
        if (store_) return true;
        if (error == ERROR_INVALID_PASSWORD)
            detail = name_ + ": the password does not open it (" + SystemText(error) + ")";
        else if (error == ERROR_SUCCESS)  // Wine: its own words go to the standard error only
            detail = name_ +
                     " cannot be imported: the password does not open it, or it holds no certificate "
                     "with its private key";
        else
            detail = name_ + " cannot be imported: " + SystemText(error);
        return false;
    }

    // Notes where the import put the key, to delete it with the credentials.
    void Remember() {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return;
        std::vector<BYTE> data(size);
        if (!CertGetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, data.data(), &size)) return;
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(data.data());
        if (info->pwszContainerName) imported_.container = info->pwszContainerName;
        if (info->pwszProvName) imported_.provider = info->pwszProvName;
        imported_.providerType = info->dwProvType;
        imported_.flags = info->dwFlags;
    }

    // Whether the private key is there and this account may use it.
    bool CheckKey(std::string& detail) {
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD keyKind = 0;
        BOOL mustFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(
                cert_,
                CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                nullptr, &key, &keyKind, &mustFree)) {
            const DWORD error = GetLastError();
            if (error == static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY))
                detail = name_ + ": the certificate has no private key";
            else
                detail = name_ + ": its private key cannot be used by this account: " + SystemText(error);
            return false;
        }
        // A cached key stays with the certificate; only one not cached is freed.
        if (mustFree) {
            if (keyKind == CERT_NCRYPT_KEY_SPEC)
                NCryptFreeObject(key);
            else
                CryptReleaseContext(key, 0);
        }
        return true;
    }

    // Credentials of the current form (Windows 10 1809 and later), every
    // protocol older than TLS 1.2 disabled; the older form, TLS 1.2 alone,
    // where the system knows no other.
    bool Acquire(std::string& detail) {
        TLS_PARAMETERS params{};
        params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER);
        SCH_CREDENTIALS modern{};
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.dwFlags = SCH_USE_STRONG_CRYPTO;
        modern.cCreds = 1;
        modern.paCred = &cert_;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &params;
        SECURITY_STATUS status = AcquireWith(&modern);
        if (status != SEC_E_OK) {
            SCHANNEL_CRED legacy{};
            legacy.dwVersion = SCHANNEL_CRED_VERSION;
            legacy.dwFlags = SCH_USE_STRONG_CRYPTO;
            legacy.cCreds = 1;
            legacy.paCred = &cert_;
            legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
            status = AcquireWith(&legacy);
        }
        if (status == SEC_E_OK) return true;
        detail = name_ + ": Schannel does not take it for TLS: " + StatusText(status);
        if (status == SEC_E_NO_CREDENTIALS || status == SEC_E_UNKNOWN_CREDENTIALS)
            detail += "; the private key may not be readable by this account";
        return false;
    }

    SECURITY_STATUS AcquireWith(void* authData) {
        wchar_t package[] = UNISP_NAME_W;
        return AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_INBOUND, nullptr, authData, nullptr,
                                         nullptr, &cred_, nullptr);
    }

    std::string name_;  // the thumbprint or file, for failures
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
    ImportedKey imported_;
    CredHandle cred_;
};
}  // namespace

std::shared_ptr<Credentials> LoadCredentials(const ServerSettings& settings, std::string& detail) {
    auto credentials = std::make_shared<SchannelCredentials>();
    bool ok = false;
    if (!settings.thumbprint.empty() && !settings.pfxFile.empty())
        detail = "both a thumbprint and a PFX file are named for the certificate: name one";
    else if (!settings.thumbprint.empty())
        ok = credentials->FromStore(settings.thumbprint, detail);
    else if (!settings.pfxFile.empty())
        ok = credentials->FromPfx(settings.pfxFile, settings.pfxPassword, detail);
    else
        detail = "no certificate is named (a thumbprint in the machine's store, or a PFX file)";
    if (!ok) return nullptr;
    return credentials;
}

}  // namespace tls::schannel
