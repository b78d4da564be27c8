// The Schannel backend's own parts of the TLS seam (net/tls.h): the server
// role's certificate, from a PFX file or the machine's store, with the
// failures an operator meets; a server session answering a client session
// of the same process; and the names of what a session agreed on. The PFX
// files come from the TLS fixture (made by openssl at test time).
//
// A system whose Schannel has no server role (Wine's answers
// AcceptSecurityContext with "function not supported") refuses every
// certificate at loading, once it has been found, opened and taken by
// Schannel, in the trial handshake: the credentials test counts that as
// loaded, and the handshake tests say so and skip there.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>
#include <vector>

#include "base/windows/wide.h"
#include "net/sock.h"
#include "net/tls.h"
#include "support/loopback.h"
#include "support/tls_fixture.h"
#include "support/wait.h"

using testing_support::TlsFixture;

namespace {

constexpr char kPfxPassword[] = "pfx-test";

constexpr char kNoServerRole[] =
    "this system's Schannel has no server role (AcceptSecurityContext: function not supported)";

// Whether a failure is Schannel's "function not supported" of a server role it lacks.
bool NoServerRole(const std::string& detail) { return detail.find("(0x80090302)") != std::string::npos; }
// A certificate's SHA-1 thumbprint in hex.
std::string HashText(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size)) return {};
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (DWORD i = 0; i < size; ++i) {
        text += kDigits[hash[i] >> 4];
        text += kDigits[hash[i] & 15];
    }
    return text;
}

std::string WindowsPath(const TlsFixture& f, const std::string& name) {
    std::string path = f.Path(name);
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

tls::ServerSettings FromPfx(const TlsFixture& f, const std::string& name = "good.pfx",
                            const std::string& password = kPfxPassword) {
    tls::ServerSettings settings;
    settings.pfxFile = WindowsPath(f, name);
    settings.pfxPassword = password;
    return settings;
}

// The fixture's good.pfx put into LocalMachine\My, with its key, for as
// long as the object lives: the machine's store and key containers are as
// they were afterwards.
class StoreEntry {
public:
    explicit StoreEntry(const TlsFixture& f) {
        std::vector<BYTE> bytes;
        {
            HANDLE file = CreateFileW(Widen(WindowsPath(f, "good.pfx")).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) return;
            bytes.resize(GetFileSize(file, nullptr));
            DWORD read = 0;
            const bool ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
            CloseHandle(file);
            if (!ok || read != bytes.size()) return;
        }
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
        pfx_ = PFXImportCertStore(&blob, Widen(kPfxPassword).c_str(), CRYPT_MACHINE_KEYSET);
        if (!pfx_) return;
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(pfx_, cert)) != nullptr) {
            DWORD size = 0;
            if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) break;
        }
        if (!cert) return;
        NoteKey(cert);
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
        // Where its key is goes with it (Wine's store would drop it), and
        // the change is committed at once, so that a store opened elsewhere
        // sees it.
        if (store_ && CertAddCertificateContextToStore(store_, cert, CERT_STORE_ADD_NEW, &added_) &&
            CertSetCertificateContextProperty(added_, CERT_KEY_PROV_INFO_PROP_ID, 0, keyInfo_.data()) &&
            CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr))
            thumbprint_ = HashText(cert);
        CertFreeCertificateContext(cert);
    }

    ~StoreEntry() {
        if (added_) CertDeleteCertificateFromStore(added_);  // frees the context as well
        if (store_) {
            CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            CertCloseStore(store_, 0);
        }
        if (pfx_) CertCloseStore(pfx_, 0);
        // The import's own container; under Wine the key went to the
        // account's default container of the test's prefix instead.
        wchar_t user[257];
        DWORD length = 257;
        if (!container_.empty() &&
            !(GetUserNameW(user, &length) && _wcsicmp(user, container_.c_str()) == 0)) {
            HCRYPTPROV prov = 0;
            CryptAcquireContextW(&prov, container_.c_str(), provider_.empty() ? nullptr : provider_.c_str(),
                                 type_, CRYPT_DELETEKEYSET | (keyFlags_ & CRYPT_MACHINE_KEYSET));
        }
    }

    // Empty when the certificate could not be put into the store.
    const std::string& Thumbprint() const { return thumbprint_; }

