// Event-log entries and event-source registration.
#include "service/EventLog.h"

namespace svc {

// Writes event-log entries, renders their text and maintains the registry key that ties a source
// name to a message file. The text overloads of LogEvent end in the one that takes an identifier
// and inserts, and the entry's type comes from the identifier's top two bits: 0xC0000001 >> 30 is
// 3, an error, while 0 and 1 both mean information. No state is kept between calls, and a log or
// key handle is closed by the function that opened it.
WORD EventType(DWORD eventId) {
    switch (eventId >> 30) {
        case 3: return EVENTLOG_ERROR_TYPE;
        case 2: return EVENTLOG_WARNING_TYPE;
        default: return EVENTLOG_INFORMATION_TYPE;
    }
}

void LogEvent(const std::wstring& source, DWORD eventId, const std::vector<std::wstring>& inserts) {
    HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
    if (!log) return;
    // These pointers borrow the buffers of inserts, which must stay unchanged until ReportEventW
    // returns.
    std::vector<const wchar_t*> strings;
    for (const std::wstring& insert : inserts) strings.push_back(insert.c_str());
    ::ReportEventW(log, EventType(eventId), 0, eventId, nullptr, static_cast<WORD>(strings.size()), 0,
                   strings.empty() ? nullptr : strings.data(), nullptr);
    ::DeregisterEventSource(log);
}

std::wstring EventText(DWORD eventId, const std::vector<std::wstring>& inserts) {
    std::vector<DWORD_PTR> args;
    // FORMAT_MESSAGE_ARGUMENT_ARRAY reads pointer-sized values, so %1 takes args[0]. No count is
    // passed along: the caller must give at least as many inserts as the text refers to.
    for (const std::wstring& insert : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(insert.c_str()));
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        ::GetModuleHandleW(nullptr), eventId, 0, reinterpret_cast<LPWSTR>(&buffer), 0,
        args.empty() ? nullptr : reinterpret_cast<va_list*>(args.data()));
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    return text;
}

void LogEvent(const std::wstring& source, const std::wstring& text, WORD type) {
    // Only the identifier is passed on; the other overload derives the type from it again through
    // EventType.
    const DWORD id = type == EVENTLOG_ERROR_TYPE     ? TARNWICK_EVENT_SERVICE_ERROR
                     : type == EVENTLOG_WARNING_TYPE ? TARNWICK_EVENT_WARNING
                                                     : TARNWICK_EVENT_NOTE;
    LogEvent(source, id, {text});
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
    // The size counts the terminating null, as a registry string needs: a path of 10 characters is
    // stored as (10 + 1) * 2 = 22 bytes.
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
    // A key that was never there counts as removed, so a repeated call succeeds too.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace svc
