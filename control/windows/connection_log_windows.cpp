// Where the connection log goes on Windows: daily files in the common
// application-data folder (%ProgramData%\Brindlecote\Tarnwick), which the
// service and the tray application share.
#include <windows.h>
#include <shlobj.h>

#include <memory>

#include "control/ConnectionLog.h"

namespace {

std::filesystem::path CommonAppDataFolder() {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return std::filesystem::path(path);
    return std::filesystem::path(L"C:\\ProgramData");
}

}  // namespace

TConnectionLogWriter OpenSystemConnectionLog(int keepDays) {
    auto files = std::make_shared<TDailyLogFiles>(
        CommonAppDataFolder() / L"Brindlecote" / L"Tarnwick", keepDays);
    return [files](const std::string& line) { files->Write(line); };
}
