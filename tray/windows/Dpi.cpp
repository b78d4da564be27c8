// DPI helpers of the tray program's windows (see Dpi.h).
#include "tray/windows/Dpi.h"

namespace tray {

namespace {

// The awareness contexts, as the system numbers them.
const HANDLE kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
const HANDLE kPerMonitorAware = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3));
// SetDialogDpiChangeBehavior: no rescaling of size, font or layout.
constexpr int kDdcDisableAll = 1;

template <typename F>
F UserFunction(const char* name) {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(user32, name))) : nullptr;
}

}  // namespace

void EnablePerMonitorDpi() {
    using SetContext = HANDLE(WINAPI*)(HANDLE);
    if (auto set = UserFunction<SetContext>("SetThreadDpiAwarenessContext")) {
        if (!set(kPerMonitorAwareV2)) set(kPerMonitorAware);
    }
}

int WindowDpi(HWND window) {
    using GetDpi = UINT(WINAPI*)(HWND);
    if (auto get = UserFunction<GetDpi>("GetDpiForWindow")) {
        if (UINT dpi = get(window)) return static_cast<int>(dpi);
    }
    int dpi = 96;
    if (HDC dc = ::GetDC(window)) {
        dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
        ::ReleaseDC(window, dc);
    }
    return dpi > 0 ? dpi : 96;
}

void KeepDialogLayout(HWND dialog) {
    using SetBehavior = BOOL(WINAPI*)(HWND, int, int);
    if (auto set = UserFunction<SetBehavior>("SetDialogDpiChangeBehavior"))
        set(dialog, kDdcDisableAll, kDdcDisableAll);
}

TDialogFont::~TDialogFont() {
    if (font_) ::DeleteObject(font_);
}

void TDialogFont::Apply(HWND dialog, int dpi) {
    HFONT font = ::CreateFontW(-::MulDiv(8, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                               DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    if (!font) return;
    ::SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    for (HWND child = ::GetWindow(dialog, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (font_) ::DeleteObject(font_);
    font_ = font;
}

}  // namespace tray
