/*
 * Uses access() to check whether the data directory can be read and searched and whether each
 * table file in it can be read. Only a permission error counts as a refusal. The texts for the
 * error box and the journal name the user and the group that owns the directory.
 */
#include "manager/DataDirAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/TableSchemas.h"
#include "platform/FileIo.h"

namespace {

std::string UserName() {
  if (const passwd* P = ::getpwuid(::geteuid())) return P->pw_name;
  // Without a passwd entry, the user is named by the numeric uid.
  return std::to_string(::geteuid());
}

std::string GroupOf(const std::string& Path) {
  struct stat S {};
  if (::stat(Path.c_str(), &S) == 0)
    if (const group* G = ::getgrgid(S.st_gid)) return G->gr_name;
  // When stat fails or the gid has no group entry, the package's group name is used.
  return "torvane";
}

// errno of a refused access, 0 when Path can be used (or is not there).
int Refused(const std::string& Path, int Mode) {
  if (::access(Path.c_str(), Mode) == 0) return 0;
  const int Error = errno;
  // A missing path (ENOENT) or any other error yields 0 and is left for table loading to report.
  return Error == EACCES || Error == EPERM ? Error : 0;
}

}  // namespace

std::optional<TDataDirRefusal> DataDirRefusal(const std::string& DataDir) {
  if (DataDir.empty()) return std::nullopt;
  // The directory needs search permission (X_OK) as well as read permission, or the files inside
  // cannot be opened.
  int Error = Refused(DataDir, R_OK | X_OK);
  for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName})
    if (!Error) Error = Refused(DataDir + Name, R_OK);
  if (!Error) return std::nullopt;
  return TDataDirRefusal{DataDir, platform::ReasonText(Error), UserName(), GroupOf(DataDir)};
}

std::string RefusalBoxText(const TDataDirRefusal& R) {
  return "Torvane's configuration in " + R.DataDir + " cannot be read by the user " + R.User + " (" + R.Reason +
         ").\n\nIt belongs to the group " + R.Group + ". An administrator lets you edit it with\n\n    adduser " +
         R.User + " " + R.Group + "\n\nthen log out and in again.";
}

std::string RefusalJournalLine(const TDataDirRefusal& R) {
  return "Not started for the user " + R.User + ": the configuration in " + R.DataDir + " cannot be read (" +
         R.Reason + "); an administrator can run: adduser " + R.User + " " + R.Group;
}
