// The proxy controller: decides once, while it is created, which role the
// process plays (service process or tray application) and whether the proxy
// runs in this process; owns the settings and the proxy server; starts,
// stops and restarts the proxy. It shows nothing itself: errors propagate
// to the caller, and failures inside the running server (a connection's
// error, a failed accept) go to the server error handler as one line each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ConnectionLog.h"
#include "control/FormStorage.h"
#include "control/ProxyPlatform.h"
#include "control/ServerErrors.h"
#include "control/SettingsCheck.h"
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
    // check with problems raises ESettingsError before anything changes.
    // After
    // a stop that left connection threads running, it first finishes that
    // stop (and fails as it does when they still run).
    void StartServer();
    // Deactivates the server. When connection threads outlive the wait, the
    // listeners are closed all the same and "Terminate Thread Timeout" is
    // raised; the proxy then counts as not running (ServerActive).
    void StopServer();
    // The proxy runs here and listens.
    bool ServerActive() const;
    // The warnings of the settings the starts since the last call applied
    // (a name in the configuration file that is no setting), for the front
    // end to show once.
    std::vector<TSettingProblem> TakeWarnings();
    // Checks the settings first: with any problem it raises ESettingsError
    // and leaves the proxy as it was (running, its sessions untouched).
    // Else stops the proxy where it runs, reloads the settings, starts it again.
    // When the stop leaves connection threads running, the error is raised
    // and the proxy starts listening again on its own as soon as they have
    // ended (OnServerStateChanged then tells the front end).
    void ApplySettings();
    // Stops the proxy at the end of the process, waiting at most the
    // server's TerminateWaitTime. False when connection threads are still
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

    // Live sessions per news account, of every server object this
    // controller made (for the session view).
    const TAccountCount& Accounts() const { return *accounts_; }

private:
    // Keeps trying to finish a failed stop; once every connection thread
    // has ended, starts the proxy again.
    void StartRestarter();
    void CancelRestarter();
    void RestartLoop();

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
    std::shared_ptr<TAccountCount> accounts_ = std::make_shared<TAccountCount>();
};

// The controller of this process.
extern TDMProxy* DMProxy;

// True when one of the arguments is "-" or "/" followed by exactly `name`,
// compared without regard to letter case.
bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name);
// The same for the arguments of this process.
bool HasSwitch(const std::string& name);
