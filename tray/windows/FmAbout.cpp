// The About box: the program's picture, one sentence, a mail link, the
// version and copyright of the program's version resource, and OK (Enter
// and Esc close it too). It keeps its pixel sizes at every DPI.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <winver.h>
#include <algorithm>
#include <string>
#include <vector>

#include "control/Application.h"
#include "tray/windows/DialogTemplate.h"
#include "tray/windows/Dpi.h"
#include "tray/windows/MainForm.h"
#include "tray/windows/TrayIds.h"

namespace tray {

namespace {

class TFmAbout {
public:
    TFmAbout() {
        // The icon's largest size below the picture's box, stretched a little.
        image_ = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr),
                                                 MAKEINTRESOURCEW(IDI_APPLICATION_ICON), IMAGE_ICON, 48, 48,
                                                 LR_DEFAULTCOLOR));
    }
    ~TFmAbout() {
        if (image_) ::DestroyIcon(image_);
    }
    TFmAbout(const TFmAbout&) = delete;
    TFmAbout& operator=(const TFmAbout&) = delete;

    void ShowModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
    void Init(HWND dlg);
    void DrawImage(const DRAWITEMSTRUCT& item);
    static void JvLinkLabelLinkClick(HWND dlg);

    HICON image_ = nullptr;
};

std::wstring LinkText() {
    return Widen(std::string(kAboutSentence) + "\nWrite to the author: <a href=\"" + kMailUrl + "\">" +
                 kMailAddress + "</a>");
}

// A text of the program's own version resource (US English, Unicode, as
// the resource script writes it); empty when there is none.
std::wstring VersionText(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    if (!::GetModuleFileNameW(nullptr, path, MAX_PATH)) return {};
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(path, 0, size, data.data())) return {};
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value)
        return {};
    return std::wstring(value, ::wcsnlen(value, length));
}

// "Version 1.2" for the resource's "1.2.0.0": the trailing zeros beyond
// two numbers go. Then the copyright line.
std::wstring VersionLines() {
    std::wstring version = VersionText(L"FileVersion");
    while (std::count(version.begin(), version.end(), L'.') > 1 && version.size() > 2 &&
           version.compare(version.size() - 2, 2, L".0") == 0)
        version.resize(version.size() - 2);
    return L"Version " + version + L"\n" + VersionText(L"LegalCopyright");
}

void TFmAbout::ShowModal(HWND owner) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LINK_CLASS};
    ::InitCommonControlsEx(&icc);
    // Caption "About Tarnwick", dialog border, only the close box.
    TDialogTemplate t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, L"About Tarnwick",
                      L"MS Sans Serif", 8);
    t.Add(L"Static", L"", IDC_IMAGE, SS_OWNERDRAW);
    t.Add(L"SysLink", LinkText(), IDC_LINK, WS_TABSTOP);
    t.Add(L"Static", VersionLines(), IDC_ABOUT_VERSION, SS_LEFT | SS_NOPREFIX);
    t.Add(L"Button", L"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON);
    ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), t.Get(), owner, DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

void TFmAbout::Init(HWND dlg) {
    KeepDialogLayout(dlg);
    SetPixelLayout(dlg, 334, 130,
                   {{IDC_IMAGE, 8, 8, 57, 57},
                    {IDC_LINK, 72, 8, 252, 39},
                    {IDC_ABOUT_VERSION, 72, 55, 170, 67},
                    {IDOK, 253, 101, 73, 21}});
    // The label grows with its text. Some link controls under-report their
    // ideal height, so the plain text is also measured with the label's font.
    HWND link = ::GetDlgItem(dlg, IDC_LINK);
    int height = static_cast<int>(::SendMessageW(link, LM_GETIDEALHEIGHT, 0, 0));
    const std::wstring plain = Widen(std::string(kAboutSentence) + "\nWrite to the author: " + kMailAddress);
    if (HDC dc = ::GetDC(link)) {
        HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(link, WM_GETFONT, 0, 0)));
        RECT r{0, 0, 252, 0};
        ::DrawTextW(dc, plain.c_str(), static_cast<int>(plain.size()), &r, DT_CALCRECT | DT_WORDBREAK);
        ::SelectObject(dc, old);
        ::ReleaseDC(link, dc);
        height = std::max(height, static_cast<int>(r.bottom));
    }
    if (height > 39) {
        ::SetWindowPos(link, nullptr, 0, 0, 252, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The version lines follow the grown label.
        ::SetWindowPos(::GetDlgItem(dlg, IDC_ABOUT_VERSION), nullptr, 72, 8 + height + 8, 170,
                       std::max(122 - (8 + height + 8), 30), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ::SetFocus(::GetDlgItem(dlg, IDOK));
    CenterOnScreen(dlg);
}

void TFmAbout::DrawImage(const DRAWITEMSTRUCT& item) {
    const RECT& r = item.rcItem;
    ::FillRect(item.hDC, &r, ::GetSysColorBrush(COLOR_BTNFACE));
    if (!image_) return;
    // Stretched to the box, keeping its proportions, centred.
    const int side = std::min(r.right - r.left, r.bottom - r.top);
    const int x = r.left + (r.right - r.left - side) / 2;
    const int y = r.top + (r.bottom - r.top - side) / 2;
    ::DrawIconEx(item.hDC, x, y, image_, side, side, 0, nullptr, DI_NORMAL);
}

void TFmAbout::JvLinkLabelLinkClick(HWND dlg) {
    // The label has one link; the result is not examined and the box
    // stays open.
    ::ShellExecuteW(dlg, L"open", Widen(kMailUrl).c_str(), nullptr, nullptr, SW_HIDE);
}

INT_PTR CALLBACK TFmAbout::DialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = DialogForm<TFmAbout>(dlg, msg, lParam);
    switch (msg) {
        case WM_INITDIALOG: self->Init(dlg); return FALSE;  // the focus is set
        case WM_DRAWITEM:
            if (wParam == IDC_IMAGE && self) {
                self->DrawImage(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
                return TRUE;
            }
            break;
        case WM_NOTIFY: {
            const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
            if (hdr->idFrom == IDC_LINK && (hdr->code == NM_CLICK || hdr->code == NM_RETURN)) {
                JvLinkLabelLinkClick(dlg);
                return TRUE;
            }
            break;
        }
        case WM_COMMAND:  // OK, Enter, Esc and the close box
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                ::EndDialog(dlg, LOWORD(wParam));
                return TRUE;
            }
            break;
        case WM_CLOSE: ::EndDialog(dlg, IDCANCEL); return TRUE;
        default: break;
    }
    return FALSE;
}

}  // namespace

void TMainForm::ActHelpAboutExecute() {
    DetachTrayMenu();
    struct Finally {
        TMainForm* form;
        ~Finally() { form->AttachTrayMenu(); }
    } finally{this};
    TFmAbout about;
    about.ShowModal(Handle());
}

}  // namespace tray
