// Appending to the activity log: see ActivityLog.h for the format and the promises.
//
// Every append, under the process mutex and the cross-process lock on
// "TVN.log.lock", does exactly what reading the whole file, splitting it into lines
// (CR LF, lone CR or lone LF; text after the last line end is one more line),
// adding the entry and writing every line back with CR LF would give. A file that
// already ends every line with CR LF (a "clean" file) is a fixed point of that
// rewrite, so for it the result is the old bytes followed by the entry and CR LF:
// a plain O_APPEND write. Only a dirty file is rewritten, into "TVN.log.tmp" which
// is synced and renamed over the log.
//
// Knowing that a file is clean normally needs a full read. The side file
// "TVN.log.clean" avoids it: after each append that leaves the file clean it records
// the log's device, inode, size and modification and change times. An append that
// finds the log with exactly those values (and a CR LF tail) knows it is clean
// without reading it; any mismatch (another tool touched the file, the marker is
// missing or torn) falls back to the full scan, which never rewrites a clean file.
#include "engine/log/ActivityLog.h"

#include "engine/log/DateTimeText.h"
#include "platform/DataFile.h"
#include "platform/FileIo.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t ChunkSize = 1 << 20;

using platform::TUniqueFd;

// Never destroyed: a self-owning scan run may still be appending while the process
// runs its exit handlers, and a destroyed mutex would be worse than a live one.
std::mutex& ProcessLogMutex() {
  alignas(std::mutex) static unsigned char Storage[sizeof(std::mutex)];
  static std::mutex* const Mutex = ::new (static_cast<void*>(Storage)) std::mutex;
  return *Mutex;
}

std::atomic<bool> SyncOn{true};

int Sync(int Fd) { return SyncOn.load(std::memory_order_relaxed) ? ::fsync(Fd) : 0; }

[[noreturn]] void Fail(const char* What, const std::string& Path, int Errno) {
  throw EActivityLogError(std::string(What) + " " + Path + ": " + platform::ReasonText(Errno));
}

int OpenRetry(const std::string& Path, int Flags, mode_t Mode = 0) {
  int Fd;
  do Fd = ::open(Path.c_str(), Flags | O_CLOEXEC, Mode);
  while (Fd < 0 && errno == EINTR);
  return Fd;
}

ssize_t PreadRetry(int Fd, char* Buffer, std::size_t Length, off_t Offset) {
  ssize_t N;
  do N = ::pread(Fd, Buffer, Length, Offset);
  while (N < 0 && errno == EINTR);
  return N;
}

// Holds the cross-process lock for one append.
class TLogLock {
 public:
  explicit TLogLock(const std::string& LockPath) {
    // Read-only is enough for flock, and lets a writer lock a file that another
    // account (the service, the desktop manager) created.
    int Error = 0;
    FFd = platform::OpenDataFile(LockPath, O_RDONLY | O_CREAT, Error);
    if (!FFd.Valid()) Fail("Cannot open file", LockPath, Error);
    int Rc;
    do Rc = ::flock(FFd.Get(), LOCK_EX);
    while (Rc < 0 && errno == EINTR);
    if (Rc < 0) Fail("Cannot lock file", LockPath, errno);
  }
  // Closing the descriptor releases the lock.

 private:
  TUniqueFd FFd;
};

// What the marker records about a log known to be clean.
struct TCleanMark {
  std::uintmax_t Dev = 0, Ino = 0;
  std::intmax_t Size = 0, MtimeSec = 0, MtimeNsec = 0, CtimeSec = 0, CtimeNsec = 0;

  static TCleanMark Of(const struct stat& St) {
    return {static_cast<std::uintmax_t>(St.st_dev), static_cast<std::uintmax_t>(St.st_ino),
            static_cast<std::intmax_t>(St.st_size),
            static_cast<std::intmax_t>(St.st_mtim.tv_sec), static_cast<std::intmax_t>(St.st_mtim.tv_nsec),
            static_cast<std::intmax_t>(St.st_ctim.tv_sec), static_cast<std::intmax_t>(St.st_ctim.tv_nsec)};
  }
  bool operator==(const TCleanMark&) const = default;
};

// The marker is one fixed-width record, rewritten in place (no truncation), so that
// keeping it costs one small write per append.
constexpr std::size_t MarkLength = 128;
constexpr const char* MarkFormat = "TVNLOG-CLEAN 1 %ju %ju %jd %jd %jd %jd %jd";

