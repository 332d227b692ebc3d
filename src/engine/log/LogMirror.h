// TLogMirror: keeps a copy of a log file that only ever grows at its end (the activity
// log) equal to the log, without copying the whole log each time.
//
// The mirror remembers what its last update left: which log it copied (device and
// inode), how far (the log's size then, and the last bytes before that point), and the
// copy as it left it (device, inode, size, change and modification times). An update
// that finds both files as they were appends only the bytes the log gained since then,
// whoever wrote them. Anything else (a first update in this process, the log renamed
// away by a rotation or replaced by a rewrite, a log shorter than the copy, bytes before
// the copied point that changed, a copy that someone else replaced, truncated, linked or
// wrote to) makes it copy the whole log into a fresh file that is renamed over the copy.
// A copy is never written through a symbolic link.
//
// Updates of one mirror are serialised by its own mutex. Mirrors of other processes (a
// scan of another data directory) need no lock against it: a mirror only ever extends
// a copy that it made itself and finds unchanged, and replaces a copy only by renaming a
// new file over it, so at worst one of them writes to a file that is no longer the copy
// and makes a new copy at its next update. The caller keeps the log from changing under
// an update (Torvane's log lock), or accepts that the copy then holds the log as the
// update read it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>

class TLogMirror {
 public:
  enum class TResult { Appended, Copied, Failed };

  // Makes the file CopyPath hold the first Size bytes of the log open on LogFd
  // (created, with its folders, when missing; mode 0644). Failed leaves no temporary
  // file behind, and the next update copies the whole log.
  TResult Update(const std::string& CopyPath, int LogFd, off_t Size) noexcept;

 private:
  struct TState {
    bool Valid = false;
    std::string CopyPath;
    dev_t LogDev = 0;
    ino_t LogIno = 0;
    off_t Copied = 0;   // the copy holds the log's bytes [0, Copied)
    std::string Tail;   // the log's last bytes before Copied, as they were copied
    dev_t CopyDev = 0;
    ino_t CopyIno = 0;
    timespec CopyCtime{};
    timespec CopyMtime{};
  };

  bool AppendNew(const std::string& CopyPath, int LogFd, const struct stat& LogSt, off_t Size);
  bool CopyWhole(const std::string& CopyPath, int LogFd, const struct stat& LogSt, off_t Size);
  void Remember(const std::string& CopyPath, int LogFd, const struct stat& LogSt, off_t Size, int CopyFd);

  std::mutex FGuard;
  TState FState;  // guarded by FGuard
};
