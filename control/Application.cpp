// The platform-independent part of the application object.
#include "control/Application.h"

TApplication Application;

std::string ErrorDisplayText(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

void TApplication::HandleException(const std::exception& e) {
    LastError = e.what();
    if (OnException) {
        try {
            OnException(e);
            return;
        } catch (...) {
            // Fall back to the default display.
        }
    }
    ShowException(e);
}
