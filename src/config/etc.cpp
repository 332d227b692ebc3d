/*
 * Reads and writes the data directory value under the product's registry key, and checks for a
 * network connection. QueryDataDir does the one read that both getters share and passes the
 * registry code out through Result: GetDataDir ignores that code, while GetDataDirOrRaise raises
 * for any code other than success or not-found. IsOnline turns every failure into false.
 */
#include "config/etc.h"

#include "platform/Connectivity.h"
#include "platform/Registry.h"
#include "platform/SysError.h"

namespace {
constexpr char DataDirValue[] = "DATADIR";
}  // namespace

namespace {

// The value, or "" with Result set to the registry's code when it cannot be read.
std::string QueryDataDir(platform::reg::LONG& Result) {
  using namespace platform::reg;
  TRegKey Key;
  Result = RegOpenKeyEx(TorvaneKey, KEY_READ, Key);
  // A key that cannot be opened gives "", with its code left in Result for the caller to judge.
  if (Result != ERROR_SUCCESS) return {};
  DWORD Type = REG_NONE;
  std::string Data;
  Result = RegQueryValueEx(Key, DataDirValue, Type, Data);
  if (Result != ERROR_SUCCESS) return {};
  // An expandable string is taken as it stands: environment references stay unexpanded.
  if (Type != REG_SZ && Type != REG_EXPAND_SZ)
    throw ERegistryException(std::string("Invalid data type for '") + DataDirValue + "'");
  return Data;
}

}  // namespace

std::string GetDataDir() {
  platform::reg::LONG Result = 0;
  return QueryDataDir(Result);
}

std::string GetDataDirOrRaise() {
  platform::reg::LONG Result = 0;
  std::string Dir = QueryDataDir(Result);
  // Not-found covers a missing key or a missing value, which reads as "not set" rather than as an
  // error.
  if (Result != platform::reg::ERROR_SUCCESS && Result != platform::reg::ERROR_FILE_NOT_FOUND)
    throw ERegistryException(std::string("Cannot read the registry key ") + TorvaneKey + ": " +
                             platform::SysErrorMessage(static_cast<platform::DWORD>(Result)));
  return Dir;
}

void SetDataDir(const std::string& Path) {
  using namespace platform::reg;
  TRegKey Key;
  // The key path gets a leading backslash here; if creating it fails, the call returns without
  // writing.
  if (RegCreateKeyEx(std::string("\\") + TorvaneKey, KEY_ALL_ACCESS, Key) != ERROR_SUCCESS) return;
  RegSetValueEx(Key, DataDirValue, REG_SZ, Path);
}

bool IsOnline() {
  try {
    // No connectivity library, no exported function or any exception all give false rather than an
    // error.
    const auto Library = platform::TConnectivityLibrary::Load();
    if (!Library) return false;
    const auto GetConnectedState = Library->GetProcAddress("InternetGetConnectedState");
    if (!GetConnectedState) return false;
    std::uint32_t Flags = 0;
    // Only the result counts: nonzero means connected, and Flags is not looked at.
    return GetConnectedState(&Flags, 0) != 0;
  } catch (...) {
    return false;
  }
}
