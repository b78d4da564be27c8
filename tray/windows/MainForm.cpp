#include "tray/windows/MainForm.h"

#include <exception>
#include <filesystem>

#include "control/Application.h"
#include "control/ConnectionLog.h"
#include "control/DMProxy.h"
#include "control/StatusReport.h"
#include "service/Registration.h"
#include "service/ServiceApplication.h"
#include "service/ServiceControl.h"
#include "service/StatusPipe.h"
#include "tray/windows/AdminRights.h"
#include "tray/windows/ConnectionsWindow.h"
#include "tray/windows/DialogTemplate.h"
#include "tray/windows/ServerErrorNotice.h"
#include "tray/windows/TrayIds.h"
#include "tray/windows/WindowClass.h"

namespace tray {

TMainForm* MainForm = nullptr;

namespace {

// The status is read again every second: the tray follows the service (and
// the proxy here) by itself, whoever changed its state.
constexpr UINT_PTR kUpdTimer = 1;
constexpr UINT kUpdTimerInterval = 1000;

TServiceState StateOf(unsigned long state) {
    switch (state) {
        case 0: return TServiceState::Unknown;
        case SERVICE_STOPPED: return TServiceState::Stopped;
        case SERVICE_START_PENDING: return TServiceState::StartPending;
        case SERVICE_STOP_PENDING: return TServiceState::StopPending;
        case SERVICE_RUNNING: return TServiceState::Running;
        default: return TServiceState::Other;
    }
}

// The service's state and, after a failed stop, its exit code and reason;
// of a running one, why its last apply failed.
TServiceReport ReadServiceReport() {
    const TServiceStatusReport raw = ::ServiceStatusReport();
    TServiceReport report;
    report.State = StateOf(raw.State);
    if (report.State == TServiceState::Running) report.ApplyFailure = ::ServiceFailureText();
    if (report.State != TServiceState::Stopped) return report;
    if (raw.Win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
        report.ExitCode = raw.SpecificExitCode ? raw.SpecificExitCode : 1;
    else if (raw.Win32ExitCode != NO_ERROR && raw.Win32ExitCode != ERROR_SERVICE_NEVER_STARTED)
        report.ExitCode = raw.Win32ExitCode;
    if (report.ExitCode) report.Reason = ::ServiceFailureText();
    return report;
}

HICON LoadTrayIcon(int id) {
    return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                           ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                           LR_DEFAULTCOLOR));
}

// The menu of the tray icon is drawn from the window's own copy of the
// shown items; HMENU item data are the command numbers. Commands that run
// in an elevated copy carry the shield.
HMENU BuildMenu(const std::vector<TShownItem>& items, bool elevated, HBITMAP shield) {
    HMENU menu = ::CreatePopupMenu();
    for (const TShownItem& item : items) {
        if (item.Separator) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
            ::AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(CommandOf(*item.Action)),
                          Widen(item.Caption).c_str());
            if (item.Default) ::SetMenuDefaultItem(menu, static_cast<UINT>(CommandOf(*item.Action)), FALSE);
            if (shield && NeedsElevation(*item.Action, elevated)) {
                MENUITEMINFOW info{};
                info.cbSize = sizeof info;
                info.fMask = MIIM_BITMAP;
                info.hbmpItem = shield;
                ::SetMenuItemInfoW(menu, static_cast<UINT>(CommandOf(*item.Action)), FALSE, &info);
            }
        }
    }
    return menu;
}

// The items of a menu as text: captions separated by "|", the default
// item marked with "*", separators as "-".
std::string DescribeMenu(HMENU menu) {
    std::string text;
    const int count = ::GetMenuItemCount(menu);
    const UINT def = ::GetMenuDefaultItem(menu, FALSE, 0);
    for (int i = 0; i < count; ++i) {
        if (i) text += "|";
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID;
        ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        if (info.fType & MFT_SEPARATOR) {
            text += "-";
            continue;
        }
        wchar_t caption[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), caption, 128, MF_BYPOSITION);
        if (info.wID == def) text += "*";
        text += Narrow(std::wstring(caption));
    }
    return text;
}

}  // namespace

