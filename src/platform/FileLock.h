// TFileLock: an exclusive lock across processes on a lock file (flock), held for the
// life of the object. The lock file is created when missing (mode 0600, shared with the
// group in a group-shared folder) and never followed through a symbolic link; it stays
// behind when the lock is released.
#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace platform {

class TFileLock {
 public:
  // Waits for the lock. Raises ETorvaneError ("Cannot lock file PATH: reason") when
  // the lock file cannot be opened or locked.
  explicit TFileLock(const std::string& Path);
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  // Closing the descriptor releases the lock.

 private:
  TUniqueFd FFd;
};

}  // namespace platform
