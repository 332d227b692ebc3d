// DataFile: the one rule for the files Torvane keeps in its data directory (the three
// table files, TVN.log with its lock and marker, and each account's delivery ledger,
// token file and locks), and the calls that create, open, read and replace them. Every
// file Torvane makes in the data directory goes through these calls; so must any new one.
//
// The rule: a data file has the group of the folder that holds it and the mode the
// table files get there, 0660 when the folder is group-shared and 0600 otherwise. A
// folder is group-shared when it has the set-group-ID bit (the packaged
// /var/lib/torvane/, root:torvane 2770) or when its group may create files in it
// (write and search rights, e.g. 0770): the service scans there as root while members
// of the group run the desktop manager, torvane-config or a scan, and each of them
// must read and write what the others made. In any other folder a file is its
// owner's alone.
//
// The mode follows from the folder, never from the table files as they stand: those
// may be missing (a lock is made before any table is read), and their owner may have
// changed their mode by hand; a mode read from them would let any member make root's
// files readable to everybody. Saved tables get this same mode, so both agree.
//
// A new file is given the rule explicitly (a umask of 022 or 077 would take the group's
// rights away), and an existing one is mended each time Torvane opens it: a file left
// with another mode or group (by an earlier version, or by hand) gets the rule from
// the first program that may change it, its owner or root. Where the group cannot be
// given (the owner is no member of the folder's group) the file stays 0600 rather than
// open to another group. Nothing is mended through a symbolic link or when the file
// has a second hard link: root never changes a file outside the folder that someone
// linked there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

// The mode of a data file at Path (0660 or 0600), by the folder that holds it.
mode_t DataFileMode(const std::string& Path);

// Opens the data file Path with Flags (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT or
// O_APPEND as needed), created under the rule when O_CREAT makes it, and mended. The
// open never waits and never follows a symbolic link: anything but a regular file is
// refused with what it is (FileIo.h: ErrIsFifo, ErrIsSymlink, …; EISDIR for a
// folder). The descriptor is close-on-exec and blocking. Invalid with Error set (an
// errno or one of those values) on failure.
TUniqueFd OpenDataFile(const std::string& Path, int Flags, int& Error);

// ReadWholeFile (AtomicFile.h) for a data file, with its results and errors (a
// symbolic link is followed for reading); the file is mended when Path names it
// directly.
std::optional<std::string> ReadDataFile(const std::string& Path, std::size_t Limit, int& Error);

// ReplaceFile (AtomicFile.h) for a data file: the new file has the rule's group and
// mode before anything is written to it. 0, or the errno of the failed step.
int ReplaceDataFile(const std::string& Path, std::string_view Content);

// Gives the open data file Fd at Path the rule's group and mode when this process may
// change them (it owns the file, or is root). 0, or the errno of a change that failed;
// a file it may not or must not change (another's, not a regular file, linked twice)
// is left as it is, with 0.
int MendDataFile(int Fd, const std::string& Path);

}  // namespace platform
