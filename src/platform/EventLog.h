// The event log: RegisterEventSourceA / ReportEventA / DeregisterEventSource.
// Entries go to syslog with the source name as ident, so they land in the journal
// (journalctl -t <source>). Under a test root (TORVANE_ROOT set) each entry is
// appended as one line to MachinePath("var/log/torvane/eventlog") instead:
// "<source>[<pid>]: <type>: <text>".
#pragma once

#include "platform/WinTypes.h"

namespace platform {

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

// ServerName must be nullptr (the local machine). Returns nullptr with the last
// error set for an empty source name.
HANDLE RegisterEventSourceA(const char* ServerName, const char* SourceName);
// Writes one entry made of the NumStrings strings joined by spaces. UserSid and raw
// data are accepted and not written.
BOOL ReportEventA(HANDLE EventLog, WORD Type, WORD Category, DWORD EventId, const void* UserSid,
                  WORD NumStrings, DWORD DataSize, const char** Strings, const void* RawData);
BOOL DeregisterEventSource(HANDLE EventLog);

}  // namespace platform
