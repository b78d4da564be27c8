// The proxy controller.
#include "control/DMProxy.h"

#include "base/AsciiText.h"
#include "base/PortRange.h"
#include "control/ExtraSettings.h"

TDMProxy* DMProxy = nullptr;

namespace {

constexpr const char* kListenPort = "ListenPort";
constexpr const char* kUserHostSeparator = "UserHostSeparator";
constexpr const char* kConnectTimeout = "ConnectTimeout";
constexpr const char* kLoginTimeout = "LoginTimeout";
constexpr const char* kStandardReplies = "StandardReplies";
constexpr const char* kListenAddress = "ListenAddress";
constexpr const char* kClientAllowList = "ClientAllowList";
constexpr const char* kTargetAllowList = "TargetAllowList";
constexpr const char* kMaxConnections = "MaxConnections";
constexpr const char* kMaxConnectionsPerClient = "MaxConnectionsPerClient";
constexpr const char* kConnectionLog = "ConnectionLog";
constexpr const char* kConnectionLogDays = "ConnectionLogDays";
constexpr const char* kTlsPorts = "TlsPorts";
constexpr const char* kUpstreamStartTls = "UpstreamStartTls";
constexpr const char* kTlsCaFile = "TlsCaFile";
constexpr const char* kTlsVerify = "TlsVerify";

// The TLS settings for the server; a CA file that cannot be used stops the
// start rather than failing every login later.
tls::ClientSettings TlsSettings(const TTarnwickOptions& options) {
    tls::ClientSettings settings;
    settings.verify = options.TlsVerify;
    settings.caFile = options.TlsCaFile;
    if (!settings.caFile.empty()) {
        tls::Failure failure = tls::Failure::kNone;
        std::string detail;
        if (!tls::NewClientSession(settings, "localhost", false, failure, detail))
            throw EIdException("Invalid " + std::string(kTlsCaFile) + " \"" + settings.caFile +
                               "\": " + detail);
    }
    return settings;
}

// The engine's target check with the gateway's rules: the interfaces are
// listed, and the routing table asked, at each check, so addresses that
// change while the proxy runs are still the gateway's own. An address the
// routing table delivers to the gateway itself is one of its own too,
// though no interface holds it.
TIdTCPClient::TConnectFilter GatewayTargetFilter(std::vector<TTargetRule> rules) {
    return [rules = std::move(rules)](const std::string& host, const sock::Address& address, int port) {
        std::vector<sock::Address> own;
        bool known = sock::InterfaceAddresses(own) == 0;
        bool routedHere = false;
        if (known) known = sock::RoutedToSelf(Unmapped(address), routedHere) == 0;
        if (routedHere) own.push_back(address);
        return CheckTarget(rules, host, address, port, own, known);
    };
}

}  // namespace

bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name) {
    for (const auto& arg : arguments) {
        if (arg.size() == name.size() + 1 && (arg[0] == '-' || arg[0] == '/') &&
            ascii::EqualsIgnoringCase(std::string_view(arg).substr(1), name))
            return true;
    }
    return false;
}

bool HasSwitch(const std::string& name) { return HasSwitch(SystemPlatform().Arguments(), name); }

TDMProxy::TDMProxy(TProxyPlatform& platform) : platform_(platform) {
    FormStorageGlobal.IniFileName = kSettingsKey;
    FormStorageGlobal.IniSection = kSettingsSection;
    FormStorageGlobal.RegistryRoot = prLocalMachine;
    FormStorageGlobal.UseRegistry = true;
    FormStorageGlobal.Active = false;
    FormStorageGlobal.OnSavePlacement = [this] { FormStorageGlobalSavePlacement(); };
    FormStorageGlobal.OnRestorePlacement = [this] { FormStorageGlobalRestorePlacement(); };
}

// Freeing the server stops it when it is still active. It is freed first,
// while the server error handler and its lock still exist: threads left by
// a stop that timed out may still report through them until they end.
TDMProxy::~TDMProxy() {
    CancelRestarter();
    Server.reset();
}

void TDMProxy::DataModuleCreate() {
    IsWinNT = platform_.IsWinNT();
    if (IsWinNT) {
        const std::vector<std::string> args = platform_.Arguments();
        RunAsService = HasSwitch(args, "svc") || HasSwitch(args, "install") || HasSwitch(args, "uninstall");
    } else {
        RunAsService = false;
    }
    // The Service Control Manager is asked only on the NT family.
    LocalServer = !(IsWinNT && platform_.ServiceInstalled());

    Server.reset();
    Options = TTarnwickOptions{};  // 119 and "#"

    FormStorageGlobalSavePlacement();  // enters the two names with their defaults
    FormStorageGlobal.Restore();

    if (LocalServer) StartServer();
}

void TDMProxy::DataModuleDestroy() {
    if (Server && SaveAtExit) FormStorageGlobal.Save();
}

void TDMProxy::EnsureServer() {
    if (Server) return;
    Server = std::make_unique<TIdServerInstance<TIdMappedNNTP>>(this);
    Server->OnException = [this](TIdPeerThread*, const std::exception& e) {
        ReportServerError(kConnectionError, e);
    };
    Server->OnListenException = [this](const std::exception& e) { ReportServerError(kListenerError, e); };
}

