// The files through which the service manager stand-in and the service process
// meet: the unit file that makes a service exist, and the start-argument file that
// carries StartServiceA's arguments to the dispatcher of the started process.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// Letters, digits and ":_.-\" only, at most 200 characters: what systemd takes as
// a unit name prefix.
bool ValidServiceName(const std::string& Name);

// MachinePath("etc/systemd/system/<Name>.service").
std::string UnitFilePath(const std::string& Name);

// The unit that a distribution package installed for the service, or "" when there
// is none: MachinePath("lib/systemd/system/<Name>.service"), or its twin below
// "usr/lib/" on a system with a merged /usr. Such a unit is the service as much as
// one written by /install, but it belongs to the package: it is never written or
// removed here.
std::string PackagedUnitFilePath(const std::string& Name);

// The unit's text. ExecStart is BinaryPath exactly as registered (quoted by the
// caller when it has a space); systemd's specifier and variable characters in it
// and in the description are escaped so that they stand for themselves.
std::string UnitFileText(const std::string& DisplayName, const std::string& BinaryPath);

// MachinePath("run/torvane/<Name>.args"): NUL-terminated arguments, root only.
std::string StartArgsPath(const std::string& Name);
// Writes the arguments (none: removes the file). Returns 0 or an errno.
int WriteStartArgs(const std::string& Name, const std::vector<std::string>& Args);
// Reads and removes the file; no file gives no arguments.
std::vector<std::string> TakeStartArgs(const std::string& Name);

}  // namespace platform
