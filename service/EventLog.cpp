// Event-log entries and event-source registration.
#include "service/EventLog.h"

namespace svc {

void LogEvent(const std::wstring& source, const std::wstring& text, WORD type) {
    HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
    if (!log) return;
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(log, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(log);
}

void LogEvent(const std::wstring& source, const std::string& text, WORD type) {
    LogEvent(source, Widen(text), type);
}

std::wstring EventSourceKey(const std::wstring& source) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
}

bool RegisterEventSource(const std::wstring& source, const std::wstring& messageFile) {
    HKEY key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str(), 0, nullptr,
                          REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    const bool ok =
        ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                         reinterpret_cast<const BYTE*>(messageFile.c_str()),
                         static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
        ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                         sizeof types) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return ok;
}

bool UnregisterEventSource(const std::wstring& source) {
    const LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace svc