TMainForm::TMainForm() : Actions(InitialActions()), placement_(nullptr, true) {
    FormStorage.IniFileName = kSettingsKey;
    FormStorage.IniSection = "MainForm";
    FormStorage.RegistryRoot = prCurrentUser;
    FormStorage.UseRegistry = true;
    FormStorage.Active = false;
    BindWindowPosition(FormStorage, placement_);

    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    RegisterTrayWindowClass(TARNWICK_MAIN_CLASS, WindowProc);

    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    queryMessage_ = ::RegisterWindowMessageW(TARNWICK_QUERY_MESSAGE);
    showSettingsMessage_ = ::RegisterWindowMessageW(TARNWICK_SHOW_SETTINGS_MESSAGE);
    elevated_ = ProcessElevated();
    if (!elevated_) shield_ = CreateShieldBitmap();

    // Never shown; the design size of the form.
    window_ = ::CreateWindowExW(0, TARNWICK_MAIN_CLASS, L"Tarnwick", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 369, 192, nullptr, nullptr, instance, this);
    if (!window_)
        throw EIdException("The main window cannot be created (error " + std::to_string(::GetLastError()) +
                           ")");
    placement_.SetWindow(window_);
    // An elevated tray (one the setup started, say) still hears a normal
    // start asking for the settings and Explorer's restart: Windows drops
    // such messages between integrity levels unless the window lets them in.
    for (UINT message : {showSettingsMessage_, taskbarCreated_})
        ::ChangeWindowMessageFilterEx(window_, message, MSGFLT_ALLOW, nullptr);

    trayIcon_ = LoadTrayIcon(IDI_TRAY_ICON);
    stoppedIcon_ = LoadTrayIcon(IDI_TRAY_STOPPED_ICON);
    errorIcon_ = LoadTrayIcon(IDI_TRAY_ERROR_ICON);
    // Loading the form adds the icon, with the hint "Tarnwick" until the
    // first status computation.
    hint_ = Application.Title;
    AddIcon();
    ::SetTimer(window_, kUpdTimer, kUpdTimerInterval, nullptr);
    // After a reload whose stop timed out the proxy starts again on another
    // thread; the status is brought up to date here, on the window's own.
    // Posting to a window that is gone by then does nothing.
    if (DMProxy) {
        HWND window = window_;
        DMProxy->OnServerStateChanged = [window] { ::PostMessageW(window, WM_TIMER, kUpdTimer, 0); };
    }
}

TMainForm::~TMainForm() {
    if (!destroyed_) {
        try {
            FormDestroy();
        } catch (const std::exception& e) {
            Application.HandleException(e);
        }
    }
    if (iconAdded_) ::Shell_NotifyIconW(NIM_DELETE, &icon_);
    if (window_) {
        ::KillTimer(window_, kUpdTimer);
        ::DestroyWindow(window_);
    }
    for (HICON icon : {trayIcon_, stoppedIcon_, errorIcon_})
        if (icon) ::DestroyIcon(icon);
    if (shield_) ::DeleteObject(shield_);
    if (connectionsCopy_) ::CloseHandle(connectionsCopy_);
}

void TMainForm::FormCreate() {
    // Without an administrator's rights the machine's settings cannot be
    // written back at the end; they are saved only through the dialog.
    if (DMProxy) DMProxy->SaveAtExit = elevated_;
    FormStorage.Restore();
    // The application does not show its main window when the loop starts:
    // the window is never shown at all.
    UpdateStatus();
}

void TMainForm::FormDestroy() {
    destroyed_ = true;
    FormStorage.Save();
}

void TMainForm::AddIcon() {
    icon_ = NOTIFYICONDATAW{};
    icon_.cbSize = sizeof icon_;
    icon_.hWnd = window_;
    icon_.uID = TARNWICK_TRAY_ICON_ID;
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon_.uCallbackMessage = TARNWICK_WM_TRAY;
    icon_.hIcon = ShownIcon();
    const std::wstring tip = Widen(hint_).substr(0, 127);
    tip.copy(icon_.szTip, tip.size());
    iconAdded_ = ::Shell_NotifyIconW(NIM_ADD, &icon_) != FALSE;
}

