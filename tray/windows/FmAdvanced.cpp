// The advanced settings dialog: one labelled field per row of the table
// of tray/AdvancedDialogModel.h, with a hint telling what an empty field means.
// The rows come from the table, so a new setting needs no change here.
// The layout is computed in pixels from the measured texts and designed
// lengths at 96 DPI, scaled to the dialog's DPI.
#include "tray/windows/FmAdvanced.h"

#include <algorithm>

#include "control/Application.h"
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

    HWND owner_ = nullptr;
    TDialogFont font_;
};

INT_PTR TFmAdvanced::ShowModal(HWND owner) {
    owner_ = owner;
    TDialogTemplate t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, L"Advanced Settings",
                      L"MS Sans Serif", 8);
    // Tab order: the fields top to bottom, then OK and Cancel.
    const auto& fields = AdvancedFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const WORD row = static_cast<WORD>(i);
        t.Add(L"Static", Widen(fields[i].Label), IDC_ADV_LABEL + row, SS_LEFT | SS_NOPREFIX);
        t.Add(L"Edit", L"", IDC_ADV_EDIT + row, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL);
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
    const int fieldLeft = margin + labelWidth + gap, fieldWidth = s(200);
    const int hintLeft = fieldLeft + fieldWidth + gap;
    const int width = hintLeft + hintWidth + margin;
    std::vector<TPixelRect> controls;
    for (std::size_t i = 0; i < rows; ++i) {
        const int row = static_cast<int>(i);
        const int top = margin + row * rowHeight;
        const SIZE label = ControlTextSize(dlg, IDC_ADV_LABEL + row);
        const SIZE hint = ControlTextSize(dlg, IDC_ADV_HINT + row);
        controls.push_back({IDC_ADV_LABEL + row, margin, top + s(3), static_cast<int>(label.cx),
                            static_cast<int>(label.cy)});
        controls.push_back({IDC_ADV_EDIT + row, fieldLeft, top, fieldWidth, fieldHeight});
        controls.push_back(
            {IDC_ADV_HINT + row, hintLeft, top + s(3), static_cast<int>(hint.cx), static_cast<int>(hint.cy)});
    }
    const int buttonsTop = margin + static_cast<int>(rows) * rowHeight + s(4);
    controls.push_back({IDCANCEL, width - margin - s(73), buttonsTop, s(73), fieldHeight});
    controls.push_back({IDOK, width - margin - 2 * s(73), buttonsTop, s(73), fieldHeight});
    SetPixelLayout(dlg, width, buttonsTop + fieldHeight + margin, controls);
}

void TFmAdvanced::Init(HWND dlg) {
    KeepDialogLayout(dlg);
    const int dpi = WindowDpi(dlg);
    if (dpi != 96) font_.Apply(dlg, dpi);
    Layout(dlg, dpi);
    for (std::size_t i = 0; i < Texts.size() && i < AdvancedFields().size(); ++i)
        ::SetDlgItemTextW(dlg, IDC_ADV_EDIT + static_cast<int>(i), Widen(Texts[i]).c_str());
    // Centred over the settings dialog.
    RECT o{}, r{};
    ::GetWindowRect(owner_, &o);
    ::GetWindowRect(dlg, &r);
    ::SetWindowPos(dlg, nullptr, (o.left + o.right - (r.right - r.left)) / 2,
                   (o.top + o.bottom - (r.bottom - r.top)) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool TFmAdvanced::AcceptOk(HWND dlg) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < AdvancedFields().size(); ++i)
        texts.push_back(WindowText(::GetDlgItem(dlg, IDC_ADV_EDIT + static_cast<int>(i))));
    if (std::optional<TAdvancedProblem> problem = FirstAdvancedProblem(texts)) {
        ::MessageBoxW(dlg, Widen(problem->Message).c_str(), Widen(Application.Title).c_str(),
                      MB_OK | MB_ICONWARNING);
        HWND field = ::GetDlgItem(dlg, IDC_ADV_EDIT + static_cast<int>(problem->Field));
        ::SetFocus(field);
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

}  // namespace

bool ShowAdvancedDialog(HWND owner, std::vector<std::string>& texts) {
    TFmAdvanced dialog(texts);
    if (dialog.ShowModal(owner) != IDOK) return false;
    texts = std::move(dialog.Texts);
    return true;
}

}  // namespace tray
