// The data-file rule: see DataFile.h.
#include "platform/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/AtomicFile.h"
#include "platform/FileIo.h"

namespace platform {

namespace {

constexpr mode_t SharedMode = 0660;
constexpr mode_t PrivateMode = 0600;

std::string FolderOf(const std::string& Path) {
  const auto Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

bool GroupShared(const struct stat& Folder) {
  constexpr mode_t GroupCreates = S_IWGRP | S_IXGRP;
  return (Folder.st_mode & S_ISGID) != 0 || (Folder.st_mode & GroupCreates) == GroupCreates;
}

// The rule for the regular file Fd (as St describes it) in the folder Folder describes.
int GiveRule(int Fd, const struct stat& St, const struct stat& Folder) {
  gid_t Group = St.st_gid;
  if (Group != Folder.st_gid && ::fchown(Fd, static_cast<uid_t>(-1), Folder.st_gid) == 0) Group = Folder.st_gid;
  // Group rights only ever for the folder's own group.
  const mode_t Wanted = GroupShared(Folder) && Group == Folder.st_gid ? SharedMode : PrivateMode;
  if ((St.st_mode & 07777) != Wanted && ::fchmod(Fd, Wanted) != 0) return errno;
  return 0;
}

}  // namespace

mode_t DataFileMode(const std::string& Path) {
  struct stat Folder {};
  return ::stat(FolderOf(Path).c_str(), &Folder) == 0 && GroupShared(Folder) ? SharedMode : PrivateMode;
}

int MendDataFile(int Fd, const std::string& Path) {
  struct stat St {};
  if (::fstat(Fd, &St) != 0) return errno;
  if (!S_ISREG(St.st_mode) || St.st_nlink != 1) return 0;
  const uid_t Me = ::geteuid();
  if (Me != 0 && St.st_uid != Me) return 0;
  // Only the file that Path itself names: never one reached through a link.
  struct stat Named {};
  if (::lstat(Path.c_str(), &Named) != 0 || Named.st_dev != St.st_dev || Named.st_ino != St.st_ino) return 0;
  struct stat Folder {};
  if (::stat(FolderOf(Path).c_str(), &Folder) != 0) return errno;
  return GiveRule(Fd, St, Folder);
}

TUniqueFd OpenDataFile(const std::string& Path, int Flags, int& Error) {
  Error = 0;
  // Something else standing there is refused before it is opened at all: opening a
  // device can act on it.
  struct stat Before {};
  if (::lstat(Path.c_str(), &Before) == 0 && !S_ISREG(Before.st_mode)) {
    Error = NotRegularFileError(Before.st_mode);
    return TUniqueFd();
  }
  const mode_t Mode = (Flags & O_CREAT) != 0 ? DataFileMode(Path) : 0;
  // O_NONBLOCK: a FIFO put there since would otherwise wait for its other end.
  TUniqueFd Fd;
  do Fd.Reset(::open(Path.c_str(), Flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, Mode));
  while (!Fd.Valid() && errno == EINTR);
  if (!Fd.Valid()) {
    Error = errno;
    struct stat Now {};
    if ((Error == ELOOP || Error == ENXIO) && ::lstat(Path.c_str(), &Now) == 0 && !S_ISREG(Now.st_mode))
      Error = NotRegularFileError(Now.st_mode);
    return Fd;
  }
  struct stat St {};
  if (::fstat(Fd.Get(), &St) != 0) {
    Error = errno;
    return TUniqueFd();
  }
  if (!S_ISREG(St.st_mode)) {
    Error = NotRegularFileError(St.st_mode);
    return TUniqueFd();
  }
  const int Status = ::fcntl(Fd.Get(), F_GETFL);
  if (Status < 0 || ::fcntl(Fd.Get(), F_SETFL, Status & ~O_NONBLOCK) != 0) {
    Error = errno;
    return TUniqueFd();
  }
  (void)MendDataFile(Fd.Get(), Path);
  return Fd;
}

std::optional<std::string> ReadDataFile(const std::string& Path, std::size_t Limit, int& Error) {
  TUniqueFd Fd = OpenRegularFile(Path, Error);
  if (!Fd.Valid()) return std::nullopt;
  (void)MendDataFile(Fd.Get(), Path);
  return ReadWholeFd(Fd.Get(), Limit, Error);
}

int ReplaceDataFile(const std::string& Path, std::string_view Content) {
  return ReplaceFile(Path, Content, [&Path](int Fd) {
    struct stat St {}, Folder {};
    if (::fstat(Fd, &St) != 0 || ::stat(FolderOf(Path).c_str(), &Folder) != 0) return errno;
    return GiveRule(Fd, St, Folder);
  });
}

}  // namespace platform