private:
    void NoteKey(PCCERT_CONTEXT cert) {
        DWORD size = 0;
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
        keyInfo_.resize(size);
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, keyInfo_.data(), &size))
            return;
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(keyInfo_.data());
        if (info->pwszContainerName) container_ = info->pwszContainerName;
        if (info->pwszProvName) provider_ = info->pwszProvName;
        type_ = info->dwProvType;
        keyFlags_ = info->dwFlags;
    }

    HCERTSTORE pfx_ = nullptr;
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
    std::string thumbprint_;
    std::vector<BYTE> keyInfo_;  // the certificate's CRYPT_KEY_PROV_INFO
    std::wstring container_;
    std::wstring provider_;
    DWORD type_ = 0;
    DWORD keyFlags_ = 0;
};

// A certificate named in each way it can be, and each way it fails: the
// detail names the file or thumbprint and says what is wrong with it.
TEST(SchannelCredentials, LoadingNamesTheCertificateAndTheFault) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    StoreEntry entry(*f);
    ASSERT_FALSE(entry.Thumbprint().empty()) << "the test certificate could not be put into LocalMachine\\My";
    const std::string thumb = entry.Thumbprint();
    std::string spaced = "\xE2\x80\x8E";  // as the certificate manager shows it, invisible mark first
    for (std::size_t i = 0; i < thumb.size(); i += 2) {
        if (i > 0) spaced += ' ';
        spaced.append(thumb, i, 2);
    }
    std::string lower = thumb;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string absent(40, 'A');
    std::string notHex = thumb;
    notHex[0] = 'X';

    struct Case {
        const char* what;
        tls::ServerSettings settings;
        const char* words;  // nullptr: loads
    };
    auto byThumbprint = [](const std::string& t) {
        tls::ServerSettings s;
        s.thumbprint = t;
        return s;
    };
    tls::ServerSettings both = FromPfx(*f);
    both.thumbprint = thumb;
    const Case cases[] = {
        {"PFX file", FromPfx(*f), nullptr},
        {"thumbprint", byThumbprint(thumb), nullptr},
        {"thumbprint in small letters", byThumbprint(lower), nullptr},
        {"thumbprint as copied from the certificate manager", byThumbprint(spaced), nullptr},
        {"thumbprint with colons", byThumbprint(thumb.substr(0, 2) + ":" + thumb.substr(2)), nullptr},
        {"wrong password", FromPfx(*f, "good.pfx", "not-it"), "password"},
        {"no such file", FromPfx(*f, "missing.pfx"), "cannot be opened"},
        {"a PEM file", FromPfx(*f, "good.pem"), "not a PFX"},
        {"a PFX without the key", FromPfx(*f, "good-nokey.pfx"), "no certificate with its private key"},
        {"thumbprint not in the store", byThumbprint(absent), "not in the machine's certificate store"},
        {"thumbprint too short", byThumbprint(thumb.substr(2)), "not a SHA-1 thumbprint"},
        {"thumbprint with another letter", byThumbprint(notHex), "not a SHA-1 thumbprint"},
        {"both named", both, "name one"},
        {"none named", tls::ServerSettings{}, "no certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string detail = "left over";
        const auto credentials = tls::LoadServerCredentials(c.settings, detail);
        if (!c.words && NoServerRole(detail)) {
            // Found, opened and taken; refused by the trial handshake alone.
            EXPECT_EQ(credentials, nullptr);
            EXPECT_NE(detail.find("Schannel cannot make a TLS server of it"), std::string::npos) << detail;
            continue;
        }
        if (!c.words) {
            EXPECT_NE(credentials, nullptr) << detail;
            EXPECT_EQ(detail, "");
            continue;
        }
        EXPECT_EQ(credentials, nullptr);
        EXPECT_NE(detail.find(c.words), std::string::npos) << detail;
        // Which certificate: the file or the thumbprint as the operator wrote it.
        const std::string named = c.settings.pfxFile.empty() ? c.settings.thumbprint : c.settings.pfxFile;
        if (!named.empty() && c.settings.thumbprint.empty() != c.settings.pfxFile.empty()) {
            EXPECT_NE(detail.find(named), std::string::npos) << detail;
        }
    }
}