HICON TMainForm::ShownIcon() const {
    HICON icon = iconKind_ == TTrayIcon::Running ? trayIcon_
                 : iconKind_ == TTrayIcon::Error ? errorIcon_
                                                 : stoppedIcon_;
    if (!icon) icon = trayIcon_;
    return icon ? icon : ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON));
}

void TMainForm::SetTrayIcon(TTrayIcon kind) {
    if (kind == iconKind_) return;
    iconKind_ = kind;
    if (!iconAdded_) return;
    icon_.uFlags = NIF_ICON;
    icon_.hIcon = ShownIcon();
    ::Shell_NotifyIconW(NIM_MODIFY, &icon_);
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
}

void TMainForm::ShowFailure(const TTrayStatus& status) {
    const std::string& reason = status.Reason;
    lastNotice_ = reason;
    if (!iconAdded_) return;
    // A balloon over the icon: the shell shows it a while, then it goes.
    icon_.uFlags = NIF_INFO;
    icon_.dwInfoFlags = NIIF_ERROR;
    const std::wstring title =
        Widen(Application.Title + (status.ApplyFailed ? " settings not applied" : " service failed"))
            .substr(0, 63);
    const std::wstring text = Widen(reason).substr(0, 255);
    std::fill(std::begin(icon_.szInfoTitle), std::end(icon_.szInfoTitle), L'\0');
    std::fill(std::begin(icon_.szInfo), std::end(icon_.szInfo), L'\0');
    title.copy(icon_.szInfoTitle, title.size());
    text.copy(icon_.szInfo, text.size());
    ::Shell_NotifyIconW(NIM_MODIFY, &icon_);
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
}

void TMainForm::SetTrayHint(const std::string& hint) {
    hint_ = hint;
    const std::wstring tip = Widen(hint).substr(0, 127);
    std::fill(std::begin(icon_.szTip), std::end(icon_.szTip), L'\0');
    tip.copy(icon_.szTip, tip.size());
    icon_.uFlags = NIF_TIP;
    if (iconAdded_)
        ::Shell_NotifyIconW(NIM_MODIFY, &icon_);
    else
        AddIcon();
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
}

void TMainForm::UpdateStatus() {
    TStatusSources sources;
    sources.IsWinNT = DMProxy && DMProxy->IsWinNT;
    sources.ServiceInstalled = [] { return ::ServiceInstalled(); };
    sources.Service = ReadServiceReport;
    sources.ServerActive = [] { return DMProxy && DMProxy->ServerActive(); };
    sources.LiveSessions = [this]() -> std::optional<std::size_t> {
        if (!DMProxy) return std::nullopt;
        // The proxy of this process counts its sessions; the service tells
        // its count on its pipe, which only an administrator may read.
        if (DMProxy->LocalServer)
            return DMProxy->Server ? std::optional<std::size_t>(DMProxy->LiveSessions()) : std::nullopt;
        if (!elevated_) return std::nullopt;
        DWORD code = 0;
        const std::optional<std::string> status = ReadStatusPipe(kStatusPipeName, code);
        return status ? LiveSessionsOf(*status) : std::nullopt;
    };
    const TTrayStatus status = ComputeStatus(sources);
    ApplyStatus(status, Actions);
    SetTrayIcon(status.Icon);
    // Given to the icon every time, changed or not.
    SetTrayHint(TrayHint(Application.Title, status));
    if (failureWatch_.Next(status)) ShowFailure(status);
}

void TMainForm::ActionListUpdate() { UpdateStatus(); }

void TMainForm::EnableUpdTimer() { ::SetTimer(window_, kUpdTimer, kUpdTimerInterval, nullptr); }

void TMainForm::UpdTimerTimer() { UpdateStatus(); }

void TMainForm::JvTrayIconDblClick() {
    // The attached menu is the sign that no modal window is open.
    if (menuAttached_) ActEditSettingsExecute();
}

