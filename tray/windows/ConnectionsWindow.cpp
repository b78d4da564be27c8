// The "Connections" window: a message line above a list view of the live
// sessions, with the columns of tray/ConnectionsModel.h. A timer reads the
// status again every second; rows are rewritten in place so the selection
// and the scroll position stay where the operator left them.
#include "tray/windows/ConnectionsWindow.h"

#include <commctrl.h>

#include <utility>
#include <vector>

#include "base/windows/wide.h"
#include "tray/ConnectionsModel.h"
#include "tray/windows/TrayIds.h"

namespace tray {

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshInterval = 1000;
constexpr int kMessageHeight = 22;

struct TWindowState {
    HWND Window = nullptr;
    HWND Message = nullptr;
    HWND List = nullptr;
    TConnectionsSource Source;
};

TWindowState State;

void SetCell(HWND list, int row, int column, const std::string& text) {
    std::wstring wide = Widen(text);
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = wide.data();
    ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void Refresh() {
    std::string problem;
    std::optional<std::vector<TConnectionRow>> rows;
    if (std::optional<std::string> json = State.Source ? State.Source(problem) : std::nullopt) {
        std::string error;
        rows = ConnectionsOf(*json, &error);
        if (!rows) problem = "The proxy's status cannot be read: " + error;
    }
    HWND list = State.List;
    if (!rows) {
        ::SetWindowTextW(State.Message, Widen(problem).c_str());
        ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        return;
    }
    const std::wstring line =
        Widen(std::to_string(rows->size()) + (rows->size() == 1 ? " session" : " sessions"));
    ::SetWindowTextW(State.Message, line.c_str());
    ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    int count = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    while (count > static_cast<int>(rows->size())) ::SendMessageW(list, LVM_DELETEITEM, --count, 0);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const int row = static_cast<int>(i);
        if (row >= count) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            wchar_t empty[] = L"";
            item.pszText = empty;
            ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        const std::vector<std::string> cells = ConnectionCells((*rows)[i]);
        for (std::size_t c = 0; c < cells.size(); ++c) SetCell(list, row, static_cast<int>(c), cells[c]);
    }
    ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(list, nullptr, TRUE);
}

void Layout(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    ::MoveWindow(State.Message, 6, 4, client.right - 12, kMessageHeight - 6, TRUE);
    ::MoveWindow(State.List, 0, kMessageHeight, client.right, client.bottom - kMessageHeight, TRUE);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SIZE: Layout(hwnd); return 0;
        case WM_TIMER:
            if (wParam == kRefreshTimer) Refresh();
            return 0;
        case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
        case WM_DESTROY:
            ::KillTimer(hwnd, kRefreshTimer);
            State = TWindowState{};
            return 0;
        default: return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

HWND ConnectionsWindowHandle() { return State.Window; }

void ShowConnectionsWindow(HWND owner, TConnectionsSource source) {
    if (State.Window) {
        ::ShowWindow(State.Window, SW_RESTORE);
        ::SetForegroundWindow(State.Window);
        return;
    }
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
    ::InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON));
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = TARNWICK_CONNECTIONS_CLASS;
    ::RegisterClassExW(&wc);  // fails harmlessly when registered before

    HWND window =
        ::CreateWindowExW(0, TARNWICK_CONNECTIONS_CLASS, L"Tarnwick Connections", WS_OVERLAPPEDWINDOW,
                          CW_USEDEFAULT, CW_USEDEFAULT, 900, 300, owner, nullptr, instance, nullptr);
    if (!window) return;
    State.Window = window;
    State.Source = std::move(source);
    HFONT font = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    State.Message =
        ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 0, 0, 0, 0, window,
                          reinterpret_cast<HMENU>(IDC_CONN_MESSAGE), instance, nullptr);
    State.List = ::CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                                   WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS, 0, 0,
                                   0, 0, window, reinterpret_cast<HMENU>(IDC_CONN_LIST), instance, nullptr);
    ::SendMessageW(State.Message, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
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

}  // namespace tray