// Moves ciphertext between two sessions of the process, as the sockets
// would, and drives both handshakes until each is done or failed, or
// neither moves.
class Pair {
public:
    Pair(const TlsFixture& f, const std::string& host, bool hostIsAddress, bool trust) {
        std::string detail;
        credentials = tls::LoadServerCredentials(FromPfx(f), detail);
        if (!credentials) {
            noServerRole = NoServerRole(detail);
            why = "credentials: " + detail;
            return;
        }
        tls::ClientSettings settings;
        if (trust) settings.caFile = f.Path("ca.pem");
        tls::Failure failure;
        client = tls::NewClientSession(settings, host, hostIsAddress, failure, detail);
        if (!client) why = "client: " + detail;
        server = tls::NewServerSession(credentials, failure, detail);
        if (!server) why = "server: " + detail;
    }

    bool Ready() const { return client && server; }

    // Ciphertext from one session to the other, as much as the other takes.
    static bool Move(tls::Session& from, std::string& wire, tls::Session& to) {
        char buffer[4096];
        while (from.PendingCiphertext() > 0) {
            const std::size_t n = from.TakeCiphertext(buffer, sizeof buffer);
            wire.append(buffer, n);
        }
        const std::size_t taken = wire.empty() ? 0 : to.PutCiphertext(wire.data(), wire.size());
        wire.erase(0, taken);
        return taken > 0;
    }

    void Handshake() {
        for (int round = 0; round < 100; ++round) {
            clientStep = client->Handshake();
            const bool toServer = Move(*client, toServerWire, *server);
            serverStep = server->Handshake();
            const bool toClient = Move(*server, toClientWire, *client);
            const bool clientOver = clientStep != tls::Step::kNeedInput;
            const bool serverOver = serverStep != tls::Step::kNeedInput;
            if ((clientOver && serverOver) || (!toServer && !toClient)) return;
        }
    }

    // Plain bytes from one session to the other until `expected` bytes arrived.
    static std::string Relay(tls::Session& from, std::string& wire, tls::Session& to, std::size_t expected) {
        std::string got;
        char buffer[4096];
        for (int idle = 0; got.size() < expected && idle < 3;) {
            const bool moved = Move(from, wire, to);
            const long n = to.ReadPlain(buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                idle = 0;
            } else if (n == 0) {
                break;
            } else if (!moved) {
                ++idle;
            }
        }
        return got;
    }

    std::shared_ptr<tls::ServerCredentials> credentials;
    std::unique_ptr<tls::Session> client;
    std::unique_ptr<tls::Session> server;
    std::string why;
    bool noServerRole = false;  // this system's Schannel plays no server role
    std::string toServerWire;
    std::string toClientWire;
    tls::Step clientStep = tls::Step::kNeedInput;
    tls::Step serverStep = tls::Step::kNeedInput;
};

// The server reads first: before the client's hello it asks for input and
// has nothing to send.
TEST(SchannelServer, WaitsForTheClientsHello) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Pair pair(*f, "news.test", false, true);
    if (pair.noServerRole) GTEST_SKIP() << kNoServerRole;
    ASSERT_TRUE(pair.Ready()) << pair.why;
    EXPECT_EQ(pair.server->Handshake(), tls::Step::kNeedInput);
    EXPECT_EQ(pair.server->PendingCiphertext(), 0u);
    EXPECT_FALSE(pair.server->Failed());
    char byte;
    EXPECT_EQ(pair.server->ReadPlain(&byte, 1), 0);  // nothing before the handshake
}

