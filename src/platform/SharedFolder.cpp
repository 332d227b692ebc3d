// Group rights for files in a set-group-ID folder.
#include "platform/SharedFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace platform {

namespace {

// The owner's read and write bits; shifting them right by 3 lands them on the matching group bits.
constexpr mode_t OwnerReadWrite = S_IRUSR | S_IWUSR;

// Owner execute and the other bits are left as they are, e.g. 0600 becomes 0660 and 0644 becomes
// 0664.
mode_t WithGroupRights(mode_t Mode) { return Mode | ((Mode & OwnerReadWrite) >> 3); }

}  // namespace

bool InGroupSharedFolder(const std::string& FilePath) {
  const std::filesystem::path Parent = std::filesystem::path(FilePath).parent_path();
  // A bare file name has an empty parent, so the working directory is the folder that gets
  // checked.
  const std::filesystem::path Folder = Parent.empty() ? std::filesystem::current_path() : Parent;
  struct stat St {};
  return ::stat(Folder.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && (St.st_mode & S_ISGID) != 0;
}

mode_t FileModeFor(const std::string& FilePath, mode_t OwnerMode) {
  return InGroupSharedFolder(FilePath) ? WithGroupRights(OwnerMode) : OwnerMode;
}

void ShareWithFolderGroup(int Fd, const std::string& FilePath) {
  struct stat St {};
  if (::fstat(Fd, &St) != 0 || St.st_uid != ::geteuid() || !S_ISREG(St.st_mode)) return;
  const mode_t Mode = St.st_mode & 07777;
  // Returns early when the group already has the owner's rights, so fchmod runs only when it would
  // change something.
  if (WithGroupRights(Mode) == Mode || !InGroupSharedFolder(FilePath)) return;
  (void)::fchmod(Fd, WithGroupRights(Mode));
}

}  // namespace platform
