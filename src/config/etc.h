// Unit etc: the data directory (registry value "DATADIR" under HKEY_LOCAL_MACHINE
// "SOFTWARE\HALLVIK\TORVANE") and the online check. No state is kept between
// calls; every call reads afresh, so they are safe from any thread.
#pragma once

#include <string>

#include "platform/TorvaneError.h"

// The product's registry key under HKEY_LOCAL_MACHINE.
inline constexpr char TorvaneKey[] = "SOFTWARE\\HALLVIK\\TORVANE";

// Raised for a registry value that cannot be read as asked.
class ERegistryException : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

// The data directory as stored (REG_SZ, or REG_EXPAND_SZ left unexpanded); "" when
// the key or the value is missing. A value of a non-text type raises
// ERegistryException "Invalid data type for 'DATADIR'".
std::string GetDataDir();

// For the command-line tools, which must tell "not set" from "cannot be read": as
// GetDataDir, but a key or value that is there and cannot be read (no right to
// read it, something else in the key file's place, a damaged file) raises
// ERegistryException with the reason instead of reading as "".
std::string GetDataDirOrRaise();

// Stores Path as "DATADIR", creating the key. When the key can be neither opened
// nor created for writing (no right to), nothing is written and nothing reported.
void SetDataDir(const std::string& Path);

// True when the machine has a network connection. Never raises: false on any
// failure.
bool IsOnline();
