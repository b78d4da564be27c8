// The settings dialog: port and separator, OK applies them at once; its
// "Advanced..." button edits the further settings (FmAdvanced.cpp), saved
// with the same OK. The port field takes digits, typed or pasted, that
// make a port, and says why in a balloon when it refuses one. The layout
// is designed in pixels at 96 DPI and scaled to the DPI the dialog is
// shown at.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "control/Application.h"
#include "control/DMProxy.h"
#include "tray/AdvancedDialogModel.h"
#include "tray/windows/DialogTemplate.h"
#include "tray/windows/Dpi.h"
#include "tray/windows/FmAdvanced.h"
#include "tray/windows/MainForm.h"
#include "tray/windows/TrayIds.h"

namespace tray {

namespace {

class TFmOptions {
public:
    TFmOptions() {
        FormStorage.IniSection = "SettingsDlg";
        FormStorage.RegistryRoot = prCurrentUser;
        FormStorage.UseRegistry = true;
        FormStorage.Active = false;
        BindWindowPosition(FormStorage, placement_);
    }

    // The fields, set before the dialog shows and read after it closed.
    std::int32_t Port = 0;
    std::string Separator;
    TFormStorage FormStorage;
    // The advanced settings as read from the key and as edited; empty until
    // the Advanced dialog was first opened.
    std::optional<std::vector<std::string>> AdvancedStored, Advanced;

    // Shows the dialog modally; IDOK or IDCANCEL. The position is restored
    // before the dialog appears and captured when it closes.
    INT_PTR ShowModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK PortEditProc(HWND edit, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                         DWORD_PTR);
    void Init(HWND dlg);
    void Layout(HWND dlg, int dpi);
    bool AcceptOk(HWND dlg);
    void ShowAdvanced(HWND dlg);

