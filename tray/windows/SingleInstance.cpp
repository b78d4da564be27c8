// The session's tray mutex and the hand-over to the first tray.
#include "tray/windows/SingleInstance.h"

#include <windows.h>

#include "base/windows/wide.h"
#include "control/Application.h"
#include "tray/windows/TrayIds.h"

namespace tray {

namespace {

// Per session: trays of other users (fast user switching, terminal
// sessions) run side by side.
constexpr const wchar_t* kMutexName = L"Local\\Brindlecote.Tarnwick.Tray";
// How long a second start waits for the first one's window (the first may
// still be starting).
constexpr DWORD kFindWindowMs = 10000;

}  // namespace

bool ClaimSingleInstance() {
    // Never closed: the mutex goes with the process.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
    if (!mutex) return true;  // no guard rather than no tray
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return false;
    }
    return true;
}

int HandOverToFirstInstance() {
    const UINT showSettings = ::RegisterWindowMessageW(TARNWICK_SHOW_SETTINGS_MESSAGE);
    const ULONGLONG deadline = ::GetTickCount64() + kFindWindowMs;
    for (;;) {
        if (HWND first = ::FindWindowW(TARNWICK_MAIN_CLASS, nullptr)) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(first, &pid);
            // The first tray may then take the foreground for its dialog.
            ::AllowSetForegroundWindow(pid);
            ::PostMessageW(first, showSettings, 0, 0);
            return 0;
        }
        if (::GetTickCount64() >= deadline) break;
        ::Sleep(100);
    }
    const std::wstring title = Widen(Application.Title);
    ::MessageBoxW(nullptr, (title + L" is already running.").c_str(), title.c_str(),
                  MB_OK | MB_ICONINFORMATION);
    return 0;
}

}  // namespace tray
