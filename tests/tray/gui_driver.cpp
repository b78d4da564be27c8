#include "gui_driver.h"

#include <string>

#include "tray/windows/TrayIds.h"

namespace tray_test {

namespace {

// Widens byte by byte with no code page conversion, so it suits ASCII text only. N() goes the
// other way and turns everything from 128 up into '?'.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string N(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

// Carries the search terms into the EnumWindows callback and the result back out; found stays null
// when nothing matches.
struct FindArgs {
    DWORD pid;
    const wchar_t* cls;
    std::wstring caption;
    HWND found;
};

BOOL CALLBACK FindTopLevel(HWND hwnd, LPARAM lp) {
    auto* a = reinterpret_cast<FindArgs*>(lp);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    // TRUE continues the enumeration and FALSE ends it, so the first match wins. The caption is
    // compared last because reading it sends a message to the other process, which can take up to
    // three seconds.
    if (pid != a->pid || !::IsWindowVisible(hwnd)) return TRUE;
    wchar_t cls[64] = {};
    ::GetClassNameW(hwnd, cls, 64);
    if (std::wstring(cls) != a->cls) return TRUE;
    if (!a->caption.empty() && W(Text(hwnd)) != a->caption) return TRUE;
    a->found = hwnd;
    return FALSE;
}

HWND FindWindowOf(DWORD pid, const wchar_t* cls, const std::string& caption) {
    FindArgs a{pid, cls, W(caption), nullptr};
    ::EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&a));
    return a.found;
}

}  // namespace

std::wstring SiblingPath(const char* relative) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    // Keeps the final separator, so for a test in C:\out\t the path "../app/x.exe" becomes
    // C:\out\t\..\app\x.exe.
    path.resize(path.find_last_of(L"\\/") + 1);
    for (const char* p = relative; *p; ++p) path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return path;
}

TrayProgram::TrayProgram(int waitMs) : TrayProgram(Rights::Same, waitMs) {}

TrayProgram::TrayProgram(Rights rights, int waitMs) {
    std::wstring exe = SiblingPath(TARNWICK_EXE_REL);
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (rights == Rights::Same) {
        if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                              &info_))
            return;
    } else {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        TOKEN_LINKED_TOKEN linked{};
        DWORD size = 0;
        const BOOL got = ::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
        ::CloseHandle(token);
        if (!got) return;
        HANDLE primary = nullptr;
        const BOOL dup = ::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr,
                                            SecurityImpersonation, TokenPrimary, &primary);
        ::CloseHandle(linked.LinkedToken);
        if (!dup) return;
        const BOOL started = ::CreateProcessAsUserW(primary, exe.c_str(), command.data(), nullptr, nullptr,
                                                    FALSE, 0, nullptr, nullptr, &si, &info_);
        ::CloseHandle(primary);
        if (!started) return;
    }
    WaitMain(waitMs);
}

