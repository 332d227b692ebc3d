// Event log entries on syslog, or on a plain file below a test root.
#include "platform/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/HandleTable.h"
#include "platform/Root.h"
#include "platform/SysError.h"

namespace platform {

namespace {

// A registered source; only its name is kept, and it becomes the syslog ident or the line prefix.
struct TEventSource {
  std::string Name;
};

// A function-local static, so one table serves every handle in the process and is built on first
// use.
THandleTable<TEventSource>& Sources() {
  static THandleTable<TEventSource> Table;
  return Table;
}

// Any type not listed here, EVENTLOG_SUCCESS included, is written as "Success".
const char* TypeName(WORD Type) {
  switch (Type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    default: return "Success";
  }
}

// Success and unknown types both go out at LOG_INFO.
int Priority(WORD Type) {
  switch (Type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// An entry is one line wherever it lands.
std::string OneLine(std::string Text) {
  // Each CR or LF becomes one space, so "a\r\nb" turns into "a  b".
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return Text;
}

bool AppendToFile(const std::string& Line) {
  const std::filesystem::path Path = MachinePath("var/log/torvane/eventlog");
  std::error_code Ec;
  // A failure here is ignored; the open below reports it.
  std::filesystem::create_directories(Path.parent_path(), Ec);
  // O_NOFOLLOW makes the open fail if a symbolic link stands at the path; a new file gets 0640,
  // less the umask.
  const int Fd = open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (Fd < 0) return false;
  // One write per entry: O_APPEND keeps entries of several processes whole.
  const bool Ok = write(Fd, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size());
  close(Fd);
  return Ok;
}

// openlog, syslog and closelog are done under this lock, so two sources never swap idents in the
// middle of an entry.
std::mutex SyslogMutex;  // openlog's ident is process-wide

void WriteSyslog(const std::string& Ident, int Prio, const std::string& Text) {
  std::lock_guard Lock(SyslogMutex);
  openlog(Ident.c_str(), LOG_PID, LOG_DAEMON);
  syslog(Prio, "%s", Text.c_str());
  closelog();
}

}  // namespace

HANDLE RegisterEventSourceA(const char* ServerName, const char* SourceName) {
  // A non-null server name is refused, and so is a missing or empty source name.
  if (ServerName != nullptr || SourceName == nullptr || *SourceName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Sources().Add(std::make_shared<TEventSource>(TEventSource{SourceName}));
}

BOOL ReportEventA(HANDLE EventLog, WORD Type, WORD /*Category*/, DWORD /*EventId*/,
                  const void* /*UserSid*/, WORD NumStrings, DWORD /*DataSize*/,
                  const char** Strings, const void* /*RawData*/) {
  auto Source = Sources().Find(EventLog);
  if (!Source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string Text;
  // Null entries are skipped without adding a separator; a null Strings array gives an empty
  // entry.
  for (WORD I = 0; I < NumStrings && Strings != nullptr; ++I) {
    if (Strings[I] == nullptr) continue;
    if (!Text.empty()) Text += ' ';
    Text += Strings[I];
  }
  Text = OneLine(Text);
  if (UnderTestRoot()) {
    const std::string Line = Source->Name + "[" + std::to_string(getpid()) + "]: " +
                             TypeName(Type) + ": " + Text + "\n";
    // Every failure to append is reported as ERROR_ACCESS_DENIED, whatever its cause.
    if (!AppendToFile(Line)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    return 1;
  }
  // The syslog path cannot report failure, so it always returns 1.
  WriteSyslog(Source->Name, Priority(Type), Text);
  return 1;
}

BOOL DeregisterEventSource(HANDLE EventLog) {
  // An unknown handle, or one already deregistered, is refused.
  if (!Sources().Remove(EventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

}  // namespace platform
