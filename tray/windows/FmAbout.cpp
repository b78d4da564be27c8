// The About box: the program's picture, one sentence and a mail link. It
// keeps its pixel sizes at every DPI.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <algorithm>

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

void TFmAbout::ShowModal(HWND owner) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LINK_CLASS};
    ::InitCommonControlsEx(&icc);
    // Caption "About Tarnwick", dialog border, only the close box.
    TDialogTemplate t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, L"About Tarnwick",
                      L"MS Sans Serif", 8);
    t.Add(L"Static", L"", IDC_IMAGE, SS_OWNERDRAW);
    t.Add(L"SysLink", LinkText(), IDC_LINK, WS_TABSTOP);
    ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), t.Get(), owner, DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

void TFmAbout::Init(HWND dlg) {
    KeepDialogLayout(dlg);
    SetPixelLayout(dlg, 334, 130, {{IDC_IMAGE, 8, 8, 57, 57}, {IDC_LINK, 72, 8, 252, 39}});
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
    if (height > 39)
        ::SetWindowPos(link, nullptr, 0, 0, 252, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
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
        case WM_INITDIALOG: self->Init(dlg); return TRUE;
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
        case WM_CLOSE:  // the close box; the box has no buttons
            ::EndDialog(dlg, IDCANCEL);
            return TRUE;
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
