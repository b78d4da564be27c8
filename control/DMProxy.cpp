// The proxy controller.
#include "control/DMProxy.h"

#include <algorithm>
#include <utility>

#include "base/AsciiText.h"
#include "base/HostPort.h"
#include "control/ClientTls.h"
#include "control/ConfigurationFile.h"
#include "control/SettingsTable.h"
#include "net/AddressLiteral.h"

TDMProxy* DMProxy = nullptr;

namespace {

// The engine's target check with the gateway's rules: the interfaces are
// listed, and the routing table asked, at each check, so addresses that
// change while the proxy runs are still the gateway's own. An address the
// routing table delivers to the gateway itself is one of its own too,
// though no interface holds it. A connect passes the server's own rules
// and, when settings have been applied since, the latest rules as well.
template <class Now>
TIdTCPClient::TConnectFilter GatewayTargetFilter(std::shared_ptr<const std::vector<TTargetRule>> rules,
                                                 std::shared_ptr<Now> now) {
    return [rules = std::move(rules), now = std::move(now)](const std::string& host,
                                                            const sock::Address& address, int port) {
        std::vector<sock::Address> own;
        bool known = sock::InterfaceAddresses(own) == 0;
        bool routedHere = false;
        if (known) known = sock::RoutedToSelf(Unmapped(address), routedHere) == 0;
        if (routedHere) own.push_back(address);
        std::string refusal = CheckTarget(*rules, host, address, port, own, known);
        if (!refusal.empty() || !now) return refusal;
        std::shared_ptr<const std::vector<TTargetRule>> latest;
        {
            std::lock_guard<std::mutex> lk(now->lock);
            latest = now->rules;
        }
        if (latest && latest != rules) refusal = CheckTarget(*latest, host, address, port, own, known);
        return refusal;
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
    retired_.StopReaper();
    interim_.Stop();
    Server.reset();
    retired_.Clear();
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
    Options = TTarnwickOptions{};  // every setting at its default

    FormStorageGlobalSavePlacement();  // enters the two names with their defaults
    // A proxy of this process reads and checks every setting at its start
    // and reports all problems at once; otherwise the settings are only
    // loaded, and the first that fails stops the load.
    if (LocalServer)
        StartServer();
    else
        FormStorageGlobal.Restore();
}

void TDMProxy::DataModuleDestroy() {
    if (!Server || !SaveAtExit) return;
    std::vector<const TSetting*> changed;
    for (const TSetting& setting : Settings())
        if (setting.Keep == TSettingKeep::kStoreValue && setting.Text(Options) != setting.Text(stored_))
            changed.push_back(&setting);
    if (changed.empty()) return;
    // Only those values are written: whatever else is in the store, the
    // operator's, stays as it is now.
    int err = 0;
    std::unique_ptr<reg::Key> key =
        reg::Open(reg::Root::LocalMachine, FormStorageGlobal.KeyPath(), true, err);
    if (!key) throw EStorageError("Failed to create key " + FormStorageGlobal.IniSection);
    for (const TSetting* setting : changed)
        if (key->Write(setting->Name, reg::Value::Text(setting->Text(Options))) != reg::kOk)
            throw EStorageError(std::string("Failed to set data for '") + setting->Name + "'");
    stored_ = Options;
}

void TDMProxy::StoreValuesSaved() { stored_ = Options; }

std::unique_ptr<TDMProxy::TServer> TDMProxy::NewServer() {
    auto server = std::make_unique<TServer>(this);
    server->Sessions = sessions_;
    server->OnException = [this](TIdPeerThread*, const std::exception& e) {
        ReportServerError(kConnectionError, e);
    };
    server->OnListenException = [this](const std::exception& e) { ReportServerError(kListenerError, e); };
    server->OnDrained = [this] { retired_.Wake(); };
    return server;
}

void TDMProxy::EnsureServer() {
    if (!Server) Server = NewServer();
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

TSettingsCheck TDMProxy::CheckSettings() const {
    TSettingsCheck check;
    check.Problems = ConfigurationProblems();
    if (!check.Problems.empty()) return check;
    // The store's named values as a restore of the store reads them, in a
    // storage of our own (the controller's keeps what it holds).
    TFormStorage store;
    store.IniFileName = FormStorageGlobal.IniFileName;
    store.IniSection = FormStorageGlobal.IniSection;
    store.RegistryRoot = FormStorageGlobal.RegistryRoot;
    store.UseRegistry = FormStorageGlobal.UseRegistry;
    for (const TSetting& setting : Settings())
        if (setting.Keep == TSettingKeep::kStoreValue)
            store.SetNamedValue(setting.Name, setting.Text(check.Options));
    try {
        store.Restore();
    } catch (const std::exception& e) {
        check.Problems.push_back({"", "", e.what()});
        return check;  // nothing more can be read
    }
    std::vector<const TSetting*> read;
    for (const TSetting& setting : Settings()) {
        try {
            std::string text;
            if (setting.Keep == TSettingKeep::kStoreValue)
                text = store.FindNamedValue(setting.Name)->AsText();
            else
                text = ReadSettingText(reg::Root::LocalMachine, store.KeyPath(), setting.Name);
            ReadSetting(setting, text, check.Options);
            read.push_back(&setting);
        } catch (const EStorageError& e) {
            check.Problems.push_back({"", "", e.what()});
            return check;
        } catch (const std::exception& e) {
            check.Problems.push_back({setting.Name, SettingPlace(setting.Name), e.what()});
        }
    }
    // The checks only a start makes, on the settings that could be read.
    for (const TSetting* setting : read) {
        if (!setting->CheckAtStart) continue;
        try {
            setting->CheckAtStart(setting->Name, check.Options);
        } catch (const std::exception& e) {
            check.Problems.push_back({setting->Name, SettingPlace(setting->Name), e.what()});
        }
    }
    // The certificate and key for TLS from newsreaders, loaded once here
    // (a renewed certificate is taken by the next start or reload).
    if (check.Problems.empty()) {
        try {
            check.ClientTls = LoadClientTlsCredentials(check.Options);
        } catch (const std::exception& e) {
            check.Problems.push_back({"", "", e.what()});
        }
    }
    check.Warnings = ConfigurationWarnings();
    return check;
}

void TDMProxy::StartServer() {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    // Every setting is read and checked before the server is touched.
    TSettingsCheck check = CheckSettings();
    if (!check.Problems.empty()) throw ESettingsError(std::move(check.Problems));
    EnsureServer();
    FormStorageGlobal.Restore();
    Options = std::move(check.Options);
    stored_ = Options;
    warnings_ = std::move(check.Warnings);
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
    auto rules = std::make_shared<const std::vector<TTargetRule>>(Options.TargetAllowList);
    ConfigureServer(*Server, rules, std::move(check.ClientTls));
    try {
        Server->SetActive(true);
    } catch (const EIdSocketError& e) {
        ThrowListenFailure(*Server, e);
    } catch (const EIdCouldNotBindSocket& e) {
        ThrowListenFailure(*Server, e);
    }
    NoteServing(true);
    std::lock_guard<std::mutex> lk(targetsNow_->lock);
    targetsNow_->rules = rules;
}

TConnectionLogWriter TDMProxy::SystemConnectionLog() {
    if (!systemLog_ || systemLogDays_ != Options.ConnectionLogDays) {
        systemLog_ = OpenSystemConnectionLog(Options.ConnectionLogDays);
        systemLogDays_ = Options.ConnectionLogDays;
    }
    return systemLog_;
}

void TDMProxy::ConfigureServer(TServer& server, const TTargetRules& rules,
                               std::shared_ptr<tls::ServerCredentials> clientTls) {
    server.DefaultPort = Options.ListenPort;
    server.Bindings.clear();
    if (!Options.ListenAddress.empty() || Options.TlsListenPort != 0) {
        TIdSocketHandle binding;
        binding.IP = Options.ListenAddress;
        binding.Port = Options.ListenPort;
        server.Bindings.push_back(binding);
    }
    if (Options.TlsListenPort != 0) {
        TIdSocketHandle binding;
        binding.IP = Options.ListenAddress;
        binding.Port = Options.TlsListenPort;
        binding.Tls = true;
        server.Bindings.push_back(binding);
    }
    server.ClientStartTls = Options.ClientStartTls;
    server.SetServerCredentials(std::move(clientTls));
    server.ClientAllowList = Options.ClientAllowList;
    server.TargetFilter = GatewayTargetFilter(rules, targetsNow_);
    server.MaxConnections = Options.MaxConnections;
    server.MaxConnectionsPerClient = Options.MaxConnectionsPerClient;
    server.TrustedProxies = Options.TrustedProxies;
    server.ProxyHeaderTimeoutMs = Options.LoginTimeout * 1000;
    server.MaxConnectionsPerAccount = Options.MaxConnectionsPerAccount;
    server.Accounts = accounts_;
    server.UserHostDelimiter = Options.UserHostSeparator;
    server.ConnectTimeoutMs = Options.ConnectTimeout * 1000;
    server.LoginTimeoutMs = Options.LoginTimeout * 1000;
    server.StandardReplies = Options.StandardReplies;
    server.TlsPorts = Options.TlsPorts;
    server.UpstreamStartTls = Options.UpstreamStartTls;
    server.Tls.verify = Options.TlsVerify;
    server.Tls.caFile = Options.TlsCaFile;
    if (Options.ConnectionLog) {
        TConnectionLogWriter writer = connectionLogWriter_ ? connectionLogWriter_ : SystemConnectionLog();
        // Refusals are thinned per client address; sessions are all logged.
        if (!refusals_) refusals_ = std::make_shared<TSourceRateLimit>(kRefusalBurst, kRefusalWindow);
        server.OnSessionEnd = [writer = std::move(writer),
                               refusals = refusals_](const TIdSessionRecord& record) {
            std::size_t unlogged = 0;
            if (record.Ending.rfind("refused:", 0) == 0 &&
                !refusals->Allow(record.ClientAddress, TSourceRateLimit::Clock::now(), unlogged))
                return;
            writer(ConnectionLogLine(record, unlogged));
        };
    } else {
        server.OnSessionEnd = nullptr;
    }
}

// What the status report and the interim records follow once a server
// listens with the settings in force (after a start or an apply).
void TDMProxy::NoteServing(bool started) {
    interim_.Stop();
    if (Options.ConnectionLog)
        interim_.Start(sessions_, std::chrono::minutes(Options.ConnectionLogInterval),
                       connectionLogWriter_ ? connectionLogWriter_ : SystemConnectionLog());
    std::vector<TStatusListener> listeners;
    for (const TIdSocketHandle& binding : Server->Bindings)
        listeners.push_back({binding.IP.empty() ? "*" : binding.IP, binding.BoundPort});
    std::lock_guard<std::mutex> lk(statusLock_);
    if (started) lastStart_ = std::chrono::system_clock::now();
    listeners_ = std::move(listeners);
}

TProxyStatus TDMProxy::Status() const {
    TProxyStatus status;
    {
        std::lock_guard<std::mutex> lk(statusLock_);
        status.Listening = !listeners_.empty();
        status.Listeners = listeners_;
        status.ProcessStarted = created_;
        status.LastStart = lastStart_;
        status.LastApply = lastApply_;
    }
    status.Sessions = sessions_->Snapshot();
    return status;
}

// The first binding that did not get its port is the one that failed.
void TDMProxy::ThrowListenFailure(const TServer& server, const std::exception& e) const {
    for (const TIdSocketHandle& binding : server.Bindings)
        if (binding.BoundPort == 0) throw EListenFailure(binding.IP, binding.Port, e);
    throw EListenFailure(Options.ListenAddress, server.DefaultPort, e);
}

std::vector<std::string> TDMProxy::AbsentListenAddresses() const {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    std::vector<std::string> absent;
    if (!Server || !Server->Active()) return absent;
    bool named = false;
    for (const TIdSocketHandle& binding : Server->Bindings) named = named || !binding.IP.empty();
    if (!named) return absent;
    std::vector<sock::Address> own;
    if (sock::InterfaceAddresses(own) != 0) return absent;  // unknown: nothing to warn of
    for (const TIdSocketHandle& binding : Server->Bindings) {
        sock::Address address;
        if (binding.IP.empty() || !ParseAddressLiteral(binding.IP, address)) continue;
        if (address == sock::Address::Any(address.family)) continue;  // every address ("::", "0.0.0.0")
        bool present = false;
        for (const sock::Address& a : own) present = present || Unmapped(a) == Unmapped(address);
        // An address the routing table delivers here (127.0.0.2) is bound
        // as one of the machine's own.
        if (!present && sock::RoutedToSelf(Unmapped(address), present) != 0) present = true;
        if (!present) absent.push_back(HostPortText(binding.IP, binding.BoundPort));
    }
    return absent;
}

void TDMProxy::StopServer() {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    EnsureServer();
    {
        // The listeners close first, whatever the wait for the sessions gives.
        std::lock_guard<std::mutex> lk(statusLock_);
        listeners_.clear();
    }
    // Every server is asked first, so that all their sessions end within
    // one wait.
    retired_.RequestStop();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, Server->TerminateWaitTime));
    try {
        Server->SetActive(false);
        stopFailed_ = false;
    } catch (const EIdTerminateThreadTimeout&) {
        stopFailed_ = true;
        throw;
    }
    const bool ended = retired_.WaitNoThreads(deadline);
    retired_.ReapDrained();
    if (!ended) throw EIdTerminateThreadTimeout(kMsgTerminateThreadTimeout);
}

std::vector<TSettingProblem> TDMProxy::TakeWarnings() {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    return std::exchange(warnings_, {});
}

bool TDMProxy::ServerActive() const {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    return Server && Server->Active() && !stopFailed_;
}

TApplyReport TDMProxy::ApplySettings() {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    // Nothing changes for settings that could not be applied.
    TSettingsCheck check = CheckSettings();
    if (!check.Problems.empty()) throw ESettingsError(std::move(check.Problems));
    // The time of the last apply that took effect.
    const auto applied = [this] {
        std::lock_guard<std::mutex> lk(statusLock_);
        lastApply_ = std::chrono::system_clock::now();
    };
    if (!LocalServer && !RunAsService) {
        // The service takes them in place; one the administrator stopped
        // stays stopped, and reads them as it starts.
        applied();
        platform_.ApplyServiceSettings();
        return {};
    }
    if (ServerActive()) {
        TApplyReport report = ApplyInPlace(std::move(check));
        applied();
        return report;
    }
    CancelRestarter();
    try {
        StopServer();
    } catch (const EIdTerminateThreadTimeout&) {
        ReportServerError(kListenerError, EIdException("Connections still running after the stop; the proxy "
                                                       "listens again as soon as they have ended"));
        StartRestarter();
        throw;
    }
    FormStorageGlobal.Restore();
    StartServer();
    applied();
    return {};
}

// A new server takes the running one's place; the replaced one serves its
// live sessions to the end, but for those the new rules refuse.
TApplyReport TDMProxy::ApplyInPlace(TSettingsCheck check) {
    const TTarnwickOptions previous = Options;
    const std::map<std::string, std::string> previousTexts = restoredTexts_;
    auto rules = std::make_shared<const std::vector<TTargetRule>>();
    std::unique_ptr<TServer> next;
    try {
        // Checked in full (ApplySettings) before anything of the running proxy changes.
        FormStorageGlobal.Restore();
        Options = check.Options;
        rules = std::make_shared<const std::vector<TTargetRule>>(Options.TargetAllowList);
        next = NewServer();
        ConfigureServer(*next, rules, check.ClientTls);
        next->TerminateWaitTime = Server->TerminateWaitTime;
        next->MaxIdleThreads = Server->MaxIdleThreads;
        next->IdleThreadMs = Server->IdleThreadMs;
        next->Counts = Server->Counts;
        try {
            next->ActivateInPlaceOf(*Server);
        } catch (const EIdSocketError& e) {
            ThrowListenFailure(*next, e);
        } catch (const EIdCouldNotBindSocket& e) {
            ThrowListenFailure(*next, e);
        }
    } catch (...) {
        Options = previous;
        restoredTexts_ = previousTexts;
        throw;
    }
    stored_ = Options;
    warnings_ = std::move(check.Warnings);
    {
        std::lock_guard<std::mutex> lk(targetsNow_->lock);
        targetsNow_->rules = rules;
    }
    retired_.Add(std::move(Server));
    Server = std::move(next);
    NoteServing(false);

    TApplyReport report;
    report.InPlace = true;
    report.Changed = ChangedSettings(previousTexts, restoredTexts_);
    retired_.EndSessions(RefusedByNewRules(Server->ClientAllowList, Server->TargetFilter),
                         session_end::kRefusedAfterApply, report.Kept, report.Ended);
    report.Kept -= std::min(report.Kept, report.Ended);
    return report;
}

std::size_t TDMProxy::LiveSessions() const {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    return (Server ? Server->LiveThreadCount() : 0) + retired_.LiveSessions();
}

std::size_t TDMProxy::ReplacedServers() const {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    return retired_.Count();
}

bool TDMProxy::StopForExit() {
    CancelRestarter();
    interim_.Stop();
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    if (!Server) return true;
    retired_.RequestStop();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, Server->TerminateWaitTime));
    try {
        Server->SetActive(false);
    } catch (...) {
    }
    const bool ended = Server->LiveThreadCount() == 0;
    return retired_.WaitNoThreads(deadline) && ended;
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
    stored_ = Options;
    ApplySettings();
}

// The store's named values are the table's kStoreValue rows.
void TDMProxy::FormStorageGlobalSavePlacement() {
    for (const TSetting& setting : Settings())
        if (setting.Keep == TSettingKeep::kStoreValue)
            FormStorageGlobal.SetNamedValue(setting.Name, setting.Text(Options));
}

// Every setting in the table's order: the store's named values as its
// restore left them, the others straight from the settings key. Each is
// checked as it is read; the first that fails stops the restore.
void TDMProxy::FormStorageGlobalRestorePlacement() {
    settingsRead_ = false;
    for (const TSetting& setting : Settings()) {
        std::string text;
        if (setting.Keep == TSettingKeep::kStoreValue) {
            const TNamedValue* value = FormStorageGlobal.FindNamedValue(setting.Name);
            if (!value) continue;
            text = value->AsText();
        } else {
            text = ReadSettingText(reg::Root::LocalMachine, FormStorageGlobal.KeyPath(), setting.Name);
        }
        ReadSetting(setting, text, Options);
        restoredTexts_[setting.Name] = text;
    }
    stored_ = Options;
    settingsRead_ = true;
}