void TMainForm::PopupTrayMenu() {
    if (!menuAttached_) return;
    // Each item with an action asks it to update itself before the menu
    // is drawn; the action list passes each request to its update hook.
    for (const TMenuItemDef& item : PopupMenuItems())
        if (item.Action) ActionListUpdate();
    HMENU menu = BuildMenu(ShownMenuItems(Actions), elevated_, shield_);
    lastMenu_ = DescribeMenu(menu);
    POINT pt;
    ::GetCursorPos(&pt);
    // In the foreground, so that the menu closes on a click elsewhere.
    ::SetForegroundWindow(window_);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RIGHTALIGN | TPM_BOTTOMALIGN, pt.x, pt.y, 0, window_,
                     nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
}

void TMainForm::TrayCallback(UINT event) {
    switch (event) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
        case NIN_KEYSELECT: PopupTrayMenu(); break;
        case WM_LBUTTONDBLCLK:
        case WM_MBUTTONDBLCLK: JvTrayIconDblClick(); break;
        default: break;  // a single left click does nothing
    }
}

void TMainForm::Execute(TActionId id) {
    switch (id) {
        case ActEditShow: ActEditShowExecute(); break;
        case ActEditSettings: ActEditSettingsExecute(); break;
        case ActSvcInstall: ActSvcInstallExecute(); break;
        case ActSvcUninstall: ActSvcUninstallExecute(); break;
        case ActSvcStart: ActSvcStartExecute(); break;
        case ActSvcStop: ActSvcStopExecute(); break;
        case ActFileExit: ActFileExitExecute(); break;
        case ActHelpAbout: ActHelpAboutExecute(); break;
        case ActFileOpenLogFolder: ActFileOpenLogFolderExecute(); break;
        case ActFileConnections: ActFileConnectionsExecute(); break;
        case kActionCount: break;
    }
}

void TMainForm::ActEditShowExecute() {
    ::ShowWindow(window_, SW_SHOW);
    ::ShowWindow(window_, SW_RESTORE);
}

bool TMainForm::RunElevated(const TElevatedRequest& request) {
    // Like a modal window: no menu and no second command meanwhile.
    DetachTrayMenu();
    int code = kElevatedFailed;
    try {
        code = RunElevatedCopy(window_, request);
    } catch (...) {
        AttachTrayMenu();
        throw;
    }
    AttachTrayMenu();
    if (code == kElevatedRefused) throw EIdException(ElevationFailureText(request.Action));
    return code == kElevatedDone;
}

void TMainForm::ActSvcInstallExecute() {
    failureWatch_.Asked();
    if (NeedsElevation(ActSvcInstall, elevated_)) {
        // The service started by the copy takes the port: the proxy here
        // stops first, and starts again should no service have come.
        const bool wasActive = DMProxy->ServerActive();
        if (wasActive) DMProxy->StopServer();
        struct Finally {
            TMainForm* form;
            bool wasActive;
            ~Finally() {
                try {
                    if (::ServiceInstalled())
                        DMProxy->LocalServer = false;
                    else if (wasActive)
                        DMProxy->StartServer();
                } catch (const std::exception& e) {
                    Application.HandleException(e);
                }
                form->UpdateStatus();
                form->EnableUpdTimer();
            }
        } finally{this, wasActive};
        RunElevated({TAdminAction::Install, 0, {}, {}});
        return;
    }
    RegisterService(true, false);
    if (::ServiceInstalled()) {
        if (DMProxy->ServerActive()) DMProxy->StopServer();
        // From now on the proxy runs as the service: a change of settings
        // goes to the service, not to a proxy in this process.
        DMProxy->LocalServer = false;
        ::SetServiceRunning(true);
    }
    UpdateStatus();
    EnableUpdTimer();
}

