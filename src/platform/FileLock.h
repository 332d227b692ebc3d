// TFileLock: an exclusive lock across processes on a lock file (flock), held for the
// life of the object. The lock file is a data file (DataFile.h): created when missing
// and mended under the data-file rule, never followed through a symbolic link, and
// never waited for at its opening: a FIFO, socket, device or link in its place fails
// the lock with what it is. It stays behind when the lock is released. TryLock takes
// it only when nobody holds it.
#pragma once

#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

class TFileLock {
 public:
  // Waits for the lock. Raises ETorvaneError ("Cannot lock file PATH: reason", e.g.
  // "a FIFO, not a regular file") when the lock file cannot be opened or locked.
  explicit TFileLock(const std::string& Path);
  // Takes the lock when it is free; nullptr when another holder has it (this process's
  // or another's). Raises like the constructor.
  static std::unique_ptr<TFileLock> TryLock(const std::string& Path);
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  // Closing the descriptor releases the lock.

 private:
  TFileLock() = default;
  // Opens (creates) the lock file; raises on failure.
  void OpenFile(const std::string& Path);
  TUniqueFd FFd;
};

}  // namespace platform
