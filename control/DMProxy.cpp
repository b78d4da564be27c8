// The proxy controller.
#include "control/DMProxy.h"

#include "base/AsciiText.h"
#include "base/PortRange.h"

TDMProxy* DMProxy = nullptr;

namespace {

constexpr const char* kListenPort = "ListenPort";
constexpr const char* kUserHostSeparator = "UserHostSeparator";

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
TDMProxy::~TDMProxy() { Server.reset(); }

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
    if (Server) FormStorageGlobal.Save();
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

void TDMProxy::StartServer() {
    EnsureServer();
    FormStorageGlobal.Restore();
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
    Server->DefaultPort = Options.ListenPort;
    Server->Bindings.clear();
    Server->UserHostDelimiter = Options.UserHostSeparator;
    Server->SetActive(true);
}

void TDMProxy::StopServer() {
    EnsureServer();
    Server->SetActive(false);
}

bool TDMProxy::ServerActive() const { return Server && Server->Active(); }

void TDMProxy::ApplySettings() {
    if (LocalServer) {
        StopServer();
    } else {
        platform_.SetServiceRunning(false);
        // The Service Control Manager refuses a start while the service is
        // still stopping.
        platform_.WaitServiceStopped(kServiceStopWaitMs);
    }
    FormStorageGlobal.Restore();
    if (LocalServer)
        StartServer();
    else
        platform_.SetServiceRunning(true);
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
}
