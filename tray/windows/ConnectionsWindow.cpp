// The "Connections" window: a message line above a list view of the live
// sessions, with the columns of tray/ConnectionsModel.h, and beside the
// line the offer to show the service's sessions as administrator when
// tray/ConnectionsModel.h says so. A timer reads the status again every
// second; rows are rewritten in place so the selection and the scroll
// position stay where the operator left them.
#include "tray/windows/ConnectionsWindow.h"

#include <commctrl.h>

#include <cwctype>
#include <exception>
#include <utility>
#include <vector>

#include "base/windows/wide.h"
#include "control/Application.h"
#include "service/ServiceApplication.h"
#include "service/StatusPipe.h"
#include "tray/Elevation.h"
#include "tray/windows/TrayIds.h"
#include "tray/windows/WindowClass.h"

namespace tray {

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshInterval = 1000;
constexpr int kMessageHeight = 22;
// With the offer the line is as tall as its button.
constexpr int kOfferHeight = 34, kButtonWidth = 190, kButtonHeight = 26;
// The access key of the offer's button ("Show as &administrator...").
constexpr wchar_t kOfferKey = L'a';

struct TWindowState {
    HWND Window = nullptr;
    HWND Message = nullptr;
    HWND List = nullptr;
    HWND Offer = nullptr;
    TConnectionsSource Source;
    TConnectionsWindowOptions Options;
    bool Offering = false;
    bool Elevating = false;
};

TWindowState State;

void SetCell(HWND list, int row, int column, const std::string& text) {
    std::wstring wide = Widen(text);
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = wide.data();
    ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void Layout(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    const int top = State.Offering ? kOfferHeight : kMessageHeight;
    const int messageWidth = client.right - 12 - (State.Offering ? kButtonWidth + 8 : 0);
    ::MoveWindow(State.Message, 6, (top - (kMessageHeight - 6)) / 2, messageWidth, kMessageHeight - 6, TRUE);
    ::MoveWindow(State.Offer, client.right - 6 - kButtonWidth, (top - kButtonHeight) / 2, kButtonWidth,
                 kButtonHeight, TRUE);
    ::MoveWindow(State.List, 0, top, client.right, client.bottom - top, TRUE);
}

void Refresh() {
    const TStatusReading reading = State.Source ? State.Source() : TStatusReading{};
    TConnectionsView view = ConnectionsViewOf(reading, State.Options.Reader);
    if (!State.Options.Elevate) view.OfferElevation = false;
    ::SetWindowTextW(State.Message, Widen(view.Message).c_str());
    if (view.OfferElevation != State.Offering) {
        State.Offering = view.OfferElevation;
        ::ShowWindow(State.Offer, State.Offering ? SW_SHOW : SW_HIDE);
        Layout(State.Window);
    }
    HWND list = State.List;
    if (!view.Rows) {
        ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        return;
    }
    const std::vector<TConnectionRow>& rows = *view.Rows;
    ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    int count = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    while (count > static_cast<int>(rows.size())) ::SendMessageW(list, LVM_DELETEITEM, --count, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int row = static_cast<int>(i);
        if (row >= count) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            wchar_t empty[] = L"";
            item.pszText = empty;
            ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        const std::vector<std::string> cells = ConnectionCells(rows[i]);
        for (std::size_t c = 0; c < cells.size(); ++c) SetCell(list, row, static_cast<int>(c), cells[c]);
    }
    ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(list, nullptr, TRUE);
}

// The offer's button: the elevated copy takes over and this window goes;
// a cancelled prompt changes nothing; a failure says what failed.
void Elevate() {
    if (!State.Offering || State.Elevating || !State.Options.Elevate) return;
    State.Elevating = true;
    // A copy: the window (and its options) may go while the system asks.
    const std::function<bool()> elevate = State.Options.Elevate;
    bool started = false;
    try {
        started = elevate();
    } catch (const std::exception& e) {
        ::MessageBoxW(State.Window, Widen(e.what()).c_str(), Widen(Application.Title).c_str(),
                      MB_OK | MB_ICONERROR);
    }
    State.Elevating = false;
    if (started && State.Window) ::DestroyWindow(State.Window);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SIZE: Layout(hwnd); return 0;
        case WM_TIMER:
            if (wParam == kRefreshTimer) Refresh();
            return 0;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_CONN_ELEVATE && HIWORD(wParam) == BN_CLICKED) Elevate();
            return 0;
        case WM_SYSCOMMAND:
            // Alt and a letter in any of the window's controls arrive here:
            // the window has no menu, the button's access key is the one.
            if ((wParam & 0xFFF0) == SC_KEYMENU && State.Offering &&
                std::towlower(static_cast<wint_t>(lParam)) == kOfferKey) {
                Elevate();
                return 0;
            }
            return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
        case WM_DESTROY: {
            ::KillTimer(hwnd, kRefreshTimer);
            const bool quit = State.Options.QuitOnClose;
            State = TWindowState{};
            if (quit) ::PostQuitMessage(0);
            return 0;
        }
        default: return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

HWND ConnectionsWindowHandle() { return State.Window; }

void ShowConnectionsWindow(HWND owner, TConnectionsSource source, TConnectionsWindowOptions options) {
    if (State.Window) {
        ::ShowWindow(State.Window, SW_RESTORE);
        ::SetForegroundWindow(State.Window);
        return;
    }
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&icc);
    RegisterTrayWindowClass(TARNWICK_CONNECTIONS_CLASS, WindowProc);

    HWND window =
        ::CreateWindowExW(0, TARNWICK_CONNECTIONS_CLASS, L"Tarnwick Connections", WS_OVERLAPPEDWINDOW,
                          CW_USEDEFAULT, CW_USEDEFAULT, 900, 300, owner, nullptr, instance, nullptr);
    if (!window) return;
    State.Window = window;
    State.Source = std::move(source);
    State.Options = std::move(options);
    HFONT font = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    State.Message =
        ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 0, 0, 0, 0, window,
                          reinterpret_cast<HMENU>(IDC_CONN_MESSAGE), instance, nullptr);
    State.Offer =
        ::CreateWindowExW(0, L"BUTTON", L"Show as &administrator...", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON,
                          0, 0, 0, 0, window, reinterpret_cast<HMENU>(IDC_CONN_ELEVATE), instance, nullptr);
    State.List = ::CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                                   WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS, 0, 0,
                                   0, 0, window, reinterpret_cast<HMENU>(IDC_CONN_LIST), instance, nullptr);
    for (HWND control : {State.Message, State.Offer})
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // The shield: pressing the button asks the system for an administrator.
    ::SendMessageW(State.Offer, BCM_SETSHIELD, 0, TRUE);
    ::SendMessageW(State.List, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    const std::vector<std::string>& columns = ConnectionColumns();
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::wstring title = Widen(columns[c]);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        // Addresses with their ports and TLS texts need the room.
        column.cx = c == 0 ? 40 : c == 1 || c == 3 || c == 4 ? 140 : c == 5 || c == 6 ? 110 : 80;
        column.pszText = title.data();
        column.iSubItem = static_cast<int>(c);
        ::SendMessageW(State.List, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
    }
    Layout(window);
    Refresh();
    ::SetTimer(window, kRefreshTimer, kRefreshInterval, nullptr);
    ::ShowWindow(window, SW_SHOW);
    ::SetForegroundWindow(window);
}

TStatusReading ReadServiceStatus() {
    DWORD code = NO_ERROR;
    if (std::optional<std::string> status = ReadStatusPipe(kStatusPipeName, code))
        return {TStatusOutcome::Data, std::move(*status)};
    // Only Administrators and SYSTEM may open the pipe; it is there only
    // while the service runs.
    const TStatusOutcome outcome = code == ERROR_ACCESS_DENIED    ? TStatusOutcome::Refused
                                   : code == ERROR_FILE_NOT_FOUND ? TStatusOutcome::NoService
                                                                  : TStatusOutcome::Failed;
    return {outcome, SystemErrorText(code)};
}

int ShowServiceConnectionsUntilClosed(const TConnectionsReader& reader) {
    TConnectionsWindowOptions options;
    options.Reader = reader;
    options.Reader.ElevatedCopy = true;
    options.QuitOnClose = true;
    ShowConnectionsWindow(nullptr, ReadServiceStatus, std::move(options));
    if (!State.Window) return kElevatedFailed;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return kElevatedDone;
}

}  // namespace tray