void TDMProxy::SetServerErrorHandler(std::function<void(const std::string& line)> handler) {
    std::lock_guard<std::mutex> lk(serverErrorLock_);
    serverErrorHandler_ = std::move(handler);
}

void TDMProxy::ReportServerError(const char* where, const std::exception& e) {
    // The lock also keeps the lines of two threads apart.
    std::lock_guard<std::mutex> lk(serverErrorLock_);
    if (!serverErrorHandler_) return;
    std::size_t dropped = 0;
    if (!serverErrorLimit_.Allow(TErrorRateLimit::Clock::now(), dropped)) return;
    if (dropped > 0) serverErrorHandler_(std::to_string(dropped) + " more server errors were not reported");
    serverErrorHandler_(ServerErrorLine(where, e));
}

void TDMProxy::SetConnectionLogWriter(TConnectionLogWriter writer) {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    connectionLogWriter_ = std::move(writer);
}

void TDMProxy::StartServer() {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    EnsureServer();
    FormStorageGlobal.Restore();
    if (stopFailed_) {
        // The last stop closed the listeners but timed out waiting for its
        // connection threads; the server counts as active until a stop
        // succeeds, and an active server would not listen again.
        Server->SetActive(false);
        stopFailed_ = false;
    }
    // Settings of the server change only while it is inactive; an active
    // server keeps its binding until it is stopped.
    if (Server->Active()) return;
    // Port 0 would let the system pick a random port, and numbers beyond
    // 65535 are no ports at all: such a setting is refused, not bound.
    if (!IsConnectPort(Options.ListenPort)) {
        std::string message = "Invalid ListenPort ";
        message += std::to_string(Options.ListenPort);
        message += ": the port must be from 1 to 65535";
        throw EIdException(message);
    }
    // Every setting is checked before any of them reaches the server.
    const std::string listenAddress = ParseListenAddress(kListenAddress, Options.ListenAddress);
    std::vector<TIdAddressBlock> clients = ParseClientAllowList(kClientAllowList, Options.ClientAllowList);
    std::vector<TTargetRule> targets = ParseTargetAllowList(kTargetAllowList, Options.TargetAllowList);
    std::vector<int> tlsPorts = ParseTlsPorts(kTlsPorts, Options.TlsPorts);
    const int startTls = ParseStartTls(kUpstreamStartTls, Options.UpstreamStartTls);
    tls::ClientSettings tlsSettings = TlsSettings(Options);
    Server->DefaultPort = Options.ListenPort;
    Server->Bindings.clear();
    if (!listenAddress.empty()) {
        TIdSocketHandle binding;
        binding.IP = listenAddress;
        binding.Port = Options.ListenPort;
        Server->Bindings.push_back(binding);
    }
    Server->ClientAllowList = std::move(clients);
    Server->TargetFilter = GatewayTargetFilter(std::move(targets));
    Server->MaxConnections = Options.MaxConnections;
    Server->MaxConnectionsPerClient = Options.MaxConnectionsPerClient;
    Server->UserHostDelimiter = Options.UserHostSeparator;
    Server->ConnectTimeoutMs = Options.ConnectTimeout * 1000;
    Server->LoginTimeoutMs = Options.LoginTimeout * 1000;
    Server->StandardReplies = Options.StandardReplies;
    Server->TlsPorts = std::move(tlsPorts);
    Server->UpstreamStartTls = static_cast<TIdMappedNNTP::TStartTls>(startTls);
    Server->Tls = std::move(tlsSettings);
    if (Options.ConnectionLog) {
        TConnectionLogWriter writer =
            connectionLogWriter_ ? connectionLogWriter_ : OpenSystemConnectionLog(Options.ConnectionLogDays);
        // Refusals are thinned per client address; sessions are all logged.
        auto refusals = std::make_shared<TSourceRateLimit>(kRefusalBurst, kRefusalWindow);
        Server->OnSessionEnd = [writer = std::move(writer), refusals](const TIdSessionRecord& record) {
            std::size_t unlogged = 0;
            if (record.Ending.rfind("refused:", 0) == 0 &&
                !refusals->Allow(record.ClientAddress, TSourceRateLimit::Clock::now(), unlogged))
                return;
            writer(ConnectionLogLine(record, unlogged));
        };
    } else {
        Server->OnSessionEnd = nullptr;
    }
    Server->SetActive(true);
}

void TDMProxy::StopServer() {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    EnsureServer();
    try {
        Server->SetActive(false);
        stopFailed_ = false;
    } catch (const EIdTerminateThreadTimeout&) {
        stopFailed_ = true;
        throw;
    }
}

bool TDMProxy::ServerActive() const {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    return Server && Server->Active() && !stopFailed_;
}

