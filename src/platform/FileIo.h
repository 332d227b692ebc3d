// The small file helpers every part of Torvane shares: opening a file that must be
// a regular file (never a wait on a FIFO or a device), writing a buffer whole,
// the owner of a temporary file, and the reason text of a failed file call.
//
// Calls report a failure as an errno value (0 = done); ReasonText turns it into
// the text a user reads after "Cannot open file …: ".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

// Not an errno of the system: the path names a FIFO, socket or device where a
// regular file belongs. ReasonText gives "not a regular file".
inline constexpr int ErrNotRegularFile = 0x10000;

// Not errnos either: what stands where a regular file belongs, for a reason that
// names it ("a FIFO, not a regular file"). A symbolic link counts where links are
// not followed.
inline constexpr int ErrIsFifo = ErrNotRegularFile + 1;
inline constexpr int ErrIsSocket = ErrNotRegularFile + 2;
inline constexpr int ErrIsCharDevice = ErrNotRegularFile + 3;
inline constexpr int ErrIsBlockDevice = ErrNotRegularFile + 4;
inline constexpr int ErrIsSymlink = ErrNotRegularFile + 5;

// The error for a file of type Mode (st_mode) where a regular file belongs: one of
// the ErrIs… values, EISDIR for a folder, ErrNotRegularFile for anything else; 0 for
// a regular file.
int NotRegularFileError(mode_t Mode);

// The text for an errno value (strerror's wording) or for one of the values above.
std::string ReasonText(int Error);

// Opens Path for reading only when it is a regular file. The open itself never
// waits: a FIFO without a writer, a terminal or a device is refused with
// ErrNotRegularFile (EISDIR for a folder). A symbolic link is followed. The
// descriptor is close-on-exec and blocking. Invalid with Error set on failure.
TUniqueFd OpenRegularFile(const std::string& Path, int& Error);

// Writes all of Data. Returns 0, or the errno of the failed write; a write that
// makes no progress (returns 0) fails with EIO instead of being retried forever.
int WriteAll(int Fd, std::string_view Data);

// A temporary file that is removed again unless it is renamed into place. Made
// with an exclusive create (mode 0600, no symbolic link followed), so it is
// always a new file of this process.
class TTempFile {
 public:
  // A fresh file with a unique name: Template ends in "XXXXXX".
  static TTempFile CreateUnique(std::string Template, int& Error);
  // A fresh file at exactly Path; a file left there by a writer that died is
  // removed first (the caller holds whatever lock makes the name its own).
  static TTempFile CreateAt(std::string Path, int& Error);

  TTempFile() = default;
  ~TTempFile();
  TTempFile(TTempFile&& Other) noexcept;
  TTempFile& operator=(TTempFile&& Other) noexcept;
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  bool Valid() const { return FFd.Valid(); }
  int Fd() const { return FFd.Get(); }
  const std::string& Path() const { return FPath; }

  // Flushes the content to disk and closes the descriptor; 0 or the errno.
  int SyncAndClose(bool Sync = true);
  // Renames the file to Target; 0 or the errno. Afterwards it is no longer removed.
  int RenameTo(const std::string& Target);

 private:
  void Remove();
  std::string FPath;
  TUniqueFd FFd;
};

}  // namespace platform
