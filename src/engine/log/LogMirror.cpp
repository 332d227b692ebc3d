// Keeping a copy of the activity log up to date: see LogMirror.h.
//
// The tail check guards against a log that was cut short and grew again to at least
// its old size between two updates (device, inode and size alone would call it the
// same log): its bytes just before the copied point are then other entries, with
// other times, and the whole log is copied.
#include "engine/log/LogMirror.h"

#include "platform/FileIo.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::TUniqueFd;

constexpr off_t TailLength = 256;
constexpr std::size_t BufferSize = 1 << 20;

std::string FolderOf(const std::string& Path) {
  const auto Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  if (Slash == 0) return "/";
  return Path.substr(0, Slash);
}

bool SameTime(const timespec& A, const timespec& B) { return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec; }

// Reads Length bytes of Fd at Offset into Out; false when they cannot all be read.
bool ReadAt(int Fd, off_t Offset, off_t Length, std::string& Out) {
  Out.assign(static_cast<std::size_t>(Length), '\0');
  off_t Done = 0;
  while (Done < Length) {
    const ssize_t N = ::pread(Fd, Out.data() + Done, static_cast<std::size_t>(Length - Done), Offset + Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += N;
  }
  return true;
}

// Copies the log's bytes [From, To) to OutFd at the same offsets. False when the log
// ends before To or a write fails.
bool CopyRange(int InFd, off_t From, off_t To, int OutFd) {
  off_t In = From, Out = From;
  while (In < To) {
    const ssize_t N = ::copy_file_range(InFd, &In, OutFd, &Out, static_cast<std::size_t>(To - In), 0);
    if (N > 0) continue;
    if (N == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    // No in-kernel copy between these two files: copy through a buffer.
    std::vector<char> Buffer(BufferSize);
    while (In < To) {
      const auto Want = static_cast<std::size_t>(std::min<off_t>(To - In, static_cast<off_t>(Buffer.size())));
      const ssize_t R = ::pread(InFd, Buffer.data(), Want, In);
      if (R < 0 && errno == EINTR) continue;
      if (R <= 0) return false;
      for (ssize_t Done = 0; Done < R;) {
        const ssize_t W = ::pwrite(OutFd, Buffer.data() + Done, static_cast<std::size_t>(R - Done), Out);
        if (W < 0 && errno == EINTR) continue;
        if (W <= 0) return false;
        Done += W;
        Out += W;
      }
      In += R;
    }
  }
  return true;
}

}  // namespace

TLogMirror::TResult TLogMirror::Update(const std::string& CopyPath, int LogFd, off_t Size) noexcept {
  try {
    std::lock_guard<std::mutex> Guard(FGuard);
    struct stat LogSt {};
    if (::fstat(LogFd, &LogSt) < 0) {
      FState.Valid = false;
      return TResult::Failed;
    }
    if (AppendNew(CopyPath, LogFd, LogSt, Size)) return TResult::Appended;
    FState.Valid = false;
    return CopyWhole(CopyPath, LogFd, LogSt, Size) ? TResult::Copied : TResult::Failed;
  } catch (...) {
    return TResult::Failed;
  }
}

bool TLogMirror::AppendNew(const std::string& CopyPath, int LogFd, const struct stat& LogSt, off_t Size) {
  const TState& S = FState;
  if (!S.Valid || S.CopyPath != CopyPath || LogSt.st_dev != S.LogDev || LogSt.st_ino != S.LogIno ||
      Size < S.Copied)
    return false;
  std::string Tail;
  if (!ReadAt(LogFd, S.Copied - static_cast<off_t>(S.Tail.size()), static_cast<off_t>(S.Tail.size()), Tail) ||
      Tail != S.Tail)
    return false;

  // Not followed when it is a link; a FIFO is not waited on.
  TUniqueFd Copy;
  do Copy.Reset(::open(CopyPath.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  while (!Copy.Valid() && errno == EINTR);
  if (!Copy.Valid()) return false;
  struct stat CopySt {};
  if (::fstat(Copy.Get(), &CopySt) < 0 || !S_ISREG(CopySt.st_mode) || CopySt.st_nlink != 1 ||
      CopySt.st_dev != S.CopyDev || CopySt.st_ino != S.CopyIno || CopySt.st_size != S.Copied ||
      !SameTime(CopySt.st_ctim, S.CopyCtime) || !SameTime(CopySt.st_mtim, S.CopyMtime))
    return false;
  if (Size > S.Copied && !CopyRange(LogFd, S.Copied, Size, Copy.Get())) {
    // Cut back what was written: the copy stays a whole earlier state of the log.
    (void)::ftruncate(Copy.Get(), S.Copied);
    return false;
  }
  Remember(CopyPath, LogFd, LogSt, Size, Copy.Get());
  return true;
}

bool TLogMirror::CopyWhole(const std::string& CopyPath, int LogFd, const struct stat& LogSt, off_t Size) {
  std::error_code Ec;
  std::filesystem::create_directories(FolderOf(CopyPath), Ec);
  int Error = 0;
  // Made exclusively, so no symbolic link is followed; renamed over the copy, so a link
  // planted there is replaced instead of written through.
  platform::TTempFile Temp = platform::TTempFile::CreateUnique(CopyPath + ".XXXXXX", Error);
  if (!Temp.Valid()) return false;
  if (::fchmod(Temp.Fd(), 0644) != 0 || !CopyRange(LogFd, 0, Size, Temp.Fd())) return false;
  if (Temp.RenameTo(CopyPath) != 0) return false;
  // After the rename, which changes the copy's change time.
  Remember(CopyPath, LogFd, LogSt, Size, Temp.Fd());
  if (Temp.SyncAndClose(/*Sync=*/false) != 0) FState.Valid = false;
  return true;
}

void TLogMirror::Remember(const std::string& CopyPath, int LogFd, const struct stat& LogSt, off_t Size,
                          int CopyFd) {
  TState S;
  struct stat CopySt {};
  const off_t TailFrom = std::max<off_t>(0, Size - TailLength);
  if (::fstat(CopyFd, &CopySt) < 0 || CopySt.st_size != Size || !ReadAt(LogFd, TailFrom, Size - TailFrom, S.Tail)) {
    FState.Valid = false;
    return;
  }
  S.Valid = true;
  S.CopyPath = CopyPath;
  S.LogDev = LogSt.st_dev;
  S.LogIno = LogSt.st_ino;
  S.Copied = Size;
  S.CopyDev = CopySt.st_dev;
  S.CopyIno = CopySt.st_ino;
  S.CopyCtime = CopySt.st_ctim;
  S.CopyMtime = CopySt.st_mtim;
  FState = std::move(S);
}
