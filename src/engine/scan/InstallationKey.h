// InstallationKey: the secret of this Torvane installation, "TVN_Installation.key" in
// the data directory, under which every delivered message is marked
// (engine/message/ConnectorMark.h). The service, the desktop manager and torvane-scan
// of one data directory share it; another installation (another data directory) has
// its own.
//
// Made once, by the first scan that needs it: random bytes, written to a temporary file
// in the data directory with the mode of the other data files (0600, or 0660 in a
// group-shared data directory, and its group: platform/DataFile.h) and linked into place only when
// complete. Two scans that make it at the same moment thus agree on one key (the second
// reads the first one's), and no reader ever sees half a file. Afterwards it is only
// read.
//
// Format (text, LF line ends):
//   Torvane installation key 1
//   <base64 of the 32 key bytes>
//
// The key goes into no header, log line, journal entry or command line; the buffers
// that held it are wiped.
//
// A key file that cannot be read, or is damaged, raises EEngineError with its path and
// the reason, and is left as it is: a new key would no longer recognise the messages
// marked with the old one. Removing the file makes the next scan create a new key.
#pragma once

#include <string>

#include "engine/message/ConnectorMark.h"

inline constexpr char InstallationKeyFileName[] = "TVN_Installation.key";

// The key of the data directory DataDir (which ends in '/'), made when there is none yet.
TMarkKey ReadOrMakeInstallationKey(const std::string& DataDir);

// Gives an existing key file the group and mode of the data directory's files
// (DataFile.h) when this process may; every scan does, whether or not it needs the key.
// Never raises, never makes a key.
void MendInstallationKey(const std::string& DataDir) noexcept;
