// Server failures handed from the server's threads to the tray window.
#include "tray/windows/ServerErrorNotice.h"

#include <mutex>
#include <stdexcept>

#include "control/Application.h"
#include "tray/windows/TrayIds.h"

namespace tray {
namespace {

std::mutex lock;
HWND window = nullptr;
std::string posted;
bool busy = false;  // a line is posted or on screen

}  // namespace

void SetServerErrorWindow(HWND target) {
    std::lock_guard<std::mutex> lk(lock);
    window = target;
}

void PostServerError(const std::string& line) {
    std::lock_guard<std::mutex> lk(lock);
    if (!window || busy) return;
    posted = line;
    busy = ::PostMessageW(window, TARNWICK_WM_SERVER_ERROR, 0, 0) != FALSE;
}

void ShowPostedServerError() {
    std::string line;
    {
        std::lock_guard<std::mutex> lk(lock);
        if (!busy) return;
        line = posted;
    }
    Application.HandleException(std::runtime_error(line));
    std::lock_guard<std::mutex> lk(lock);
    busy = false;
}

}  // namespace tray
