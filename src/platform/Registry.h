// The HKEY_LOCAL_MACHINE registry on Linux: one file per key below
// MachinePath("etc/torvane/registry/"), holding typed values.
//
// The calls follow the registry API that Torvane was designed against
// (RegOpenKeyEx, RegCreateKeyEx, RegQueryValueEx, RegSetValueEx, RegDeleteValue,
// RegCloseKey): they return ERROR_SUCCESS or a Windows error code and never
// raise. Key paths use '\' as separator and are matched without regard to case,
// as are value names. Type codes are the Windows ones. Data travels as raw bytes:
// text types without a terminating NUL, REG_DWORD as 4 bytes little-endian.
//
// Write access is what the file system grants: a key opened or created for
// writing fails with ERROR_ACCESS_DENIED where the folder or file may not be
// written (like HKLM, normally root only). Every change rewrites the key's file
// atomically; writers in one folder are serialised by a lock on that folder.
// Values are read from the file at every query; nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SysError.h"

namespace platform::reg {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using REGSAM = std::uint32_t;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// The registry calls return their result as a LONG, as the API does; the values are
// the system's codes of SysError.h.
inline constexpr LONG ERROR_SUCCESS = platform::ERROR_SUCCESS;
inline constexpr LONG ERROR_FILE_NOT_FOUND = platform::ERROR_FILE_NOT_FOUND;
inline constexpr LONG ERROR_ACCESS_DENIED = platform::ERROR_ACCESS_DENIED;
inline constexpr LONG ERROR_INVALID_HANDLE = platform::ERROR_INVALID_HANDLE;
inline constexpr LONG ERROR_INVALID_DATA = platform::ERROR_INVALID_DATA;
inline constexpr LONG ERROR_INVALID_PARAMETER = platform::ERROR_INVALID_PARAMETER;
inline constexpr LONG ERROR_CANTREAD = platform::ERROR_CANTREAD;
inline constexpr LONG ERROR_CANTWRITE = platform::ERROR_CANTWRITE;

// An open key of HKEY_LOCAL_MACHINE. Closed by RegCloseKey or when destroyed.
class TRegKey {
 public:
  TRegKey() = default;
  ~TRegKey() = default;
  TRegKey(TRegKey&&) noexcept = default;
  TRegKey& operator=(TRegKey&&) noexcept = default;
  TRegKey(const TRegKey&) = delete;
  TRegKey& operator=(const TRegKey&) = delete;

  bool IsOpen() const { return FOpen; }
  // The file that holds the key's values.
  const std::string& FilePath() const { return FPath; }

 private:
  friend LONG RegOpenKeyEx(std::string_view, REGSAM, TRegKey&);
  friend LONG RegCreateKeyEx(std::string_view, REGSAM, TRegKey&, bool*);
  friend LONG RegCloseKey(TRegKey&);
  friend LONG RegSetValueEx(const TRegKey&, std::string_view, DWORD, std::string_view);
  friend LONG RegDeleteValue(const TRegKey&, std::string_view);
  std::string FPath;
  REGSAM FAccess = 0;
  bool FOpen = false;
};

// Opens an existing key. ERROR_FILE_NOT_FOUND when it does not exist,
// ERROR_ACCESS_DENIED when the access asked for is not granted.
LONG RegOpenKeyEx(std::string_view SubKey, REGSAM Access, TRegKey& Result);
// Opens the key, creating it (and its folders) when missing. Created, when given,
// tells whether it was new.
LONG RegCreateKeyEx(std::string_view SubKey, REGSAM Access, TRegKey& Result, bool* Created = nullptr);
LONG RegCloseKey(TRegKey& Key);

// Reads a value: its type and its data. ERROR_FILE_NOT_FOUND when the value does
// not exist, ERROR_INVALID_HANDLE for a closed key.
LONG RegQueryValueEx(const TRegKey& Key, std::string_view ValueName, DWORD& Type, std::string& Data);
// Writes a value (replacing one of the same name, any case). REG_DWORD data must be
// 4 bytes, REG_QWORD 8; ERROR_ACCESS_DENIED when the key was opened read-only.
LONG RegSetValueEx(const TRegKey& Key, std::string_view ValueName, DWORD Type, std::string_view Data);
LONG RegDeleteValue(const TRegKey& Key, std::string_view ValueName);

// REG_DWORD data from and to a number.
std::string DwordData(DWORD Value);
bool DwordFromData(std::string_view Data, DWORD& Value);

}  // namespace platform::reg
