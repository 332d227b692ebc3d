// The scan run's WriteLog: appends to the activity log of the run's data directory
// whatever "Log Actions" says, then brings the copy of the whole log, as it stands
// right after this entry, in var/log/torvane/test.log below the machine root up to
// date: lines that the hosts or another run wrote in between are in the log, so they
// reach the copy too.
//
// The copy is best effort: it never fails the append. One mirror serves the whole
// process (engine/log/LogMirror.h): it appends only what the log gained since the
// last copy, so a line costs the same whatever the size of the log, and copies the
// whole log again after a rotation or a rewrite. It runs while the log's lock is held,
// so the log cannot change under it and the runs' threads take their turns.
#include "engine/scan/ThreadScanMailBoxes.h"

#include "engine/log/ActivityLog.h"
#include "engine/log/LogMirror.h"
#include "platform/Root.h"

#include <new>

namespace {

// Never destroyed: a self-owning scan run may still be appending while the process
// runs its exit handlers.
TLogMirror& ProcessMirror() {
  alignas(TLogMirror) static unsigned char Storage[sizeof(TLogMirror)];
  static TLogMirror* const Mirror = ::new (static_cast<void*>(Storage)) TLogMirror;
  return *Mirror;
}

void CopyLog(int LogFd, off_t Size) noexcept {
  try {
    (void)ProcessMirror().Update(platform::MachinePath("var/log/torvane/test.log"), LogFd, Size);
  } catch (...) {
  }
}

}  // namespace

void TThreadScanMailBoxes::WriteLog(const std::string& Message) {
  // Sessions side by side write their lines one at a time (the copy included).
  std::lock_guard<std::mutex> Lock(FLogGuard);
  AppendLogEntry(ActivityLogPath(DataDir), Message, &CopyLog);
}
