// The scan run's WriteLog: appends to the activity log of the run's data directory
// whatever "Log Actions" says, then leaves a copy of the whole log, as it stands
// right after this entry, in var/log/torvane/test.log below the machine root.
//
// The copy is best effort: it never fails the append. It is written to a fresh
// temporary file (created exclusively, so no symbolic link is followed) and renamed
// over test.log, which replaces a link planted there instead of writing through it.
#include "engine/scan/ThreadScanMailBoxes.h"

#include "engine/log/ActivityLog.h"
#include "platform/FileIo.h"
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
      if (R <= 0 || platform::WriteAll(OutFd, std::string_view(Buffer.data(), static_cast<std::size_t>(R))) != 0)
        return false;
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
    int Err = 0;
    platform::TTempFile Temp = platform::TTempFile::CreateUnique(Dir + "/test.log.XXXXXX", Err);
    if (!Temp.Valid()) return;
    if (::fchmod(Temp.Fd(), 0644) != 0 || !CopyRange(LogFd, Size, Temp.Fd())) return;
    if (Temp.SyncAndClose(/*Sync=*/false) == 0) Temp.RenameTo(Dir + "/test.log");
  } catch (...) {
  }
}

}  // namespace

void TThreadScanMailBoxes::WriteLog(const std::string& Message) {
  // Sessions side by side write their lines one at a time (the copy included).
  std::lock_guard<std::mutex> Lock(FLogGuard);
  AppendLogEntry(ActivityLogPath(DataDir), Message, &CopyLog);
}
