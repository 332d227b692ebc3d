// The journal of the mail flow (see Diagnostics.h).
#include "engine/base/Diagnostics.h"

#include <errno.h>

#include <algorithm>
#include <mutex>

#include "platform/EventLog.h"

namespace diagnostics {

namespace {

// One event source for the process, named after the program that runs the scan.
platform::HANDLE Source() {
  static std::once_flag Once;
  static platform::HANDLE Handle = nullptr;
  std::call_once(Once, [] { Handle = platform::RegisterEventSourceA(nullptr, program_invocation_short_name); });
  return Handle;
}

platform::WORD EventType(TSeverity Severity) {
  switch (Severity) {
    case TSeverity::Error: return platform::EVENTLOG_ERROR_TYPE;
    case TSeverity::Warning: return platform::EVENTLOG_WARNING_TYPE;
    case TSeverity::Information: return platform::EVENTLOG_INFORMATION_TYPE;
  }
  return platform::EVENTLOG_ERROR_TYPE;
}

}  // namespace

void Journal(TSeverity Severity, std::string_view Text) noexcept {
  try {
    const platform::HANDLE Handle = Source();
    if (Handle == nullptr) return;
    const std::string Line = Printable(Text, 2000);
    const char* Strings[] = {Line.c_str()};
    platform::ReportEventA(Handle, EventType(Severity), 0, 0, nullptr, 1, 0, Strings, nullptr);
  } catch (...) {
    // the journal is best effort
  }
}

std::string Printable(std::string_view Text, std::size_t Max, char StandIn) {
  std::string Out;
  const bool Cut = Text.size() > Max;
  Out.reserve(std::min(Text.size(), Max) + 3);
  for (const char C : Text.substr(0, Max))
    Out.push_back(static_cast<unsigned char>(C) < 0x20 || C == 0x7f ? StandIn : C);
  if (Cut) Out += "...";
  return Out;
}

}  // namespace diagnostics
