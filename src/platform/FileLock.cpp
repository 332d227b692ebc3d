#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/FileIo.h"
#include "platform/SharedFolder.h"
#include "platform/TorvaneError.h"

namespace platform {

void TFileLock::OpenFile(const std::string& Path) {
  int Fd;
  do Fd = ::open(Path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) throw ETorvaneError("Cannot lock file " + Path + ": " + ReasonText(errno));
  FFd.Reset(Fd);
  ShareWithFolderGroup(FFd.Get(), Path);  // the other programs of a shared data directory lock it too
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