// Which clients the server's certificate satisfies, and that the two ends
// agree on the version and suite they name.
TEST(SchannelServer, HandshakeOutcomes) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    using F = tls::Failure;
    struct Case {
        const char* what;
        const char* host;
        bool hostIsAddress;
        bool trust;
        F client;  // what the client session reports
    };
    const Case cases[] = {
        {"name", "news.test", false, true, F::kNone},
        {"address", "127.0.0.1", true, true, F::kNone},
        {"another name", "other.test", false, true, F::kNameMismatch},
        {"CA not trusted", "news.test", false, false, F::kUntrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair(*f, c.host, c.hostIsAddress, c.trust);
        if (pair.noServerRole) GTEST_SKIP() << kNoServerRole;
        ASSERT_TRUE(pair.Ready()) << pair.why;
        pair.Handshake();
        if (c.client == F::kNone) {
            ASSERT_EQ(pair.clientStep, tls::Step::kDone) << pair.client->Detail();
            ASSERT_EQ(pair.serverStep, tls::Step::kDone) << pair.server->Detail();
            const std::string version = pair.server->ProtocolVersion();
            EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
            EXPECT_EQ(pair.client->ProtocolVersion(), version);
            EXPECT_EQ(pair.server->CipherName().rfind("TLS_", 0), 0u) << pair.server->CipherName();
            EXPECT_EQ(pair.client->CipherName(), pair.server->CipherName());
        } else {
            EXPECT_EQ(pair.clientStep, tls::Step::kFailed);
            EXPECT_EQ(pair.client->LastFailure(), c.client) << pair.client->Detail();
        }
    }
}

// Bytes both ways across many records, then each side's closing alert is
// the other's end of the stream, not a failure.
TEST(SchannelServer, BytesBothWaysAndClosingAlerts) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Pair pair(*f, "news.test", false, true);
    if (pair.noServerRole) GTEST_SKIP() << kNoServerRole;
    ASSERT_TRUE(pair.Ready()) << pair.why;
    pair.Handshake();
    ASSERT_EQ(pair.serverStep, tls::Step::kDone) << pair.server->Detail();
    ASSERT_EQ(pair.clientStep, tls::Step::kDone) << pair.client->Detail();

    std::string upload;
    for (int i = 0; upload.size() < 100000; ++i) upload += "line " + std::to_string(i) + "\r\n";
    pair.client->WritePlain(upload.data(), upload.size());
    EXPECT_EQ(Pair::Relay(*pair.client, pair.toServerWire, *pair.server, upload.size()), upload);
    const std::string reply = "200 " + std::string(70000, 'r') + "\r\n";
    pair.server->WritePlain(reply.data(), reply.size());
    EXPECT_EQ(Pair::Relay(*pair.server, pair.toClientWire, *pair.client, reply.size()), reply);

    pair.server->Close();
    EXPECT_GT(pair.server->PendingCiphertext(), 0u);
    EXPECT_EQ(Pair::Relay(*pair.server, pair.toClientWire, *pair.client, 1), "");
    EXPECT_FALSE(pair.client->Failed()) << pair.client->Detail();
    pair.client->Close();
    EXPECT_EQ(Pair::Relay(*pair.client, pair.toServerWire, *pair.server, 1), "");
    EXPECT_FALSE(pair.server->Failed()) << pair.server->Detail();
}

// What the server gets instead of a hello it can answer: the handshake
// fails with a reason, and the session stays failed.
TEST(SchannelServer, RefusesWhatIsNoModernHello) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    // A TLS 1.0 ClientHello: record version 3.1, client version 3.1, one
    // suite (TLS_RSA_WITH_AES_128_CBC_SHA), no extensions.
    std::string tls10 = std::string("\x16\x03\x01\x00\x2d", 5) + std::string("\x01\x00\x00\x29\x03\x01", 6) +
                        std::string(32, '\x11') + std::string("\x00\x00\x02\x00\x2f\x01\x00", 7);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"TLS 1.0 only", tls10},
        {"not TLS", "GROUP misc.test\r\n" + std::string(64, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string detail;
        const auto credentials = tls::LoadServerCredentials(FromPfx(*f), detail);
        if (NoServerRole(detail)) GTEST_SKIP() << kNoServerRole;
        ASSERT_NE(credentials, nullptr) << detail;
        tls::Failure failure;
        auto server = tls::NewServerSession(credentials, failure, detail);
        ASSERT_NE(server, nullptr) << detail;
        ASSERT_EQ(server->PutCiphertext(c.bytes.data(), c.bytes.size()), c.bytes.size());
        const tls::Step step = server->Handshake();
        EXPECT_EQ(step, tls::Step::kFailed);
        EXPECT_EQ(server->LastFailure(), tls::Failure::kHandshake);
        EXPECT_FALSE(server->Detail().empty());
        EXPECT_EQ(server->Handshake(), tls::Step::kFailed);
    }
}

