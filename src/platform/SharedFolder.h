// Files in a folder that a group shares: one with the set-group-ID bit, like the
// packaged data directory /var/lib/torvane/ (root and the group "torvane", 2770), where
// the service (root) scans while any member of the group runs the desktop manager or
// torvane-config. A file Torvane creates there must be usable by the whole group, not
// by its creator alone; in any other folder files stay as private as before.
//
// A umask (022, or 077 for some services) takes group rights away from a file as it
// is created, so the group's rights are set explicitly after creation.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// True when the folder that holds FilePath has the set-group-ID bit.
bool InGroupSharedFolder(const std::string& FilePath);

// The mode for a new file at FilePath: OwnerMode (e.g. 0600), plus the owner's read
// and write rights for the group when the folder is group-shared.
mode_t FileModeFor(const std::string& FilePath, mode_t OwnerMode);

// For a file at FilePath, open as Fd: in a group-shared folder, gives the group the
// owner's read and write rights when this process owns the file (a file another
// account owns is left as it is). Best effort: a failure changes nothing.
void ShareWithFolderGroup(int Fd, const std::string& FilePath);

}  // namespace platform
