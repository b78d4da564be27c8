// The proxy controller: decides once, while it is created, which role the
// process plays (service process or tray application) and whether the proxy
// runs in this process; owns the settings and the proxy server; starts
// and stops the proxy and applies new settings to it in place. It shows
// nothing itself: errors propagate to the caller, and failures inside the
// running server (a connection's error, a failed accept) go to the server
// error handler as one line each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ConnectionLog.h"
#include "control/FormStorage.h"
#include "control/InterimRecords.h"
#include "control/ProxyPlatform.h"
#include "control/RetiredServers.h"
#include "control/ServerErrors.h"
#include "control/SettingsApply.h"
#include "control/SettingsCheck.h"
#include "control/StatusReport.h"
#include "control/TarnwickOptions.h"
#include "engine/IdMappedPortNNTP.h"

// The registry key of the settings, below HKEY_LOCAL_MACHINE.
inline constexpr const char* kSettingsKey = "Software\\Brindlecote\\Tarnwick";
inline constexpr const char* kSettingsSection = "Settings";

// How long ApplySettings waits for the service to report stopped before it
// asks it to start again.
inline constexpr int kServiceStopWaitMs = 30000;

class TDMProxy {
public:
    explicit TDMProxy(TProxyPlatform& platform = SystemPlatform());
    ~TDMProxy();
    TDMProxy(const TDMProxy&) = delete;
    TDMProxy& operator=(const TDMProxy&) = delete;

    TFormStorage FormStorageGlobal;
    // Freeing it stops it first (see TIdServerInstance).
    std::unique_ptr<TIdServerInstance<TIdMappedNNTP>> Server;
    TTarnwickOptions Options;
    bool RunAsService = false;
    bool IsWinNT = false;
    bool LocalServer = true;
    // Whether DataModuleDestroy saves what this process changed. A front
    // end without the rights to write them turns it off, and so does one
    // that never changes them (the POSIX console writes nothing back).
    bool SaveAtExit = true;

    // The creation handler: decides the run mode, loads the settings and,
    // when the proxy runs here, starts it. Errors propagate; the flags are
    // decided before any of them can occur.
    void DataModuleCreate();
    // The destruction handler: if a server was created (and SaveAtExit),
    // writes the store's named values that this process changed since it
    // last read or wrote them, and nothing else, so that an edit made
    // while the proxy ran survives its stop.
    void DataModuleDestroy();
    // Says that the store's named values in Options are those the store
    // holds (another process, such as the tray's elevated copy, saved them).
    void StoreValuesSaved();

    void EnsureServer();
    // Reads and checks every setting from the store into fresh options,
    // without touching the server or Options, and collects every problem
    // (a store that cannot be read is one problem). A start and a reload
    // apply only what a check without problems read.
    TSettingsCheck CheckSettings() const;
    // Loads the settings, hands them to the server and activates it. A
    // check with problems raises ESettingsError before anything changes;
    // a listener that cannot be opened raises EListenFailure. After
    // a stop that left connection threads running, it first finishes that
    // stop (and fails as it does when they still run).
    void StartServer();
    // Deactivates the server. When connection threads outlive the wait, the
    // listeners are closed all the same and "Terminate Thread Timeout" is
    // raised; the proxy then counts as not running (ServerActive).
    void StopServer();
    // The proxy runs here and listens.
    bool ServerActive() const;
    // The listeners bound to an address that no interface of this machine
    // holds (yet), as "address:port": Linux binds them all the same and
    // takes their connections once the address is there. Empty while the
    // proxy does not listen or the interfaces cannot be listed.
    std::vector<std::string> AbsentListenAddresses() const;
    // The warnings of the settings the starts since the last call applied
    // (a name in the configuration file that is no setting), for the front
    // end to show once.
    std::vector<TSettingProblem> TakeWarnings();
    // Takes the stored settings where the proxy runs. They are read and
    // checked first (CheckSettings): with any problem it raises
    // ESettingsError and nothing changes. While the proxy runs here, in
    // place: a new server takes the place of the running one
    // (TIdTCPServer::ActivateInPlaceOf): listeners the settings keep stay
    // open, a changed one is bound first, new clients get the new
    // settings, and live sessions go on under those they started with,
    // except those the new ClientAllowList or TargetAllowList refuse,
    // which end ("refused after apply"). With the service installed, a
    // front end asks the service to do the same
    // (TProxyPlatform::ApplyServiceSettings); a stopped one stays stopped.
    // The service process itself applies them in place. When the proxy is
    // not running here, it is started on the stored settings: after a stop
    // that left connection threads running, the error is raised and the
    // proxy starts listening again on its own as soon as they have ended
    // (OnServerStateChanged then tells the front end).
    TApplyReport ApplySettings();
    // The live sessions of the running server and of those it replaced.
    std::size_t LiveSessions() const;
    // The servers that applies replaced and that still serve sessions.
    std::size_t ReplacedServers() const;
    // Stops the proxy at the end of the process, waiting at most the
    // server's TerminateWaitTime (for the sessions of the servers that new
    // settings replaced as well). False when connection threads are still
    // running: the process should then end without freeing the server.
    bool StopForExit();