void TMainForm::ActSvcUninstallExecute() {
    if (NeedsElevation(ActSvcUninstall, elevated_)) {
        // The copy stops the service, waits for it and uninstalls it.
        RunElevated({TAdminAction::Uninstall, 0, {}, {}});
        DMProxy->LocalServer = !::ServiceInstalled();
        if (DMProxy->LocalServer) DMProxy->StartServer();
        UpdateStatus();
        EnableUpdTimer();
        return;
    }
    if (::ServiceRunning()) {
        ActSvcStopExecute();
        // The service needs a moment to close its listener; the proxy
        // started below binds the same port.
        ::WaitServiceStopped(kUninstallStopWaitMs);
    }
    RegisterService(false, false);
    DMProxy->LocalServer = !::ServiceInstalled();
    DMProxy->StartServer();
    UpdateStatus();
    EnableUpdTimer();
}

void TMainForm::ActSvcStartExecute() {
    failureWatch_.Asked();
    if (NeedsElevation(ActSvcStart, elevated_)) {
        RunElevated({TAdminAction::Start, 0, {}, {}});
        UpdateStatus();
        EnableUpdTimer();
        return;
    }
    if (!::SetServiceRunning(true)) throw EIdException("Starting service failed! Check access rights.");
    UpdateStatus();
    EnableUpdTimer();
}

void TMainForm::ActSvcStopExecute() {
    if (NeedsElevation(ActSvcStop, elevated_)) {
        RunElevated({TAdminAction::Stop, 0, {}, {}});
        UpdateStatus();
        EnableUpdTimer();
        return;
    }
    if (!::SetServiceRunning(false)) throw EIdException("Stopping service failed! Check access rights.");
    UpdateStatus();
    EnableUpdTimer();
}

void TMainForm::SaveSettings(std::int32_t port, const std::string& separator,
                             const std::vector<TAdvancedValue>& advanced) {
    // An apply restarts the service that runs the proxy.
    failureWatch_.Asked();
    if (elevated_) {
        // The advanced values first: the apply below reads them.
        SaveAdvancedValues(reg::Root::LocalMachine, DMProxy->FormStorageGlobal.KeyPath(), kSettingsSection,
                           advanced);
        DMProxy->Options.ListenPort = port;
        DMProxy->Options.UserHostSeparator = separator;
        DMProxy->SaveAndApply();
        return;
    }
    // The copy saves them (and has a service that runs the proxy apply
    // them); a proxy of this process applies here what was saved.
    TElevatedRequest request;
    request.Action = TAdminAction::SaveSettings;
    request.ListenPort = port;
    request.UserHostSeparator = separator;
    request.Advanced = advanced;
    if (!RunElevated(request)) return;
    DMProxy->Options.ListenPort = port;
    DMProxy->Options.UserHostSeparator = separator;
    DMProxy->StoreValuesSaved();  // the copy wrote them: the exit has nothing to save
    if (DMProxy->LocalServer) DMProxy->ApplySettings();
    UpdateStatus();
}

void TMainForm::BringSettingsForward() {
    if (menuAttached_) {
        ActEditSettingsExecute();
        return;
    }
    // A dialog or box is open already: that one comes to the front.
    HWND popup = ::GetLastActivePopup(window_);
    if (popup && popup != window_) ::SetForegroundWindow(popup);
}

void TMainForm::ActFileOpenLogFolderExecute() {
    const std::filesystem::path folder = SystemConnectionLogFolder();
    // Before the first session it may not exist yet; an empty folder says
    // more than an error.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // The shell's own program shows it. Started, not waited for: the shell's
    // open verb may wait for the new window, and this thread draws the tray.
    wchar_t windows[MAX_PATH] = {};
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    std::wstring commandLine =
        L"\"" + std::wstring(windows) + L"\\explorer.exe\" \"" + folder.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        throw EIdException("The log folder " + Narrow(folder.wstring()) +
                           " cannot be opened: " + SystemErrorText(::GetLastError()));
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    openedProcess_ = process.dwProcessId;
    lastOpened_ = Narrow(folder.wstring());
}

