// The advanced settings dialog: one labelled field per row of the table
// of tray/AdvancedDialogModel.h, with a hint telling what an empty field means.
// The rows come from the table, so a new setting needs no change here: a
// row's kind gives its control (a text field, a check box, a drop-down, or
// a field with a Browse button), its label gets an access key, and the
// texts are trimmed before they are checked and kept.
// The layout is computed in pixels from the measured texts and designed
// lengths at 96 DPI, scaled to the dialog's DPI.
#include "tray/windows/FmAdvanced.h"

#include <windows.h>
#include <commdlg.h>

#include <algorithm>

#include "control/Application.h"
#include "control/SettingTexts.h"
#include "tray/AdvancedDialogModel.h"
#include "tray/windows/DialogTemplate.h"
#include "tray/windows/Dpi.h"
#include "tray/windows/TrayIds.h"

namespace tray {

namespace {

class TFmAdvanced {
public:
    explicit TFmAdvanced(std::vector<std::string> texts) : Texts(std::move(texts)) {}
    std::vector<std::string> Texts;

    INT_PTR ShowModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
    void Init(HWND dlg);
    void Layout(HWND dlg, int dpi);
    bool AcceptOk(HWND dlg);

    void Browse(HWND dlg, int row);

    HWND owner_ = nullptr;
    TDialogFont font_;
    // The state each check box and drop-down opened with.
    std::vector<LRESULT> opened_;
};

INT_PTR TFmAdvanced::ShowModal(HWND owner) {
    owner_ = owner;
    TDialogTemplate t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, L"Advanced Settings",
                      L"MS Sans Serif", 8);
    // Tab order: the fields top to bottom (a Browse button after its
    // field), then OK and Cancel. Each label comes before its field, so
    // that its access key moves there; "b" is Browse's.
    const auto& fields = AdvancedFields();
    const std::vector<std::string> labels = AccessKeyLabels("b");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const WORD row = static_cast<WORD>(i);
        t.Add(L"Static", Widen(labels[i]), IDC_ADV_LABEL + row, SS_LEFT);
        switch (fields[i].Field) {
            case TSettingField::kSwitch:
                t.Add(L"Button", L"", IDC_ADV_EDIT + row, WS_TABSTOP | BS_AUTOCHECKBOX);
                break;
            case TSettingField::kChoice:
                t.Add(L"ComboBox", L"", IDC_ADV_EDIT + row, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST);
                break;
            default: t.Add(L"Edit", L"", IDC_ADV_EDIT + row, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL); break;
        }
        if (fields[i].Field == TSettingField::kFile)
            t.Add(L"Button", L"&Browse...", IDC_ADV_BROWSE + row, WS_TABSTOP | BS_PUSHBUTTON);
        t.Add(L"Static", Widen(HintOf(fields[i])), IDC_ADV_HINT + row, SS_LEFT | SS_NOPREFIX);
    }
    t.Add(L"Button", L"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON);
    t.Add(L"Button", L"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON);
    return ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), t.Get(), owner, DialogProc,
                                     reinterpret_cast<LPARAM>(this));
}

