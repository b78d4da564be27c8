// Builds dialog templates in memory (DLGTEMPLATE with DS_SETFONT and its
// DLGITEMTEMPLATE entries) for DialogBoxIndirectParamW. Positions in the
// template are dialog units; the dialogs move their controls to exact
// pixel positions in WM_INITDIALOG (SetPixelLayout).
#pragma once

#include <windows.h>

#include <string>
#include <vector>
#include "base/windows/wide.h"

namespace tray {

class TDialogTemplate {
public:
    TDialogTemplate(DWORD style, const std::wstring& caption, const std::wstring& font, WORD pointSize);
    // A control of a class given by name ("Edit", "Static", "SysLink", ...).
    void Add(const std::wstring& className, const std::wstring& text, WORD id, DWORD style);
    const DLGTEMPLATE* Get();

private:
    void Align();
    void Word(WORD w);
    void Text(const std::wstring& s);
    std::vector<WORD> words_;
    WORD count_ = 0;
};

// A control's pixel rectangle in the client area of its dialog.
struct TPixelRect {
    int Id, Left, Top, Width, Height;
};

// Sizes the dialog's client area to width x height pixels and places each
// control at its pixel rectangle.
void SetPixelLayout(HWND dialog, int clientWidth, int clientHeight, const std::vector<TPixelRect>& controls);
// Centres a window on the screen.
void CenterOnScreen(HWND window);
// A window's text as UTF-8.
std::string WindowText(HWND window);
// The size of a control's text in its dialog's font.
SIZE ControlTextSize(HWND dialog, int id);

// The form object behind a dialog built from a template: passed as the
// creation parameter of DialogBoxIndirectParamW, it arrives with
// WM_INITDIALOG and is kept in the dialog's DWLP_USER from then on. Null
// for the messages that come before WM_INITDIALOG.
template <class Form>
Form* DialogForm(HWND dialog, UINT msg, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        return reinterpret_cast<Form*>(lParam);
    }
    return reinterpret_cast<Form*>(::GetWindowLongPtrW(dialog, DWLP_USER));
}

}  // namespace tray
