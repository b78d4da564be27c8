// Administrator rights: the token query, starting and waiting for the
// elevated copy, the copy's actions, and the shield bitmap.
#include "tray/windows/AdminRights.h"

#include <shellapi.h>

#include "base/windows/wide.h"
#include "control/Application.h"
#include "control/DMProxy.h"
#include "service/Registration.h"
#include "service/ServiceApplication.h"
#include "service/ServiceControl.h"
#include "tray/windows/ConnectionsWindow.h"
#include "tray/windows/Dpi.h"

namespace tray {

bool ProcessElevated() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL known = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    ::CloseHandle(token);
    return !known || elevation.TokenIsElevated != 0;
}

HANDLE StartElevatedCopy(HWND owner, const TElevatedRequest& request) {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4)
        throw EIdException("The program's own path cannot be read: " +
                           SystemErrorText(n == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER));
    // Letters, digits, blanks and one slash: nothing here needs quoting.
    const std::wstring parameters = Widen(ElevatedParameters(request));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = owner;
    info.lpVerb = L"runas";
    info.lpFile = path;
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_CANCELLED) return nullptr;
        throw EIdException(Narrow(std::wstring(path)) +
                           " cannot be started as administrator: " + SystemErrorText(code));
    }
    if (!info.hProcess)
        throw EIdException(Narrow(std::wstring(path)) +
                           " was started as administrator, but the system gave "
                           "no handle of the process");
    return info.hProcess;
}

int RunElevatedCopy(HWND owner, const TElevatedRequest& request) {
    // The action's own text for every way the start fails, a cancelled
    // prompt included: the action did not run.
    HANDLE process = nullptr;
    try {
        process = StartElevatedCopy(owner, request);
    } catch (const std::exception&) {
        process = nullptr;
    }
    if (!process) throw EIdException(ElevationFailureText(request.Action));

    // The tray stays responsive (its hint, a second start) while it waits;
    // a quit request that arrives meanwhile is kept for the main loop.
    bool quit = false;
    WPARAM quitCode = 0;
    for (;;) {
        const DWORD r = ::MsgWaitForMultipleObjects(1, &process, FALSE, INFINITE, QS_ALLINPUT);
        if (r != WAIT_OBJECT_0 + 1) break;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = msg.wParam;
                continue;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    DWORD code = kElevatedFailed;
    if (!::GetExitCodeProcess(process, &code)) code = kElevatedFailed;
    ::CloseHandle(process);
    if (quit) ::PostQuitMessage(static_cast<int>(quitCode));
    return static_cast<int>(code);
}

namespace {

// The action itself, as the tray runs it when it has the rights. The
// registration shows its own failures (and success); other failures are
// raised.
int RunAction(const TElevatedRequest& request) {
    switch (request.Action) {
        case TAdminAction::Install:
            RegisterService(true, false);
            if (!::ServiceInstalled()) return kElevatedFailed;
            // The tray that asked has given up the port: the proxy now runs
            // as the service.
            ::SetServiceRunning(true);
            return kElevatedDone;
        case TAdminAction::Uninstall:
            if (::ServiceRunning()) {
                if (!::SetServiceRunning(false))
                    throw EIdException("Stopping service failed! Check access rights.");
                ::WaitServiceStopped(kUninstallStopWaitMs);
            }
            RegisterService(false, false);
            return ::ServiceInstalled() ? kElevatedFailed : kElevatedDone;
        case TAdminAction::Start:
            if (!::SetServiceRunning(true))
                throw EIdException("Starting service failed! Check access rights.");
            return kElevatedDone;
        case TAdminAction::Stop:
            if (!::SetServiceRunning(false))
                throw EIdException("Stopping service failed! Check access rights.");
            return kElevatedDone;
        case TAdminAction::SaveSettings: {
            // The same values and writes as a save by the settings dialog
            // (with the Advanced dialog's changes);
            // a service that runs the proxy applies them in place (one
            // that is stopped stays so). A proxy of the tray applies them
            // in the tray.
            TDMProxy proxy;
            proxy.IsWinNT = true;
            proxy.Options.ListenPort = request.ListenPort;
            proxy.Options.UserHostSeparator = request.UserHostSeparator;
            // The advanced values first: the apply below reads them.
            SaveAdvancedValues(reg::Root::LocalMachine, proxy.FormStorageGlobal.KeyPath(), kSettingsSection,
                               request.Advanced);
            proxy.FormStorageGlobal.Save();
            proxy.LocalServer = !::ServiceInstalled();
            if (!proxy.LocalServer) proxy.ApplySettings();
            return kElevatedDone;
        }
        case TAdminAction::ShowConnections:
            EnablePerMonitorDpi();
            return ShowServiceConnectionsUntilClosed({ProcessElevated(), true});
    }
    return kElevatedRefused;
}

}  // namespace

int RunElevatedRequest(const std::vector<std::string>& arguments) {
    std::string problem;
    const std::optional<TElevatedRequest> request = ParseElevatedRequest(arguments, problem);
    if (!request) return kElevatedRefused;
    try {
        return RunAction(*request);
    } catch (const std::exception& e) {
        Application.HandleException(e);
        return kElevatedFailed;
    }
}

HBITMAP CreateShieldBitmap() {
    SHSTOCKICONINFO info{};
    info.cbSize = sizeof info;
    if (FAILED(::SHGetStockIconInfo(SIID_SHIELD, SHGSI_ICON | SHGSI_SMALLICON, &info)) || !info.hIcon)
        return nullptr;
    const int cx = ::GetSystemMetrics(SM_CXSMICON);
    const int cy = ::GetSystemMetrics(SM_CYSMICON);
    // A top-down 32-bit bitmap keeps the icon's transparency in the menu.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = cx;
    bi.bmiHeader.biHeight = -cy;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP bitmap = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = ::CreateCompatibleDC(screen);
    ::ReleaseDC(nullptr, screen);
    if (bitmap && dc) {
        HGDIOBJ old = ::SelectObject(dc, bitmap);
        ::DrawIconEx(dc, 0, 0, info.hIcon, cx, cy, 0, nullptr, DI_NORMAL);
        ::SelectObject(dc, old);
    }
    if (dc) ::DeleteDC(dc);
    ::DestroyIcon(info.hIcon);
    return bitmap;
}

}  // namespace tray
