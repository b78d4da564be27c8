// Entries in the Application event log of the local machine, and the
// registration of the program as an event source.
//
// Every entry has category 0, no user and no data, an event identifier of
// the program's message table (messages.mc, generated into
// service/messages.h) and the inserts of that identifier's text. The
// entry's type follows from the severity the table gives the identifier.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/windows/wide.h"
#include "service/messages.h"

namespace svc {

// Writes one entry of the kind `eventId` under `source`, with the inserts
// of its text (%1, %2, ...). Failures are ignored: the event log is the last
// place a failure can be reported.
void LogEvent(const std::wstring& source, DWORD eventId, const std::vector<std::wstring>& inserts);
// The entry type (EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or
// EVENTLOG_INFORMATION_TYPE) of an identifier, by its severity bits.
WORD EventType(DWORD eventId);

// The text Event Viewer shows for an entry: the identifier's text in the
// message table of this program, with the inserts; empty when the table
// has no such identifier.
std::wstring EventText(DWORD eventId, const std::vector<std::wstring>& inserts);

// An entry whose text says it all: type EVENTLOG_ERROR_TYPE a failure of the
// service host (TARNWICK_EVENT_SERVICE_ERROR), EVENTLOG_WARNING_TYPE a
// warning (TARNWICK_EVENT_WARNING), any other a note (TARNWICK_EVENT_NOTE).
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