bool ReadMark(const std::string& MarkPath, TCleanMark& Mark) {
  int Error = 0;
  TUniqueFd Fd = platform::OpenDataFile(MarkPath, O_RDONLY, Error);
  if (!Fd.Valid()) return false;
  std::array<char, 2 * MarkLength> Text{};
  const ssize_t N = PreadRetry(Fd.Get(), Text.data(), Text.size() - 1, 0);
  if (N != static_cast<ssize_t>(MarkLength) || Text[MarkLength - 1] != '\n') return false;
  Text[MarkLength - 1] = '\0';
  int Used = 0;
  const int Fields = std::sscanf(Text.data(), "TVNLOG-CLEAN 1 %ju %ju %jd %jd %jd %jd %jd%n", &Mark.Dev,
                                 &Mark.Ino, &Mark.Size, &Mark.MtimeSec, &Mark.MtimeNsec, &Mark.CtimeSec,
                                 &Mark.CtimeNsec, &Used);
  if (Fields != 7) return false;
  for (std::size_t I = static_cast<std::size_t>(Used); I < MarkLength - 1; ++I)
    if (Text[I] != ' ') return false;
  return true;
}

// Best effort: a marker that is not written only costs the next append a full scan.
void WriteMark(const std::string& MarkPath, int LogFd) {
  struct stat St {};
  if (::fstat(LogFd, &St) < 0) { ::unlink(MarkPath.c_str()); return; }
  const TCleanMark Mark = TCleanMark::Of(St);
  std::array<char, MarkLength + 1> Text{};
  const int Length = std::snprintf(Text.data(), Text.size(), MarkFormat, Mark.Dev, Mark.Ino, Mark.Size,
                                   Mark.MtimeSec, Mark.MtimeNsec, Mark.CtimeSec, Mark.CtimeNsec);
  if (Length <= 0 || static_cast<std::size_t>(Length) >= MarkLength) { ::unlink(MarkPath.c_str()); return; }
  std::fill(Text.begin() + Length, Text.begin() + MarkLength - 1, ' ');
  Text[MarkLength - 1] = '\n';
  int Error = 0;
  TUniqueFd Fd = platform::OpenDataFile(MarkPath, O_WRONLY | O_CREAT, Error);
  if (!Fd.Valid()) return;
  ssize_t N;
  do N = ::pwrite(Fd.Get(), Text.data(), MarkLength, 0);
  while (N < 0 && errno == EINTR);
  struct stat MarkSt {};
  if (N != static_cast<ssize_t>(MarkLength) || ::fstat(Fd.Get(), &MarkSt) < 0 ||
      MarkSt.st_size != static_cast<off_t>(MarkLength)) {
    Fd.Reset();
    ::unlink(MarkPath.c_str());
  }
}

bool TailIsCrLf(int Fd, off_t Size) {
  if (Size < 2) return false;
  char Tail[2];
  return PreadRetry(Fd, Tail, 2, Size - 2) == 2 && Tail[0] == '\r' && Tail[1] == '\n';
}

// Reads the whole file: true when every CR is followed by LF, every LF follows a
// CR, and the file is empty or ends in CR LF.
bool ScanClean(int Fd, off_t Size, const std::string& Path) {
  std::vector<char> Buffer(ChunkSize);
  bool PendingCr = false;
  char Last = 0;
  off_t Offset = 0;
  while (Offset < Size) {
    const ssize_t N = PreadRetry(Fd, Buffer.data(), Buffer.size(), Offset);
    if (N < 0) Fail("Cannot read file", Path, errno);
    if (N == 0) break;  // shrank under a writer outside Torvane; judge what was read
    for (ssize_t I = 0; I < N; ++I) {
      const char C = Buffer[static_cast<std::size_t>(I)];
      if (PendingCr) {
        if (C != '\n') return false;
        PendingCr = false;
      } else if (C == '\n') {
        return false;
      } else if (C == '\r') {
        PendingCr = true;
      }
    }
    Last = Buffer[static_cast<std::size_t>(N - 1)];
    Offset += N;
  }
  return !PendingCr && (Offset == 0 || Last == '\n');
}

bool LineIsClean(const std::string& Line) {
  return Line.find_first_of("\r\n") == std::string::npos;
}

std::string DirectoryOf(const std::string& Path) {
  const auto Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  if (Slash == 0) return "/";
  return Path.substr(0, Slash);
}

// Writes the old content with every line end made CR LF, then Line and CR LF.
void WriteNormalised(int InFd, off_t Size, const std::string& InPath, int OutFd,
                     const std::string& OutPath, const std::string& Line) {
  std::vector<char> In(ChunkSize);
  std::string Out;
  Out.reserve(ChunkSize + ChunkSize / 8);
  bool PendingCr = false;
  bool EndedOnLineEnd = true;
  off_t Offset = 0;
  while (Offset < Size) {
    const ssize_t N = PreadRetry(InFd, In.data(), In.size(), Offset);
    if (N < 0) Fail("Cannot read file", InPath, errno);
    if (N == 0) break;
    Out.clear();
    for (ssize_t I = 0; I < N; ++I) {
      const char C = In[static_cast<std::size_t>(I)];
      if (C == '\r') {
        Out += "\r\n";
        PendingCr = true;
      } else if (C == '\n') {
        if (!PendingCr) Out += "\r\n";
        PendingCr = false;
      } else {
        Out += C;
        PendingCr = false;
      }
    }
    const char Last = In[static_cast<std::size_t>(N - 1)];
    EndedOnLineEnd = Last == '\r' || Last == '\n';
    if (const int Err = platform::WriteAll(OutFd, Out); Err != 0) Fail("Cannot write file", OutPath, Err);
    Offset += N;
  }
  Out.clear();
  if (!EndedOnLineEnd) Out += "\r\n";
  Out += Line;
  Out += "\r\n";
  if (const int Err = platform::WriteAll(OutFd, Out); Err != 0) Fail("Cannot write file", OutPath, Err);
}

