// The scan run's WriteLog: appends to the activity log of the run's data directory
// whatever "Log Actions" says, then leaves a copy of the whole log, as it stands
// right after this entry, in var/log/torvane/test.log below the machine root.
//
// The copy is best effort: it never fails the append. It is written to a fresh
// temporary file (created exclusively, so no symbolic link is followed) and renamed
// over test.log, which replaces a link planted there instead of writing through it.
#include "engine/ThreadScanMailBoxes.h"

#include "engine/ActivityLog.h"
#include "platform/Root.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool WriteAll(int Fd, const char* Data, std::size_t Length) {
  while (Length > 0) {
    const ssize_t N = ::write(Fd, Data, Length);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Data += N;
    Length -= static_cast<std::size_t>(N);
  }
  return true;
}

bool CopyRange(int InFd, off_t Size, int OutFd) {
  off_t Offset = 0;
  while (Offset < Size) {
    const ssize_t N = ::copy_file_range(InFd, &Offset, OutFd, nullptr,
                                        static_cast<std::size_t>(Size - Offset), 0);
    if (N > 0) continue;
    if (N == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    // No in-kernel copy between these two files: copy through a buffer.
    std::vector<char> Buffer(1 << 20);
    while (Offset < Size) {
      const std::size_t Want = static_cast<std::size_t>(
          std::min<off_t>(Size - Offset, static_cast<off_t>(Buffer.size())));
      const ssize_t R = ::pread(InFd, Buffer.data(), Want, Offset);
      if (R < 0 && errno == EINTR) continue;
      if (R <= 0 || !WriteAll(OutFd, Buffer.data(), static_cast<std::size_t>(R))) return false;
      Offset += R;
    }
  }
  return true;
}

void CopyLog(int LogFd, off_t Size) noexcept {
  try {
    const std::string Dir = platform::MachinePath("var/log/torvane");
    std::error_code Ec;
    std::filesystem::create_directories(Dir, Ec);
    std::string Temp = Dir + "/test.log.XXXXXX";
    platform::TUniqueFd Out(::mkostemp(Temp.data(), O_CLOEXEC));
    if (!Out.Valid()) return;
    const bool Copied = ::fchmod(Out.Get(), 0644) == 0 && CopyRange(LogFd, Size, Out.Get());
    Out.Reset();
    if (!Copied || ::rename(Temp.c_str(), (Dir + "/test.log").c_str()) < 0) ::unlink(Temp.c_str());
  } catch (...) {
  }
}

}  // namespace

void TThreadScanMailBoxes::WriteLog(const std::string& Message) {
  AppendLogEntry(ActivityLogPath(DataDir), Message, &CopyLog);
}
