// Where the connection log goes on Windows: daily files in the common
// application-data folder (%ProgramData%\Brindlecote\Tarnwick), which the
// service and the tray application share. A file is opened for each line;
// the lines go through a queue with a writer thread of its own, so that a
// slow disk (or a scanner holding the file) never holds up the listener or
// a connection.
#include <windows.h>
#include <shlobj.h>

#include <memory>

#include "control/ConnectionLog.h"
#include "control/LineQueue.h"

namespace {

std::filesystem::path CommonAppDataFolder() {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return std::filesystem::path(path);
    return std::filesystem::path(L"C:\\ProgramData");
}

}  // namespace

std::filesystem::path SystemConnectionLogFolder() {
    return CommonAppDataFolder() / L"Brindlecote" / L"Tarnwick";
}

TConnectionLogWriter OpenSystemConnectionLog(int keepDays) {
    auto files = std::make_shared<TDailyLogFiles>(SystemConnectionLogFolder(), keepDays);
    // Freed with the last copy of the writer, after writing what it holds.
    auto queue = std::make_shared<TLineQueue>([files](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) files->Write(line);
    });
    return [queue](const std::string& line) { queue->Post(line); };
}
