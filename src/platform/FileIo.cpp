/*
 * File helpers that report failures as an errno value or one of the ErrIs… codes. OpenRegularFile
 * opens without blocking, checks the type on the descriptor it got and only then makes it
 * blocking. WriteAll repeats writes until the buffer is gone. TTempFile owns a descriptor and a
 * path and deletes the file when it is destroyed, unless RenameTo has moved it into place.
 * ReasonText gives the wording for both kinds of codes.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

int NotRegularFileError(mode_t Mode) {
  switch (Mode & S_IFMT) {
    case S_IFREG: return 0;
    case S_IFDIR: return EISDIR;
    case S_IFIFO: return ErrIsFifo;
    case S_IFSOCK: return ErrIsSocket;
    case S_IFCHR: return ErrIsCharDevice;
    case S_IFBLK: return ErrIsBlockDevice;
    // Only an lstat result can carry this type; stat and fstat follow the link.
    case S_IFLNK: return ErrIsSymlink;
    default: return ErrNotRegularFile;
  }
}

std::string ReasonText(int Error) {
  switch (Error) {
    case ErrNotRegularFile: return "not a regular file";
    case ErrIsFifo: return "a FIFO, not a regular file";
    case ErrIsSocket: return "a socket, not a regular file";
    case ErrIsCharDevice: return "a character device, not a regular file";
    case ErrIsBlockDevice: return "a block device, not a regular file";
    case ErrIsSymlink: return "a symbolic link, not a regular file";
    default: break;
  }
  char Buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in Buffer.
  return ::strerror_r(Error, Buffer, sizeof Buffer);
}

TUniqueFd OpenRegularFile(const std::string& Path, int& Error) {
  Error = 0;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  TUniqueFd Fd;
  // Retried on EINTR so that a signal does not look like a failed open.
  do Fd.Reset(::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  while (!Fd.Valid() && errno == EINTR);
  if (!Fd.Valid()) {
    Error = errno;
    return Fd;
  }
  // The type is checked on the descriptor actually opened, so a file swapped in after some earlier
  // check is still caught.
  struct stat St {};
  if (::fstat(Fd.Get(), &St) != 0) {
    Error = errno;
    return TUniqueFd();
  }
  if (!S_ISREG(St.st_mode)) {
    // Only two codes come from here, not the specific ErrIs… values that NotRegularFileError
    // gives.
    Error = S_ISDIR(St.st_mode) ? EISDIR : ErrNotRegularFile;
    return TUniqueFd();
  }
  const int Flags = ::fcntl(Fd.Get(), F_GETFL);
  // Clears O_NONBLOCK again so that later reads wait normally.
  if (Flags < 0 || ::fcntl(Fd.Get(), F_SETFL, Flags & ~O_NONBLOCK) != 0) {
    Error = errno;
    return TUniqueFd();
  }
  return Fd;
}

int WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t N = ::write(Fd, Data.data(), Data.size());
    if (N < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress would otherwise loop forever.
    if (N == 0) return EIO;
    Data.remove_prefix(static_cast<std::size_t>(N));
  }
  return 0;
}

TTempFile TTempFile::CreateUnique(std::string Template, int& Error) {
  TTempFile Temp;
  // mkostemp fills in the XXXXXX of Template in place and creates the file with mode 0600; the
  // filled-in name becomes FPath.
  Temp.FFd.Reset(::mkostemp(Template.data(), O_CLOEXEC));
  Error = Temp.FFd.Valid() ? 0 : errno;
  if (Temp.FFd.Valid()) Temp.FPath = std::move(Template);
  return Temp;
}

TTempFile TTempFile::CreateAt(std::string Path, int& Error) {
  TTempFile Temp;
  ::unlink(Path.c_str());
  do Temp.FFd.Reset(::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  while (!Temp.FFd.Valid() && errno == EINTR);
  Error = Temp.FFd.Valid() ? 0 : errno;
  if (Temp.FFd.Valid()) Temp.FPath = std::move(Path);
  return Temp;
}

TTempFile::~TTempFile() { Remove(); }

TTempFile::TTempFile(TTempFile&& Other) noexcept
    : FPath(std::exchange(Other.FPath, std::string())), FFd(std::move(Other.FFd)) {}

TTempFile& TTempFile::operator=(TTempFile&& Other) noexcept {
  if (this != &Other) {
    // The file this object held so far is removed before it takes over Other's.
    Remove();
    FPath = std::exchange(Other.FPath, std::string());
    FFd = std::move(Other.FFd);
  }
  return *this;
}

int TTempFile::SyncAndClose(bool Sync) {
  if (!FFd.Valid()) return EBADF;
  // If fsync fails, the descriptor stays open and owned, so Remove still closes it.
  if (Sync && ::fsync(FFd.Get()) != 0) return errno;
  // Release hands the descriptor over first, so FFd never closes it a second time; the path is
  // kept, so the file is still removed unless it is renamed.
  if (::close(FFd.Release()) != 0) return errno;
  return 0;
}

int TTempFile::RenameTo(const std::string& Target) {
  if (FPath.empty()) return EBADF;
  if (::rename(FPath.c_str(), Target.c_str()) != 0) return errno;
  // The path is cleared only after a successful rename; after a failure the destructor still
  // deletes the file.
  FPath.clear();
  return 0;
}

void TTempFile::Remove() {
  // The descriptor is closed before the name is unlinked.
  FFd.Reset();
  if (!FPath.empty()) ::unlink(FPath.c_str());
  FPath.clear();
}

}  // namespace platform
