#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/DataFile.h"
#include "platform/FileIo.h"
#include "platform/TorvaneError.h"

namespace platform {

void TFileLock::OpenFile(const std::string& Path) {
  // Read-only is enough for flock, and lets a program lock a file that another
  // account made; the other programs of a shared data directory lock it too.
  int Error = 0;
  FFd = OpenDataFile(Path, O_RDONLY | O_CREAT, Error);
  if (!FFd.Valid()) throw ETorvaneError("Cannot lock file " + Path + ": " + ReasonText(Error));
}

TFileLock::TFileLock(const std::string& Path) {
  OpenFile(Path);
  int Rc;
  do Rc = ::flock(FFd.Get(), LOCK_EX);
  while (Rc < 0 && errno == EINTR);
  if (Rc < 0) throw ETorvaneError("Cannot lock file " + Path + ": " + ReasonText(errno));
}

std::unique_ptr<TFileLock> TFileLock::TryLock(const std::string& Path) {
  std::unique_ptr<TFileLock> Lock(new TFileLock());
  Lock->OpenFile(Path);
  int Rc;
  do Rc = ::flock(Lock->FFd.Get(), LOCK_EX | LOCK_NB);
  while (Rc < 0 && errno == EINTR);
  if (Rc == 0) return Lock;
  if (errno == EWOULDBLOCK) return nullptr;
  throw ETorvaneError("Cannot lock file " + Path + ": " + ReasonText(errno));
}

}  // namespace platform