    // Called on another thread when the proxy started again by itself.
    std::function<void()> OnServerStateChanged;
    // Saves the settings, then ApplySettings.
    void SaveAndApply();

    // The handlers on FormStorageGlobal.
    void FormStorageGlobalSavePlacement();
    void FormStorageGlobalRestorePlacement();

    // Where failures inside the running server go: one line each
    // (ServerErrorLine), rate-limited, called on the server's threads. May
    // be set at any time; null drops them.
    void SetServerErrorHandler(std::function<void(const std::string& line)> handler);
    // Hands a server failure to the handler (the server's OnException and
    // OnListenException lead here).
    void ReportServerError(const char* where, const std::exception& e);

    // Where connection log lines go instead of the system's place (standard
    // error on POSIX, the daily files on Windows); null: the system's place.
    // Taken at the next start of the proxy.
    void SetConnectionLogWriter(TConnectionLogWriter writer);

    // The live sessions and totals of every server this controller has
    // run, and the report built on them; both may be asked from any thread
    // at any time, and never wait for a start or stop under way.
    const std::shared_ptr<TIdSessionTable>& Sessions() const { return sessions_; }
    TProxyStatus Status() const;
    // The last restore of the settings read every row: the options hold
    // the stored settings, not only defaults.
    bool SettingsRead() const { return settingsRead_; }
    // Live sessions per news account, of every server object this
    // controller made (for the session view).
    const TAccountCount& Accounts() const { return *accounts_; }

private:
    using TServer = TIdServerInstance<TIdMappedNNTP>;
    using TTargetRules = std::shared_ptr<const std::vector<TTargetRule>>;
    // The target rules of the latest settings, for the connects of
    // sessions that began under earlier ones: a target the latest rules
    // refuse is reached by none of them.
    struct TTargetsNow {
        std::mutex lock;
        TTargetRules rules;
    };

    // A server with the controller's error handlers.
    std::unique_ptr<TServer> NewServer();
    // Hands the settings to an inactive server.
    void ConfigureServer(TServer& server, const TTargetRules& rules,
                         std::shared_ptr<tls::ServerCredentials> clientTls);
    TConnectionLogWriter SystemConnectionLog();
    TApplyReport ApplyInPlace(TSettingsCheck check);

    // Keeps trying to finish a failed stop; once every connection thread
    // has ended, starts the proxy again.
    void StartRestarter();
    void CancelRestarter();
    void RestartLoop();
    // Raises the activation failure `e` as an EListenFailure naming the
    // listener's address and port.
    [[noreturn]] void ThrowListenFailure(const TServer& server, const std::exception& e) const;

    TProxyPlatform& platform_;
    // The options as this process last read them from the store or wrote
    // them to it: a named value that differs from them was changed here.
    TTarnwickOptions stored_;
    std::vector<TSettingProblem> warnings_;
    // Held while the server is started, stopped or looked at, so that the
    // restarter and the front end take turns.
    mutable std::recursive_mutex controlLock_;
    std::atomic<bool> stopFailed_{false};
    std::mutex restartLock_;
    std::condition_variable restartWake_;
    bool restartCancel_ = false;
    std::thread restarter_;
    std::mutex serverErrorLock_;
    std::function<void(const std::string&)> serverErrorHandler_;
    TErrorRateLimit serverErrorLimit_;
    TConnectionLogWriter connectionLogWriter_;  // set by the front end or a test

    // Servers that new settings replaced, serving their live sessions to
    // the end; under controlLock_.
    TRetiredServers retired_{controlLock_};
    std::shared_ptr<TTargetsNow> targetsNow_ = std::make_shared<TTargetsNow>();
    // The texts of the settings as the last restore read them, by name.
    std::map<std::string, std::string> restoredTexts_;
    // The system's connection log and the thinning of refusals, kept from
    // one server to the next so that both servers of an apply write alike.
    TConnectionLogWriter systemLog_;
    int systemLogDays_ = -1;
    std::shared_ptr<TSourceRateLimit> refusals_;
    // Made with the controller and handed to each server it creates.
    std::shared_ptr<TIdSessionTable> sessions_ = std::make_shared<TIdSessionTable>();
    // Follows a server that listens with the settings in force: the
    // listeners and the start's time for Status, the interim records.
    void NoteServing(bool started);
    TInterimRecords interim_;
    // What Status reports beside the table, kept apart from the control
    // lock so that a report never waits for a start or stop.
    mutable std::mutex statusLock_;
    TProxyStatus::Time created_ = std::chrono::system_clock::now();
    std::optional<TProxyStatus::Time> lastStart_;
    std::optional<TProxyStatus::Time> lastApply_;
    std::vector<TStatusListener> listeners_;  // empty while not listening
    std::atomic<bool> settingsRead_{false};
    std::shared_ptr<TAccountCount> accounts_ = std::make_shared<TAccountCount>();
};

// The controller of this process.
extern TDMProxy* DMProxy;

// True when one of the arguments is "-" or "/" followed by exactly `name`,
// compared without regard to letter case.
bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name);
// The same for the arguments of this process.
bool HasSwitch(const std::string& name);
