// Windows part of the application object: message boxes for errors, and
// the message loop of the thread that initialised the application. Ctrl-C
// in a console ends the loop as WM_QUIT does.
#include "control/Application.h"

#include <windows.h>
#include "base/windows/wide.h"

#include <atomic>
#include <string>

namespace {

std::atomic<DWORD> loopThread{0};

BOOL WINAPI ConsoleControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        Application.Terminate();
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void TApplication::Initialize() {
    loopThread = ::GetCurrentThreadId();
    MSG msg;
    // Creates this thread's message queue, so that WM_QUIT posted before
    // the loop starts is not lost.
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    ::SetConsoleCtrlHandler(ConsoleControl, TRUE);
}

void TApplication::ShowException(const std::exception& e) {
    const std::wstring text = Widen(ErrorDisplayText(e.what()));
    const std::wstring title = Widen(Title);
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

void TApplication::Run() {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

void TApplication::Terminate() {
    if (DWORD thread = loopThread.load()) ::PostThreadMessageW(thread, WM_QUIT, 0, 0);
}