    TWin32PlacementWindow placement_;
    std::string portText_;
    TDialogFont font_;
};

INT_PTR TFmOptions::ShowModal(HWND owner) {
    // Caption "Settings", single border, only the close box; font
    // MS Sans Serif 8; the pixel layout is set in WM_INITDIALOG.
    TDialogTemplate t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, L"Settings",
                      L"MS Sans Serif", 8);
    // In declaration order, which gives the tab order of the visual one:
    // the two fields top to bottom, then Advanced..., OK and Cancel left
    // to right. Each label comes just before its field, so its access key
    // moves the focus there; OK and Cancel answer Enter and Esc.
    t.Add(L"Static", L"&Listen port:", IDC_LABEL1, SS_LEFT);
    t.Add(L"Edit", L"", IDC_EDT_PORT, WS_BORDER | WS_TABSTOP | ES_RIGHT | ES_AUTOHSCROLL);
    t.Add(L"Static", L"&Separator:", IDC_LABEL2, SS_LEFT);
    t.Add(L"Edit", L"", IDC_EDT_SEP, WS_BORDER | WS_TABSTOP | ES_RIGHT | ES_AUTOHSCROLL);
    t.Add(L"Button", L"&Advanced...", IDC_BTN_ADVANCED, WS_TABSTOP | BS_PUSHBUTTON);
    t.Add(L"Button", L"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON);
    t.Add(L"Button", L"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON);
    return ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), t.Get(), owner, DialogProc,
                                     reinterpret_cast<LPARAM>(this));
}

// A label sized to its text in the dialog's font.
TPixelRect LabelRect(HWND dlg, int id, int left, int top) {
    const SIZE size = ControlTextSize(dlg, id);
    return {id, left, top, size.cx, size.cy};
}

// The Advanced button, left of OK: 64 pixels wide (at 96 DPI) from the
// left margin, or wider towards the dialog's edge when its caption needs
// it in the font at hand.
TPixelRect AdvancedButtonRect(HWND dlg, int dpi) {
    const auto s = [dpi](int pixels) { return ScaleToDpi(pixels, dpi); };
    const TPixelRect caption = LabelRect(dlg, IDC_BTN_ADVANCED, 0, 0);
    const int left = std::clamp(s(71) - (caption.Width + s(8)), s(2), s(7));
    return {IDC_BTN_ADVANCED, left, s(56), s(71) - left, s(21)};
}

// The designed pixel layout (at 96 DPI), scaled to `dpi`; the labels
// take the size of their text in the dialog's font.
void TFmOptions::Layout(HWND dlg, int dpi) {
    const auto s = [dpi](int pixels) { return ScaleToDpi(pixels, dpi); };
    const auto at = [&](int id, int left, int top, int width, int height) {
        return TPixelRect{id, s(left), s(top), s(width), s(height)};
    };
    SetPixelLayout(dlg, s(228), s(83),
                   {
                       LabelRect(dlg, IDC_LABEL1, s(7), s(10)),
                       at(IDC_EDT_PORT, 181, 7, 40, 21),
                       LabelRect(dlg, IDC_LABEL2, s(7), s(33)),
                       at(IDC_EDT_SEP, 181, 29, 40, 21),
                       AdvancedButtonRect(dlg, dpi),
                       at(IDOK, 75, 56, 73, 21),
                       at(IDCANCEL, 148, 56, 73, 21),
                   });
}

void TFmOptions::Init(HWND dlg) {
    // The layout follows the dialog's DPI here and on WM_DPICHANGED, not
    // the system's own dialog rescaling.
    KeepDialogLayout(dlg);
    const int dpi = WindowDpi(dlg);
    if (dpi != 96) font_.Apply(dlg, dpi);
    Layout(dlg, dpi);
    ::SetWindowSubclass(::GetDlgItem(dlg, IDC_EDT_PORT), PortEditProc, 1, 0);
    // OK saves machine settings: it asks for elevation where needed.
    if (MainForm && !MainForm->Elevated()) Button_SetElevationRequiredState(::GetDlgItem(dlg, IDOK), TRUE);
    ::SetDlgItemTextW(dlg, IDC_EDT_PORT, Widen(PortText(Port)).c_str());
    ::SetDlgItemTextW(dlg, IDC_EDT_SEP, Widen(Separator).c_str());
    // Centred on the screen unless a stored position applies.
    CenterOnScreen(dlg);
    placement_.SetWindow(dlg);
    FormStorage.Restore();
}

bool TFmOptions::AcceptOk(HWND dlg) {
    const std::string portText = WindowText(::GetDlgItem(dlg, IDC_EDT_PORT));
    const std::string separator = WindowText(::GetDlgItem(dlg, IDC_EDT_SEP));
    if (std::optional<std::string> problem = SettingsProblem(portText, separator)) {
        ::MessageBoxW(dlg, Widen(*problem).c_str(), Widen(Application.Title).c_str(), MB_OK | MB_ICONWARNING);
        ::SetFocus(
            ::GetDlgItem(dlg, problem->find("port") != std::string::npos ? IDC_EDT_PORT : IDC_EDT_SEP));
        return false;
    }
    Port = PortNumber(portText);
    Separator = separator;
    return true;
}

INT_PTR CALLBACK TFmOptions::DialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = DialogForm<TFmOptions>(dlg, msg, lParam);
    switch (msg) {
        case WM_INITDIALOG: try { self->Init(dlg);
            } catch (const std::exception& e) {
                // A position value that is no text: the dialog still opens.
                Application.HandleException(e);
            }
            return TRUE;
        case WM_DPICHANGED:
            if (self)
                FollowDpiChange(dlg, wParam, lParam, self->font_, [&](int dpi) { self->Layout(dlg, dpi); });
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_BTN_ADVANCED:
                    if (HIWORD(wParam) == BN_CLICKED) self->ShowAdvanced(dlg);
                    return TRUE;
                case IDOK:
                    if (self->AcceptOk(dlg)) {
                        self->placement_.Capture();
                        ::EndDialog(dlg, IDOK);
                    }
                    return TRUE;
                case IDCANCEL:  // Cancel, Esc and the close box
                    self->placement_.Capture();
                    ::EndDialog(dlg, IDCANCEL);
                    return TRUE;
                default: break;
            }
            break;
        case WM_DESTROY:
            if (self) self->placement_.Capture();
            break;
        default: break;
    }
    return FALSE;
}