void TFmAdvanced::Layout(HWND dlg, int dpi) {
    const auto s = [dpi](int pixels) { return ScaleToDpi(pixels, dpi); };
    const std::size_t rows = AdvancedFields().size();
    int labelWidth = 0, hintWidth = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        labelWidth = std::max(labelWidth,
                              static_cast<int>(ControlTextSize(dlg, IDC_ADV_LABEL + static_cast<int>(i)).cx));
        hintWidth = std::max(hintWidth,
                             static_cast<int>(ControlTextSize(dlg, IDC_ADV_HINT + static_cast<int>(i)).cx));
    }
    const int margin = s(7), gap = s(8), rowHeight = s(26), fieldHeight = s(21);
    const int fieldLeft = margin + labelWidth + gap, fieldWidth = s(200), browseWidth = s(73);
    const int hintLeft = fieldLeft + fieldWidth + gap;
    // A Browse button sits between its field and its hint.
    int width = hintLeft + hintWidth + margin;
    for (std::size_t i = 0; i < rows; ++i)
        if (AdvancedFields()[i].Field == TSettingField::kFile)
            width = std::max(
                width, hintLeft + browseWidth + gap +
                           static_cast<int>(ControlTextSize(dlg, IDC_ADV_HINT + static_cast<int>(i)).cx) +
                           margin);
    std::vector<TPixelRect> controls;
    for (std::size_t i = 0; i < rows; ++i) {
        const int row = static_cast<int>(i);
        const int top = margin + row * rowHeight;
        const SIZE label = ControlTextSize(dlg, IDC_ADV_LABEL + row);
        const SIZE hint = ControlTextSize(dlg, IDC_ADV_HINT + row);
        controls.push_back({IDC_ADV_LABEL + row, margin, top + s(3), static_cast<int>(label.cx),
                            static_cast<int>(label.cy)});
        const TSettingField kind = AdvancedFields()[i].Field;
        int left = hintLeft;
        if (kind == TSettingField::kSwitch) {
            controls.push_back({IDC_ADV_EDIT + row, fieldLeft, top, fieldHeight, fieldHeight});
        } else if (kind == TSettingField::kChoice) {
            // A drop-down's height is that of its open list.
            controls.push_back({IDC_ADV_EDIT + row, fieldLeft, top, fieldWidth, fieldHeight + s(120)});
        } else {
            controls.push_back({IDC_ADV_EDIT + row, fieldLeft, top, fieldWidth, fieldHeight});
        }
        if (kind == TSettingField::kFile) {
            controls.push_back({IDC_ADV_BROWSE + row, hintLeft, top, browseWidth, fieldHeight});
            left += browseWidth + gap;
        }
        controls.push_back(
            {IDC_ADV_HINT + row, left, top + s(3), static_cast<int>(hint.cx), static_cast<int>(hint.cy)});
    }
    const int buttonsTop = margin + static_cast<int>(rows) * rowHeight + s(4);
    controls.push_back({IDCANCEL, width - margin - s(73), buttonsTop, s(73), fieldHeight});
    controls.push_back({IDOK, width - margin - 2 * s(73), buttonsTop, s(73), fieldHeight});
    SetPixelLayout(dlg, width, buttonsTop + fieldHeight + margin, controls);
    // A closed drop-down takes its height from its font: brought to the
    // fields' height, so the rows line up.
    for (std::size_t i = 0; i < rows; ++i) {
        if (AdvancedFields()[i].Field != TSettingField::kChoice) continue;
        HWND combo = ::GetDlgItem(dlg, IDC_ADV_EDIT + static_cast<int>(i));
        RECT r{};
        ::GetWindowRect(combo, &r);
        const LRESULT item = ::SendMessageW(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
        if (item > 0 && r.bottom - r.top != fieldHeight)
            ::SendMessageW(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1),
                           std::max<LRESULT>(1, item + fieldHeight - (r.bottom - r.top)));
    }
}

