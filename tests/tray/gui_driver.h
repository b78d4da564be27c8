// Drives the tray program from another process through the Win32 API:
// starts it, finds its windows, sends the tray icon's callback messages,
// works menus, dialogs and message boxes. Every wait is bounded.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/wait.h"

namespace tray_test {

// Waits that expect something to happen are generous (a loaded machine
// only makes them longer); those that expect nothing pass a short time.
using testing_support::kSettleMs;
using testing_support::WaitUntil;

class TrayProgram {
public:
    // Starts the program and waits for its main window (see WaitMain).
    explicit TrayProgram(int waitMs = kSettleMs);
    // The rights a program gets: those of this test program, or the limited
    // half of its administrator's token (as UAC starts programs normally).
    enum class Rights { Same, Limited };
    TrayProgram(Rights rights, int waitMs = kSettleMs);
    // Waits for the main window; whether it is there.
    bool WaitMain(int timeoutMs);
    ~TrayProgram();  // ends it if it still runs, and closes its windows' boxes
    TrayProgram(const TrayProgram&) = delete;
    TrayProgram& operator=(const TrayProgram&) = delete;

    bool Started() const { return main_ != nullptr; }
    HWND Main() const { return main_; }
    DWORD Pid() const { return info_.dwProcessId; }

    // A text the main window answers (0 hint, 1 last menu, 2 attachment,
    // 3 the last failure notice, 4 the icon; see TrayIds.h).
    std::string Query(int what);
    // Waits until Query(what) equals `text`; the last answer.
    std::string WaitQuery(int what, const std::string& text, int timeoutMs = kSettleMs);

    // The tray icon's callback, as the shell sends it.
    void Tray(UINT mouseMessage);
    // The visible popup menu of the program, or null within the time.
    HWND WaitMenu(int timeoutMs = kSettleMs);
    // Opens the menu and chooses an item: `downs` presses of Down (or, when
    // negative, of Up) and Return.
    bool Choose(int downs);
    // A visible top-level window of the program with the class #32770
    // and this caption, or null within the time.
    HWND WaitDialog(const std::string& caption, int timeoutMs = kSettleMs);
    // The text of a message box titled `caption`, closed with its button;
    // empty when none appeared in time.
    std::string DismissMessageBox(const std::string& caption = "Tarnwick", int timeoutMs = kSettleMs);

    // Waits for the process to end; its exit code, or -1.
    int WaitExit(int timeoutMs = kSettleMs);

private:
    PROCESS_INFORMATION info_{};
    HWND main_ = nullptr;
};

// The text of a visible message box of any process titled `caption`,
// closed with its button; empty when none appeared in time.
std::string DismissAnyMessageBox(const std::string& caption, int timeoutMs = kSettleMs);

// Text of a window (any process).
std::string Text(HWND window);
// Sets a control's text and sends one character to a window.
void SetText(HWND window, const std::string& text);
void SendChar(HWND window, wchar_t c);
// Presses a button of a dialog (without waiting for what it starts).
void Press(HWND dialog, int id);
// A window's rectangle in screen pixels, and a control's in the client
// area of its dialog.
RECT ScreenRect(HWND window);
RECT ClientRectOf(HWND dialog, int id);
// The control ids of a dialog in its tab order, from the first tab stop.
std::vector<int> TabOrder(HWND dialog);
// The window that has the keyboard focus in the dialog's thread.
HWND FocusOf(HWND dialog);
// Alt and a letter, as the keyboard sends them to the focused control.
void PressAccessKey(HWND dialog, wchar_t letter);

// The registry, directly, in a view: the program keeps its settings and
// window positions in the 32-bit view whichever build runs; the system's
// own keys are read in this test program's view.
inline constexpr REGSAM kProgramView = KEY_WOW64_32KEY;
inline constexpr REGSAM kNativeView = 0;
std::string RegText(HKEY root, const std::string& path, const std::string& name, REGSAM view = kProgramView);
void RegPut(HKEY root, const std::string& path, const std::string& name, const std::string& text,
            REGSAM view = kProgramView);
void RegDeleteTree(HKEY root, const std::string& path, REGSAM view = kProgramView);
std::vector<std::string> RegValueNames(HKEY root, const std::string& path, REGSAM view = kProgramView);

// A registry value as it was, put back when this object goes (also when
// the test fails): its type and bytes, or its absence; keys of the path
// that did not exist are removed again.
class SavedRegValue {
public:
    SavedRegValue(HKEY root, const std::string& path, const std::string& name, REGSAM view = kProgramView);
    ~SavedRegValue();
    SavedRegValue(const SavedRegValue&) = delete;
    SavedRegValue& operator=(const SavedRegValue&) = delete;

private:
    HKEY root_;
    REGSAM view_;
    std::string path_, name_;
    std::string missingFrom_;  // the first key of the path that did not exist
    bool existed_ = false;
    DWORD type_ = 0;
    std::vector<BYTE> data_;
};

// A program beside the test program, by its relative path.
std::wstring SiblingPath(const char* relative);

}  // namespace tray_test
