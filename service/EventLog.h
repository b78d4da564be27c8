// Entries in the Application event log of the local machine, and the
// registration of the program as an event source.
//
// Every entry has category 0 and event identifier 0, no user and no data,
// and one text. The program's message table (messages.mc) gives identifier
// 0 the text "%1", so Event Viewer shows the entry's own text.
#pragma once

#include <windows.h>

#include <string>

#include "base/windows/wide.h"

namespace svc {

// Writes one entry under `source`; type is EVENTLOG_ERROR_TYPE,
// EVENTLOG_WARNING_TYPE or EVENTLOG_INFORMATION_TYPE. Failures are
// ignored: the event log is the last place a failure can be reported.
void LogEvent(const std::wstring& source, const std::wstring& text, WORD type = EVENTLOG_ERROR_TYPE);
// The same with UTF-8 text.
void LogEvent(const std::wstring& source, const std::string& text, WORD type = EVENTLOG_ERROR_TYPE);

// The registry key of an event source in the Application log, below
// HKEY_LOCAL_MACHINE.
std::wstring EventSourceKey(const std::wstring& source);
// Registers `source` with the message table of `messageFile` (the
// executable). Whether it succeeded.
bool RegisterEventSource(const std::wstring& source, const std::wstring& messageFile);
// Removes the registration of `source`. Whether it is gone.
bool UnregisterEventSource(const std::wstring& source);

}  // namespace svc