void TFmOptions::ShowAdvanced(HWND dlg) {
    if (!Advanced) {
        // Read once, when first asked for; a value the reader refuses by
        // its type is reported as at a start, and the dialog stays closed.
        try {
            AdvancedStored =
                ReadAdvancedSettings(reg::Root::LocalMachine, DMProxy->FormStorageGlobal.KeyPath());
        } catch (const std::exception& e) {
            Application.HandleException(e);
            return;
        }
        Advanced = AdvancedStored;
    }
    ShowAdvancedDialog(dlg, *Advanced);
}

// A refused key or paste: a beep and a balloon at the field, as Windows'
// number fields do.
void RefuseInPortField(HWND edit) {
    ::MessageBeep(MB_OK);
    const std::wstring text = Widen(PortFieldRefusal());
    EDITBALLOONTIP tip{sizeof tip, L"Listen port", text.c_str(), TTI_WARNING};
    ::SendMessageW(edit, EM_SHOWBALLOONTIP, 0, reinterpret_cast<LPARAM>(&tip));
}

// The clipboard's text, UTF-8; empty when it holds none.
std::string ClipboardText(HWND owner) {
    std::string text;
    if (!::OpenClipboard(owner)) return text;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
            text = Narrow(std::wstring(chars));
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

LRESULT CALLBACK TFmOptions::PortEditProc(HWND edit, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                          DWORD_PTR) {
    if (msg == WM_CHAR || msg == WM_PASTE) {
        DWORD start = 0, end = 0;
        ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        // Positions in UTF-16 units; the field holds ASCII digits only.
        const std::string text = WindowText(edit);
        if (msg == WM_CHAR) {
            if (!PortKeyAccepted(text, start, end, static_cast<char32_t>(wParam))) {
                RefuseInPortField(edit);
                return 0;
            }
        } else {
            const std::optional<std::string> result =
                PortTextAfterPaste(text, start, end, ClipboardText(edit));
            if (!result) {
                RefuseInPortField(edit);
                return 0;
            }
            // The pasted digits, the caret after them.
            ::SetWindowTextW(edit, Widen(*result).c_str());
            const DWORD caret = static_cast<DWORD>(
                result->size() - (text.size() - std::min<std::size_t>(std::max(start, end), text.size())));
            ::SendMessageW(edit, EM_SETSEL, caret, caret);
            return 0;
        }
    }
    return ::DefSubclassProc(edit, msg, wParam, lParam);
}

}  // namespace

void TMainForm::ActEditSettingsExecute() {
    // Bring the application to the front: a popup it already shows first.
    HWND popup = ::GetLastActivePopup(Handle());
    if (popup && ::IsWindowVisible(popup) && ::IsWindowEnabled(popup)) ::SetForegroundWindow(popup);
    // The tray menu stays detached while the dialog is open.
    DetachTrayMenu();
    auto dialog = std::make_unique<TFmOptions>();
    // Whatever happens from here on, the dialog's position is saved, the
    // dialog freed and the menu attached again.
    struct Finally {
        TMainForm* form;
        std::unique_ptr<TFmOptions>& dialog;
        ~Finally() {
            try {
                dialog->FormStorage.Save();
            } catch (const std::exception& e) {
                Application.HandleException(e);
            }
            dialog.reset();
            form->AttachTrayMenu();
        }
    } finally{this, dialog};

    dialog->Port = DMProxy->Options.ListenPort;
    dialog->Separator = DMProxy->Options.UserHostSeparator;
    // The dialog's position is stored under the main form's key; it is
    // restored once the dialog window exists.
    dialog->FormStorage.IniFileName = FormStorage.IniFileName;
    if (dialog->ShowModal(Handle()) != IDOK) return;
    // Accepted: the new settings are saved and applied.
    // The advanced settings go with them (written first: the apply reads
    // them), through the elevated copy where this process may not write.
    std::vector<TAdvancedValue> advanced;
    if (dialog->Advanced) advanced = ChangedAdvancedSettings(*dialog->AdvancedStored, *dialog->Advanced);
    SaveSettings(dialog->Port, dialog->Separator, advanced);
}

}  // namespace tray
