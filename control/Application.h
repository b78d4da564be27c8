// The application object: the program's title, its default error display
// and its message loop.
//
// Default error display: on Windows a message box titled with the title,
// with an error icon and an OK button; on POSIX one line "title: message"
// on standard error. A message whose last character sorts after "." gets a
// full stop.
//
// Message loop: on Windows the thread's message queue until WM_QUIT (or
// Ctrl-C in a console); on POSIX the signals are the messages: SIGHUP runs
// OnHangup, SIGINT and SIGTERM leave the loop.
#pragma once

#include <exception>
#include <functional>
#include <string>

class TApplication {
public:
    std::string Title;

    // Replaces the default error display when set (the service process
    // writes errors to the event log instead).
    std::function<void(const std::exception&)> OnException;
    // POSIX: run on the loop's thread for each SIGHUP.
    std::function<void()> OnHangup;
    // The message of the last error handed to HandleException.
    std::string LastError;

    // Prepares the message loop. Call before any other thread starts: on
    // POSIX it blocks the loop's signals, and threads inherit that.
    void Initialize();
    // Shows an error: OnException when set, else the default display.
    void HandleException(const std::exception& e);
    // The default error display.
    void ShowException(const std::exception& e);
    // Runs until Terminate, WM_QUIT, Ctrl-C, SIGINT or SIGTERM.
    void Run();
    // Ends the message loop (from any thread).
    void Terminate();
};

extern TApplication Application;

// The text the error display shows for a message.
std::string ErrorDisplayText(const std::string& message);