void TFmAdvanced::Init(HWND dlg) {
    KeepDialogLayout(dlg);
    const int dpi = WindowDpi(dlg);
    if (dpi != 96) font_.Apply(dlg, dpi);
    Layout(dlg, dpi);
    const auto& fields = AdvancedFields();
    opened_.assign(fields.size(), 0);
    for (std::size_t i = 0; i < Texts.size() && i < fields.size(); ++i) {
        HWND control = ::GetDlgItem(dlg, IDC_ADV_EDIT + static_cast<int>(i));
        switch (fields[i].Field) {
            case TSettingField::kSwitch:
                opened_[i] = SwitchChecked(fields[i], Texts[i]) ? BST_CHECKED : BST_UNCHECKED;
                ::SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(opened_[i]), 0);
                break;
            case TSettingField::kChoice:
                for (const std::string& choice : ChoicesOf(fields[i]))
                    ::SendMessageW(control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(choice).c_str()));
                opened_[i] = static_cast<LRESULT>(ChoiceIndex(fields[i], Texts[i]));
                ::SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(opened_[i]), 0);
                break;
            default: ::SetWindowTextW(control, Widen(Texts[i]).c_str()); break;
        }
    }
    // Centred over the settings dialog.
    RECT o{}, r{};
    ::GetWindowRect(owner_, &o);
    ::GetWindowRect(dlg, &r);
    ::SetWindowPos(dlg, nullptr, (o.left + o.right - (r.right - r.left)) / 2,
                   (o.top + o.bottom - (r.bottom - r.top)) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool TFmAdvanced::AcceptOk(HWND dlg) {
    const auto& fields = AdvancedFields();
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        HWND control = ::GetDlgItem(dlg, IDC_ADV_EDIT + static_cast<int>(i));
        const std::string before = i < Texts.size() ? Texts[i] : std::string();
        if (fields[i].Field == TSettingField::kSwitch) {
            const LRESULT now = ::SendMessageW(control, BM_GETCHECK, 0, 0);
            texts.push_back(now == opened_[i] ? before : now == BST_CHECKED ? "1" : "0");
        } else if (fields[i].Field == TSettingField::kChoice) {
            const LRESULT now = ::SendMessageW(control, CB_GETCURSEL, 0, 0);
            const std::vector<std::string> choices = ChoicesOf(fields[i]);
            texts.push_back(now == opened_[i] || now < 0 || static_cast<std::size_t>(now) >= choices.size()
                                ? before
                                : choices[static_cast<std::size_t>(now)]);
        } else {
            texts.push_back(TrimBlanks(WindowText(control)));
        }
    }
    if (std::optional<TAdvancedProblem> problem = FirstAdvancedProblem(texts)) {
        ::MessageBoxW(dlg, Widen(FieldMessage(fields[problem->Field], problem->Message)).c_str(),
                      Widen(Application.Title).c_str(), MB_OK | MB_ICONWARNING);
        HWND field = ::GetDlgItem(dlg, IDC_ADV_EDIT + static_cast<int>(problem->Field));
        ::SetFocus(field);
        if (fields[problem->Field].Field == TSettingField::kText ||
            fields[problem->Field].Field == TSettingField::kFile)
            ::SendMessageW(field, EM_SETSEL, 0, -1);
        return false;
    }
    Texts = std::move(texts);
    return true;
}

INT_PTR CALLBACK TFmAdvanced::DialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = DialogForm<TFmAdvanced>(dlg, msg, lParam);
    switch (msg) {
        case WM_INITDIALOG: self->Init(dlg); return TRUE;
        case WM_DPICHANGED:
            if (self)
                FollowDpiChange(dlg, wParam, lParam, self->font_, [&](int dpi) { self->Layout(dlg, dpi); });
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) >= IDC_ADV_BROWSE && LOWORD(wParam) < IDC_ADV_BROWSE + 100 &&
                HIWORD(wParam) == BN_CLICKED) {
                self->Browse(dlg, LOWORD(wParam) - IDC_ADV_BROWSE);
                return TRUE;
            }
            switch (LOWORD(wParam)) {
                case IDOK:
                    if (self->AcceptOk(dlg)) ::EndDialog(dlg, IDOK);
                    return TRUE;
                case IDCANCEL:  // Cancel, Esc and the close box
                    ::EndDialog(dlg, IDCANCEL);
                    return TRUE;
                default: break;
            }
            break;
        default: break;
    }
    return FALSE;
}

// A file chosen in the system's Open dialog goes into the row's field.
void TFmAdvanced::Browse(HWND dlg, int row) {
    HWND field = ::GetDlgItem(dlg, IDC_ADV_EDIT + row);
    std::wstring path = Widen(TrimBlanks(WindowText(field)));
    path.resize(std::max<std::size_t>(path.size() + 1, 32768), L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = dlg;
    ofn.lpstrFilter = L"Certificates (*.pem;*.crt;*.cer)\0*.pem;*.crt;*.cer\0All files (*.*)\0*.*\0";
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!::GetOpenFileNameW(&ofn)) return;
    ::SetWindowTextW(field, path.c_str());
    ::SetFocus(field);
}

}  // namespace

bool ShowAdvancedDialog(HWND owner, std::vector<std::string>& texts) {
    TFmAdvanced dialog(texts);
    if (dialog.ShowModal(owner) != IDOK) return false;
    texts = std::move(dialog.Texts);
    return true;
}

}  // namespace tray
