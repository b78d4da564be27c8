// DPI of the tray program's windows: per-monitor awareness for the GUI
// thread, the DPI a window is shown at, pixel sizes designed at 96 DPI
// scaled to it, and the dialog font at a DPI. The newer system functions
// are looked up at run time: older Windows (and Wine) lack some of them,
// and then the system DPI of the screen applies.
#pragma once

#include <windows.h>

namespace tray {

// Makes windows created by the calling thread per-monitor DPI aware (v2
// where the system has it), on top of what the manifest declares.
void EnablePerMonitorDpi();

// The DPI `window` is shown at: its monitor's on systems that tell, else
// the screen's logical pixels per inch.
int WindowDpi(HWND window);

// A length designed at 96 DPI, at `dpi`.
inline int ScaleToDpi(int pixels, int dpi) { return ::MulDiv(pixels, dpi, 96); }

// Turns off the system's own rescaling of a dialog on a DPI change, for
// dialogs that lay themselves out (or keep their pixel sizes).
void KeepDialogLayout(HWND dialog);

// The dialog font (MS Sans Serif 8) at a DPI, owned by the object; set on
// a dialog and all its controls by Apply.
class TDialogFont {
public:
    TDialogFont() = default;
    ~TDialogFont();
    TDialogFont(const TDialogFont&) = delete;
    TDialogFont& operator=(const TDialogFont&) = delete;

    void Apply(HWND dialog, int dpi);

private:
    HFONT font_ = nullptr;
};

// What a dialog that lays itself out does on WM_DPICHANGED (`wParam` and
// `lParam` of the message): `font` at the new DPI, then `layout(dpi)`, which
// sets the dialog's new size, then the place the system suggests (without a
// suggestion the dialog stays where it is).
template <class Layout>
void FollowDpiChange(HWND dialog, WPARAM wParam, LPARAM lParam, TDialogFont& font, Layout&& layout) {
    const int dpi = HIWORD(wParam);
    font.Apply(dialog, dpi);
    layout(dpi);
    if (const RECT* suggested = reinterpret_cast<const RECT*>(lParam))
        ::SetWindowPos(dialog, nullptr, suggested->left, suggested->top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace tray