void TDMProxy::ApplySettings() {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    CancelRestarter();
    if (LocalServer) {
        try {
            StopServer();
        } catch (const EIdTerminateThreadTimeout&) {
            ReportServerError(kListenerError,
                              EIdException("Connections still running after the stop; the proxy "
                                           "listens again as soon as they have ended"));
            StartRestarter();
            throw;
        }
    } else {
        // The Service Control Manager refuses a start while the service is
        // still stopping. A stop it refused (no rights, or the service was
        // not running) leaves nothing to wait for.
        if (platform_.SetServiceRunning(false)) platform_.WaitServiceStopped(kServiceStopWaitMs);
    }
    FormStorageGlobal.Restore();
    if (LocalServer)
        StartServer();
    else
        platform_.SetServiceRunning(true);
}

bool TDMProxy::StopForExit() {
    CancelRestarter();
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    if (!Server) return true;
    try {
        Server->SetActive(false);
    } catch (...) {
    }
    return Server->LiveThreadCount() == 0;
}

void TDMProxy::StartRestarter() {
    {
        std::lock_guard<std::mutex> lk(restartLock_);
        restartCancel_ = false;
    }
    restarter_ = std::thread([this] { RestartLoop(); });
}

void TDMProxy::CancelRestarter() {
    if (!restarter_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(restartLock_);
        restartCancel_ = true;
    }
    restartWake_.notify_all();
    // The restarter never blocks on the control lock our caller may hold,
    // so it sees the cancel within one of its rounds.
    restarter_.join();
}

void TDMProxy::RestartLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(restartLock_);
            if (restartWake_.wait_for(lk, std::chrono::milliseconds(250), [this] { return restartCancel_; }))
                return;
        }
        std::unique_lock<std::recursive_mutex> control(controlLock_, std::try_to_lock);
        if (!control.owns_lock()) continue;  // the front end is at work; look again later
        {
            std::lock_guard<std::mutex> lk(restartLock_);
            if (restartCancel_) return;
        }
        if (!stopFailed_) return;  // stopped or started since
        if (Server->LiveThreadCount() > 0) continue;
        try {
            StartServer();
        } catch (const std::exception& e) {
            ReportServerError(kListenerError, e);
        }
        control.unlock();
        if (OnServerStateChanged) OnServerStateChanged();
        return;
    }
}

void TDMProxy::SaveAndApply() {
    FormStorageGlobal.Save();
    ApplySettings();
}

void TDMProxy::FormStorageGlobalSavePlacement() {
    FormStorageGlobal.SetNamedValue(kListenPort, Options.ListenPort);
    FormStorageGlobal.SetNamedValue(kUserHostSeparator, Options.UserHostSeparator);
}

void TDMProxy::FormStorageGlobalRestorePlacement() {
    if (const TNamedValue* port = FormStorageGlobal.FindNamedValue(kListenPort)) {
        if (std::optional<std::int32_t> n = port->AsInteger()) Options.ListenPort = *n;
    }
    if (const TNamedValue* separator = FormStorageGlobal.FindNamedValue(kUserHostSeparator))
        Options.UserHostSeparator = separator->AsText();
    const auto read = [this](const char* name) {
        return ReadSettingText(reg::Root::LocalMachine, FormStorageGlobal.KeyPath(), name);
    };
    Options.ConnectTimeout = ParseSeconds(kConnectTimeout, read(kConnectTimeout), TTarnwickOptions{}.ConnectTimeout,
                                          kMaxTimeoutSeconds);
    Options.LoginTimeout = ParseSeconds(kLoginTimeout, read(kLoginTimeout), TTarnwickOptions{}.LoginTimeout,
                                        kMaxTimeoutSeconds);
    Options.StandardReplies =
        ParseSwitch(kStandardReplies, read(kStandardReplies), TTarnwickOptions{}.StandardReplies);
    // The texts are kept as they are once they are known to be valid; the
    // server takes them at its start.
    Options.ListenAddress = read(kListenAddress);
    ParseListenAddress(kListenAddress, Options.ListenAddress);
    Options.ClientAllowList = read(kClientAllowList);
    ParseClientAllowList(kClientAllowList, Options.ClientAllowList);
    Options.TargetAllowList = read(kTargetAllowList);
    ParseTargetAllowList(kTargetAllowList, Options.TargetAllowList);
    Options.MaxConnections = ParseCount(kMaxConnections, read(kMaxConnections), kMaxConnectionCount);
    Options.MaxConnectionsPerClient =
        ParseCount(kMaxConnectionsPerClient, read(kMaxConnectionsPerClient), kMaxConnectionCount);
    Options.ConnectionLog = ParseSwitch(kConnectionLog, read(kConnectionLog), TTarnwickOptions{}.ConnectionLog);
    Options.ConnectionLogDays = ParseDays(kConnectionLogDays, read(kConnectionLogDays),
                                          TTarnwickOptions{}.ConnectionLogDays, kMaxConnectionLogDays);
    Options.TlsPorts = read(kTlsPorts);
    ParseTlsPorts(kTlsPorts, Options.TlsPorts);
    Options.UpstreamStartTls = read(kUpstreamStartTls);
    ParseStartTls(kUpstreamStartTls, Options.UpstreamStartTls);
    Options.TlsCaFile = read(kTlsCaFile);
    Options.TlsVerify = ParseSwitch(kTlsVerify, read(kTlsVerify), TTarnwickOptions{}.TlsVerify);
}
