#include "tray/windows/DialogTemplate.h"

namespace tray {

TDialogTemplate::TDialogTemplate(DWORD style, const std::wstring& caption, const std::wstring& font,
                                 WORD pointSize) {
    style |= DS_SETFONT;
    Word(LOWORD(style));
    Word(HIWORD(style));
    Word(0);  // extended style
    Word(0);
    Word(0);                              // number of items, set by Get
    for (int i = 0; i < 4; ++i) Word(0);  // x, y, cx, cy: set in WM_INITDIALOG
    Word(0);                              // no menu
    Word(0);                              // the standard dialog class
    Text(caption);
    Word(pointSize);
    Text(font);
}

void TDialogTemplate::Add(const std::wstring& className, const std::wstring& text, WORD id, DWORD style) {
    Align();
    style |= WS_CHILD | WS_VISIBLE;
    Word(LOWORD(style));
    Word(HIWORD(style));
    Word(0);
    Word(0);
    for (int i = 0; i < 4; ++i) Word(i < 2 ? 0 : 10);
    Word(id);
    Text(className);
    Text(text);
    Word(0);  // no creation data
    ++count_;
}

const DLGTEMPLATE* TDialogTemplate::Get() {
    words_[4] = count_;
    return reinterpret_cast<const DLGTEMPLATE*>(words_.data());
}

// DLGITEMTEMPLATEs start on a DWORD boundary.
void TDialogTemplate::Align() {
    if (words_.size() % 2) words_.push_back(0);
}

void TDialogTemplate::Word(WORD w) { words_.push_back(w); }

void TDialogTemplate::Text(const std::wstring& s) {
    for (wchar_t c : s) words_.push_back(static_cast<WORD>(c));
    words_.push_back(0);
}

void SetPixelLayout(HWND dialog, int clientWidth, int clientHeight, const std::vector<TPixelRect>& controls) {
    RECT r{0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectEx(&r, static_cast<DWORD>(::GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
    ::SetWindowPos(dialog, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    for (const TPixelRect& c : controls) {
        if (HWND item = ::GetDlgItem(dialog, c.Id))
            ::SetWindowPos(item, nullptr, c.Left, c.Top, c.Width, c.Height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void CenterOnScreen(HWND window) {
    RECT r;
    ::GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    const int x = (::GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    const int y = (::GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string WindowText(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    std::wstring w(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(window, w.data(), length + 1);
    w.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
    return Narrow(w);
}

SIZE ControlTextSize(HWND dialog, int id) {
    HWND control = ::GetDlgItem(dialog, id);
    HDC dc = ::GetDC(control);
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(dialog, WM_GETFONT, 0, 0)));
    const std::wstring text = Widen(WindowText(control));
    // An access key's "&" takes no room, unless the label shows it.
    UINT format = DT_CALCRECT | DT_SINGLELINE;
    wchar_t className[16] = {};
    ::GetClassNameW(control, className, 16);
    if (std::wstring(className) == L"Static" && (::GetWindowLongW(control, GWL_STYLE) & SS_NOPREFIX))
        format |= DT_NOPREFIX;
    RECT r{};
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format);
    ::SelectObject(dc, old);
    ::ReleaseDC(control, dc);
    return {r.right - r.left, r.bottom - r.top};
}

}  // namespace tray