void TMainForm::ActFileConnectionsExecute() {
    if (BringConnectionsCopyForward()) return;
    TConnectionsWindowOptions options;
    options.Reader = {elevated_, false};
    options.Elevate = [this] { return StartConnectionsCopy(); };
    ShowConnectionsWindow(
        window_,
        []() -> TStatusReading {
            // No controller: the program is ending, no sessions to show.
            if (!DMProxy) return {TStatusOutcome::Data, "{\"sessions\": []}"};
            if (DMProxy->LocalServer) return {TStatusOutcome::Data, StatusJson(DMProxy->Status())};
            // The service answers on its status pipe, which admits only
            // administrators.
            return ReadServiceStatus();
        },
        std::move(options));
}

bool TMainForm::StartConnectionsCopy() {
    HANDLE process = StartElevatedCopy(window_, {TAdminAction::ShowConnections, 0, {}, {}});
    if (!process) return false;
    if (connectionsCopy_) ::CloseHandle(connectionsCopy_);
    connectionsCopy_ = process;
    // Its window may come to the front over this one.
    ::AllowSetForegroundWindow(::GetProcessId(process));
    return true;
}

bool TMainForm::BringConnectionsCopyForward() {
    if (!connectionsCopy_) return false;
    if (::WaitForSingleObject(connectionsCopy_, 0) != WAIT_TIMEOUT) {
        ::CloseHandle(connectionsCopy_);
        connectionsCopy_ = nullptr;
        return false;
    }
    // The copy still runs: its window, once it is there, is the one.
    const DWORD copy = ::GetProcessId(connectionsCopy_);
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, TARNWICK_CONNECTIONS_CLASS, nullptr))) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid == copy) {
            ::SetForegroundWindow(window);
            break;
        }
    }
    return true;
}

void TMainForm::ActFileExitExecute() {
    // Closing the main form ends the message loop; the form is destroyed
    // on the way out, before the controller.
    Application.Terminate();
}

LRESULT TMainForm::AnswerQuery(WPARAM what) {
    std::string text;
    if (what == 0)
        text = hint_;
    else if (what == 1)
        text = lastMenu_;
    else if (what == 2)
        text = menuAttached_ ? "attached" : "detached";
    else if (what == 3)
        text = lastNotice_;
    else if (what == 5)
        text = lastOpened_.empty() ? "" : lastOpened_ + "|" + std::to_string(openedProcess_);
    else if (what == 4)
        text = iconKind_ == TTrayIcon::Running ? "running"
               : iconKind_ == TTrayIcon::Error ? "error"
                                               : "stopped";
    else
        return 0;
    return ::GlobalAddAtomW(Widen(text.empty() ? "(empty)" : text).substr(0, 255).c_str());
}

LRESULT CALLBACK TMainForm::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    TMainForm* self = nullptr;
    if (msg == WM_NCCREATE) {
        self = static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<TMainForm*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    if (!self || !self->window_) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Handle(msg, wParam, lParam);
}

LRESULT TMainForm::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    // An error that leaves a command, the double click or the timer is
    // shown by the application's default error display.
    try {
        switch (msg) {
            case TARNWICK_WM_TRAY:
                if (wParam == TARNWICK_TRAY_ICON_ID) TrayCallback(LOWORD(lParam));
                return 0;
            case TARNWICK_WM_SERVER_ERROR: ShowPostedServerError(); return 0;
            case WM_COMMAND:
                if (std::optional<TActionId> id = ActionOfCommand(LOWORD(wParam))) {
                    if (Actions.at(*id).Enabled) Execute(*id);
                    return 0;
                }
                break;
            case WM_TIMER:
                if (wParam == kUpdTimer) {
                    UpdTimerTimer();
                    return 0;
                }
                break;
            case WM_CLOSE: ActFileExitExecute(); return 0;
            default:
                if (msg == taskbarCreated_ && taskbarCreated_) {
                    // The shell restarted: the icon must be added again.
                    AddIcon();
                    return 0;
                }
                if (msg == queryMessage_ && queryMessage_) return AnswerQuery(wParam);
                if (msg == showSettingsMessage_ && showSettingsMessage_) {
                    BringSettingsForward();
                    return 0;
                }
                break;
        }
    } catch (const std::exception& e) {
        Application.HandleException(e);
        return 0;
    }
    return ::DefWindowProcW(window_, msg, wParam, lParam);
}

}  // namespace tray