bool TrayProgram::WaitMain(int timeoutMs) {
    return WaitUntil(
        [&] {
            HWND hwnd = nullptr;
            while ((hwnd = ::FindWindowExW(nullptr, hwnd, TARNWICK_MAIN_CLASS, nullptr))) {
                DWORD pid = 0;
                ::GetWindowThreadProcessId(hwnd, &pid);
                if (pid == info_.dwProcessId) {
                    main_ = hwnd;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

TrayProgram::~TrayProgram() {
    if (info_.hProcess) {
        // A zero wait only asks whether the process is still running. If so it is ended and given
        // up to five seconds to go before the handles are closed.
        if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(info_.hProcess, 1);
            ::WaitForSingleObject(info_.hProcess, 5000);
        }
        ::CloseHandle(info_.hProcess);
        ::CloseHandle(info_.hThread);
    }
}

std::string TrayProgram::Query(int what) {
    static const UINT message = ::RegisterWindowMessageW(TARNWICK_QUERY_MESSAGE);
    DWORD_PTR atom = 0;
    if (!::SendMessageTimeoutW(main_, message, static_cast<WPARAM>(what), 0, SMTO_ABORTIFHUNG, 3000, &atom) ||
        !atom)
        return "(no answer)";
    wchar_t text[256] = {};
    ::GlobalGetAtomNameW(static_cast<ATOM>(atom), text, 256);
    ::GlobalDeleteAtom(static_cast<ATOM>(atom));
    return N(text);
}

std::string TrayProgram::WaitQuery(int what, const std::string& text, int timeoutMs) {
    std::string last;
    // Keeping the last answer lets a failed comparison show what the program said instead.
    WaitUntil([&] { return (last = Query(what)) == text; }, timeoutMs);
    return last;
}

void TrayProgram::Tray(UINT mouseMessage) {
    ::PostMessageW(main_, TARNWICK_WM_TRAY, TARNWICK_TRAY_ICON_ID, mouseMessage);
}

HWND TrayProgram::WaitMenu(int timeoutMs) {
    HWND menu = nullptr;
    WaitUntil([&] { return (menu = FindWindowOf(info_.dwProcessId, L"#32768", "")) != nullptr; }, timeoutMs);
    return menu;
}

// The sign picks the direction: 2 presses Down twice, -1 presses Up once, and 0 presses Return
// alone. The keys are posted to the menu window itself, so it need not have the keyboard focus.
bool TrayProgram::Choose(int downs) {
    Tray(WM_RBUTTONUP);
    HWND menu = WaitMenu();
    if (!menu) return false;
    const WPARAM key = downs < 0 ? VK_UP : VK_DOWN;
    for (int i = 0; i < (downs < 0 ? -downs : downs); ++i) ::PostMessageW(menu, WM_KEYDOWN, key, 0);
    ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    return WaitUntil([&] { return !::IsWindowVisible(menu); });
}

HWND TrayProgram::WaitDialog(const std::string& caption, int timeoutMs) {
    HWND dialog = nullptr;
    WaitUntil([&] { return (dialog = FindWindowOf(info_.dwProcessId, L"#32770", caption)) != nullptr; },
              timeoutMs);
    return dialog;
}

std::string TrayProgram::DismissMessageBox(const std::string& caption, int timeoutMs) {
    HWND box = WaitDialog(caption, timeoutMs);
    if (!box) return {};
    // Read before the click, because the control is gone once the box closes.
    std::string text = Text(::GetDlgItem(box, 0xFFFF));  // the message box's text
    // The first button that exists is clicked, in this order: a Yes/No box gets Yes, but one that
    // also has Cancel gets Cancel.
    for (int id : {IDOK, IDCANCEL, IDYES}) {
        if (HWND button = ::GetDlgItem(box, id)) {
            ::PostMessageW(button, BM_CLICK, 0, 0);
            break;
        }
    }
    WaitUntil([&] { return !::IsWindow(box) || !::IsWindowVisible(box); });
    return text;
}

int TrayProgram::WaitExit(int timeoutMs) {
    if (!info_.hProcess ||
        ::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<int>(code);
}

namespace {

struct AnyBox {
    std::wstring caption;
    HWND found;
};

BOOL CALLBACK FindAnyBox(HWND hwnd, LPARAM lp) {
    auto* a = reinterpret_cast<AnyBox*>(lp);
    wchar_t cls[64] = {};
    ::GetClassNameW(hwnd, cls, 64);
    if (!::IsWindowVisible(hwnd) || std::wstring(cls) != L"#32770" || W(Text(hwnd)) != a->caption)
        return TRUE;
    a->found = hwnd;
    return FALSE;
}

}  // namespace

std::string DismissAnyMessageBox(const std::string& caption, int timeoutMs) {
    AnyBox a{W(caption), nullptr};
    WaitUntil(
        [&] {
            ::EnumWindows(FindAnyBox, reinterpret_cast<LPARAM>(&a));
            return a.found != nullptr;
        },
        timeoutMs);
    if (!a.found) return {};
    HWND box = a.found;
    std::string text;
    WaitUntil([&] { return !(text = Text(::GetDlgItem(box, 0xFFFF))).empty(); });
    for (int id : {IDOK, IDCANCEL, IDYES}) {
        if (HWND button = ::GetDlgItem(box, id)) {
            ::PostMessageW(button, BM_CLICK, 0, 0);
            break;
        }
    }
    WaitUntil([&] { return !::IsWindow(box) || !::IsWindowVisible(box); });
    return text;
}

std::string Text(HWND window) {
    wchar_t text[1024] = {};
    DWORD_PTR n = 0;
    ::SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 3000,
                          &n);
    return N(text);
}

void SetText(HWND window, const std::string& text) {
    const std::wstring w = W(text);
    DWORD_PTR r = 0;
    ::SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()), SMTO_ABORTIFHUNG, 3000,
                          &r);
}

void SendChar(HWND window, wchar_t c) {
    DWORD_PTR r = 0;
    ::SendMessageTimeoutW(window, WM_CHAR, c, 1, SMTO_ABORTIFHUNG, 3000, &r);
}

// Posted because a click may open a modal dialog, and a sent message would not return until that
// closed.
void Press(HWND dialog, int id) { ::PostMessageW(::GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

RECT ScreenRect(HWND window) {
    RECT r{};
    ::GetWindowRect(window, &r);
    return r;
}

RECT ClientRectOf(HWND dialog, int id) {
    RECT r = ScreenRect(::GetDlgItem(dialog, id));
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::vector<int> TabOrder(HWND dialog) {
    std::vector<int> ids;
    HWND first = ::GetNextDlgTabItem(dialog, nullptr, FALSE);
    for (HWND c = first; c && ids.size() < 64;) {
        ids.push_back(::GetDlgCtrlID(c));
        c = ::GetNextDlgTabItem(dialog, c, FALSE);
        if (c == first) break;
    }
    return ids;
}

HWND FocusOf(HWND dialog) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(dialog, nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

void PressAccessKey(HWND dialog, wchar_t letter) {
    HWND target = FocusOf(dialog);
    if (!target) target = dialog;
    // lParam: repeat count 1, the Alt key down.
    ::PostMessageW(target, WM_SYSCHAR, letter, 1 | (1 << 29));
}

std::string RegText(HKEY root, const std::string& path, const std::string& name, REGSAM view) {
    HKEY key;
    if (::RegOpenKeyExW(root, W(path).c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return "(absent)";
    wchar_t data[512] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    const LSTATUS rc = ::RegGetValueW(key, nullptr, W(name).c_str(), RRF_RT_REG_SZ, nullptr, data, &size);
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS ? N(data) : "(absent)";
}

void RegPut(HKEY root, const std::string& path, const std::string& name, const std::string& text,
            REGSAM view) {
    HKEY key;
    if (::RegCreateKeyExW(root, W(path).c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    const std::wstring w = W(text);
    ::RegSetValueExW(key, name.empty() ? nullptr : W(name).c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(w.c_str()),
                     static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

void RegDeleteTree(HKEY root, const std::string& path, REGSAM view) {
    HKEY key;
    if (::RegOpenKeyExW(root, W(path).c_str(), 0,
                        DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | view,
                        &key) != ERROR_SUCCESS)
        return;
    ::RegDeleteTreeW(key, nullptr);
    ::RegCloseKey(key);
    ::RegDeleteKeyExW(root, W(path).c_str(), view, 0);
}

std::vector<std::string> RegValueNames(HKEY root, const std::string& path, REGSAM view) {
    std::vector<std::string> names;
    HKEY key;
    if (::RegOpenKeyExW(root, W(path).c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD n = 256;
        if (::RegEnumValueW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(N(name));
    }
    ::RegCloseKey(key);
    return names;
}

SavedRegValue::SavedRegValue(HKEY root, const std::string& path, const std::string& name, REGSAM view)
    : root_(root), view_(view), path_(path), name_(name) {
    for (std::size_t at = 0; at != std::string::npos;) {
        at = path.find('\\', at + 1);
        const std::string prefix = path.substr(0, at);
        HKEY key;
        if (::RegOpenKeyExW(root, W(prefix).c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
            missingFrom_ = prefix;
            return;
        }
        ::RegCloseKey(key);
    }
    HKEY key;
    if (::RegOpenKeyExW(root, W(path).c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return;
    const std::wstring value = W(name);
    const wchar_t* valueName = name.empty() ? nullptr : value.c_str();
    DWORD size = 0;
    if (::RegQueryValueExW(key, valueName, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
        data_.resize(size);
        existed_ = ::RegQueryValueExW(key, valueName, nullptr, &type_, data_.data(), &size) == ERROR_SUCCESS;
        data_.resize(size);
    }
    ::RegCloseKey(key);
}

SavedRegValue::~SavedRegValue() {
    if (!missingFrom_.empty()) {
        RegDeleteTree(root_, missingFrom_, view_);
        return;
    }
    HKEY key;
    if (::RegOpenKeyExW(root_, W(path_).c_str(), 0, KEY_SET_VALUE | view_, &key) != ERROR_SUCCESS) return;
    const std::wstring value = W(name_);
    const wchar_t* valueName = name_.empty() ? nullptr : value.c_str();
    if (existed_)
        ::RegSetValueExW(key, valueName, 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    else
        ::RegDeleteValueW(key, valueName);
    ::RegCloseKey(key);
}

}  // namespace tray_test
