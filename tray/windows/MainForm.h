// The tray window: a hidden main window that owns the notification-area
// icon (running, stopped or failed) with its hint and popup menu, the
// actions behind the menu, the status computation, the notice of a failed
// service and the refresh timer that reads the status every second. The settings dialog
// (FmOptions.cpp) and the About box (FmAbout.cpp) open from here.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "control/FormStorage.h"
#include "tray/Elevation.h"
#include "tray/TrayModel.h"
#include "tray/windows/Win32Placement.h"

namespace tray {

class TMainForm {
public:
    TMainForm();
    ~TMainForm();  // FormDestroy: saves the placement, removes the icon
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    TFormStorage FormStorage;
    std::vector<TAction> Actions;

    HWND Handle() const { return window_; }
    const std::string& Hint() const { return hint_; }
    bool MenuAttached() const { return menuAttached_; }

    // This process has an administrator's rights; without them the
    // administrator's commands run in an elevated copy of the program.
    bool Elevated() const { return elevated_; }

    void UpdateStatus();
    void DetachTrayMenu() { menuAttached_ = false; }
    void AttachTrayMenu() { menuAttached_ = true; }

    void FormCreate();
    void FormDestroy();
    void JvTrayIconDblClick();
    void ActionListUpdate();
    void UpdTimerTimer();

    void ActEditShowExecute();
    void ActEditSettingsExecute();  // FmOptions.cpp
    void ActSvcInstallExecute();
    void ActSvcUninstallExecute();
    void ActSvcStartExecute();
    void ActSvcStopExecute();
    // Opens the folder of the connection log in the shell.
    void ActFileOpenLogFolderExecute();
    void ActFileConnectionsExecute();
    void ActFileExitExecute();
    void ActHelpAboutExecute();  // FmAbout.cpp

    // Saves and applies the settings the dialog accepted, through an
    // elevated copy when this process may not write them. `advanced`: the
    // Advanced dialog's changed values, stored with them.
    void SaveSettings(std::int32_t port, const std::string& separator,
                      const std::vector<TAdvancedValue>& advanced = {});

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
    void Execute(TActionId id);
    void TrayCallback(UINT event);
    void PopupTrayMenu();
    void AddIcon();
    void SetTrayHint(const std::string& hint);
    HICON ShownIcon() const;
    void SetTrayIcon(TTrayIcon kind);
    // Shows the reason of a failed service in a balloon over the icon.
    void ShowFailure(const TTrayStatus& status);
    void EnableUpdTimer();
    LRESULT AnswerQuery(WPARAM what);
    void BringSettingsForward();
    // Runs the request in an elevated copy with the menu detached; whether
    // it succeeded (a failure the copy has shown). Raises the failure text
    // when the copy could not run it.
    bool RunElevated(const TElevatedRequest& request);
    // The elevated copy that shows the service's sessions in its own
    // Connections window: started (false when the user cancelled), and
    // brought to the front while it runs (whether it still runs).
    bool StartConnectionsCopy();
    bool BringConnectionsCopyForward();

    HWND window_ = nullptr;
    HICON trayIcon_ = nullptr;  // running
    HICON stoppedIcon_ = nullptr;
    HICON errorIcon_ = nullptr;
    TTrayIcon iconKind_ = TTrayIcon::Stopped;
    TFailureWatch failureWatch_;
    std::string lastNotice_;
    std::string lastOpened_;           // the folder the shell was last asked to open
    unsigned long openedProcess_ = 0;  // and the id of the process showing it
    NOTIFYICONDATAW icon_{};
    bool iconAdded_ = false;
    bool menuAttached_ = true;
    bool destroyed_ = false;
    std::string hint_;
    std::string lastMenu_;
    UINT taskbarCreated_ = 0;
    UINT queryMessage_ = 0;
    UINT showSettingsMessage_ = 0;
    bool elevated_ = true;
    HBITMAP shield_ = nullptr;
    HANDLE connectionsCopy_ = nullptr;  // the process of that copy
    TWin32PlacementWindow placement_;
};

// The main form of this process (tray mode), or null.
extern TMainForm* MainForm;

}  // namespace tray