// A hello that arrives a byte at a time: the server asks for more each
// time, never fails, and the handshake completes.
TEST(SchannelServer, HelloInSingleBytes) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    Pair pair(*f, "news.test", false, true);
    if (pair.noServerRole) GTEST_SKIP() << kNoServerRole;
    ASSERT_TRUE(pair.Ready()) << pair.why;
    ASSERT_EQ(pair.client->Handshake(), tls::Step::kNeedInput);
    std::string hello(pair.client->PendingCiphertext(), '\0');
    pair.client->TakeCiphertext(hello.data(), hello.size());
    for (std::size_t i = 0; i + 1 < hello.size(); ++i) {
        ASSERT_EQ(pair.server->PutCiphertext(&hello[i], 1), 1u);
        const tls::Step step = pair.server->Handshake();
        ASSERT_EQ(step, tls::Step::kNeedInput) << i << ": " << pair.server->Detail();
        ASSERT_EQ(pair.server->PendingCiphertext(), 0u);
    }
    ASSERT_EQ(pair.server->PutCiphertext(&hello.back(), 1), 1u);
    pair.serverStep = pair.server->Handshake();
    EXPECT_EQ(pair.serverStep, tls::Step::kNeedInput) << pair.server->Detail();
    EXPECT_GT(pair.server->PendingCiphertext(), 0u);  // its hello and certificate
    pair.Handshake();
    EXPECT_EQ(pair.clientStep, tls::Step::kDone) << pair.client->Detail();
    EXPECT_EQ(pair.serverStep, tls::Step::kDone) << pair.server->Detail();
}

// The client names what it agreed in the standard's names: exactly with a
// server pinned to one version and suite, and some modern pair with a
// server left to its defaults.
TEST(SchannelClient, NamesTheAgreedVersionAndSuite) {
    TARNWICK_REQUIRE_TLS_FIXTURE(f);
    const struct {
        const char* scenario;
        const char* version;  // nullptr: TLSv1.2 or TLSv1.3
        const char* suite;    // nullptr: any of the standard's names
    } cases[] = {
        {"tls12-suite", "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"implicit", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_NE(f->Port(c.scenario), 0);
        testing_support::Peer peer = testing_support::Peer::Connect(f->Port(c.scenario));
        ASSERT_TRUE(peer.Valid());
        tls::ClientSettings settings;
        settings.caFile = f->Path("ca.pem");
        tls::Failure failure;
        std::string detail;
        auto session = tls::NewClientSession(settings, "news.test", false, failure, detail);
        ASSERT_NE(session, nullptr) << detail;
        EXPECT_EQ(session->ProtocolVersion(), "");  // nothing agreed yet
        std::string backlog;
        tls::Step step;
        while ((step = session->Handshake()) == tls::Step::kNeedInput) {
            char buffer[16384];
            while (session->PendingCiphertext() > 0) {
                const std::size_t n = session->TakeCiphertext(buffer, sizeof buffer);
                ASSERT_TRUE(peer.Send(std::string_view(buffer, n)));
            }
            if (backlog.empty()) {
                sock::WaitItem item{&peer.Handle(), sock::kRead, 0};
                ASSERT_EQ(sock::Wait(&item, 1, nullptr, testing_support::kSettleMs), 1);
                int err = 0;
                const long n = sock::Receive(peer.Handle(), buffer, sizeof buffer, err);
                ASSERT_GT(n, 0);
                backlog.append(buffer, static_cast<std::size_t>(n));
            }
            backlog.erase(0, session->PutCiphertext(backlog.data(), backlog.size()));
        }
        ASSERT_EQ(step, tls::Step::kDone) << session->Detail();
        const std::string version = session->ProtocolVersion();
        const std::string suite = session->CipherName();
        if (c.version) {
            EXPECT_EQ(version, c.version);
        } else {
            EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
        }
        if (c.suite) {
            EXPECT_EQ(suite, c.suite);
        } else {
            // TLS 1.3 names no key exchange in its suites, TLS 1.2 always does.
            EXPECT_EQ(suite.rfind("TLS_", 0), 0u) << suite;
            EXPECT_EQ(suite.find("_WITH_") != std::string::npos, version == "TLSv1.2") << suite;
            EXPECT_EQ(suite.find('<'), std::string::npos) << suite;
        }
    }
}

}  // namespace