void SyncDirectory(const std::string& Dir) {
  TUniqueFd Fd(OpenRetry(Dir, O_RDONLY | O_DIRECTORY));
  if (Fd.Valid()) ::fsync(Fd.Get());
}

template <typename MakeLine>
void Append(const std::string& LogPath, MakeLine&& Make, const TLogSnapshot& AfterAppend) {
  std::lock_guard<std::mutex> Guard(ProcessLogMutex());
  TLogLock Lock(LogPath + ".lock");
  const std::string MarkPath = LogPath + ".clean";
  const std::string Line = Make();

  int OpenError = 0;
  TUniqueFd Log = platform::OpenDataFile(LogPath, O_RDWR | O_APPEND | O_CREAT, OpenError);
  if (!Log.Valid()) Fail("Cannot open file", LogPath, OpenError);
  struct stat St {};
  if (::fstat(Log.Get(), &St) < 0) Fail("Cannot open file", LogPath, errno);

  bool Clean = St.st_size == 0;
  if (!Clean) {
    TCleanMark Mark;
    Clean = ReadMark(MarkPath, Mark) && Mark == TCleanMark::Of(St) && TailIsCrLf(Log.Get(), St.st_size);
  }
  if (!Clean) Clean = ScanClean(Log.Get(), St.st_size, LogPath);

  if (Clean) {
    const std::string Entry = Line + "\r\n";
    int Errno = platform::WriteAll(Log.Get(), Entry);
    if (Errno == 0 && Sync(Log.Get()) < 0) Errno = errno;
    if (Errno != 0) {
      // Take back a partial entry so that the file stays as it was.
      if (::ftruncate(Log.Get(), St.st_size) == 0) Sync(Log.Get());
      Fail("Cannot write file", LogPath, Errno);
    }
    if (LineIsClean(Line)) WriteMark(MarkPath, Log.Get());
    if (AfterAppend) AfterAppend(Log.Get(), St.st_size + static_cast<off_t>(Entry.size()));
    return;
  }

  // The temporary file of the rewrite; one left behind by a writer that died
  // mid-rewrite is replaced (the log lock makes the name ours).
  int TempErr = 0;
  platform::TTempFile Temp = platform::TTempFile::CreateAt(LogPath + ".tmp", TempErr);
  if (!Temp.Valid()) Fail("Cannot create file", LogPath + ".tmp", TempErr);
  WriteNormalised(Log.Get(), St.st_size, LogPath, Temp.Fd(), Temp.Path(), Line);
  // The rewritten log keeps, where allowed, the old file's owner, and has the
  // data-file rule's group and mode like the file it replaces, so that the other
  // program can go on appending to it.
  if (::fchown(Temp.Fd(), St.st_uid, St.st_gid) < 0) { /* not ours to give away */ }
  (void)platform::MendDataFile(Temp.Fd(), Temp.Path());
  if (Sync(Temp.Fd()) < 0) Fail("Cannot write file", Temp.Path(), errno);
  if (const int Err = Temp.RenameTo(LogPath); Err != 0) Fail("Cannot create file", LogPath, Err);
  if (SyncOn.load(std::memory_order_relaxed)) SyncDirectory(DirectoryOf(LogPath));
  if (LineIsClean(Line)) WriteMark(MarkPath, Temp.Fd());
  struct stat NewSt {};
  if (AfterAppend && ::fstat(Temp.Fd(), &NewSt) == 0) AfterAppend(Temp.Fd(), NewSt.st_size);
}

}  // namespace

std::string ActivityLogPath(const std::string& DataDir) { return DataDir + "TVN.log"; }

void AppendLogEntry(const std::string& LogPath, const std::string& Message,
                    const TLogSnapshot& AfterAppend) {
  // The time is taken once the lock is held, so that entries stand in time order.
  Append(LogPath, [&] { return DateTimeText() + '\t' + Message; }, AfterAppend);
}

void AppendLogLine(const std::string& LogPath, const std::string& Line,
                   const TLogSnapshot& AfterAppend) {
  Append(LogPath, [&] { return Line; }, AfterAppend);
}

void SetActivityLogSync(bool On) { SyncOn.store(On); }

void WriteLog(const std::string& DataDir, const std::string& Message, bool CheckLog) {
  if (!CheckLog) return;
  AppendLogEntry(ActivityLogPath(DataDir), Message);
}
