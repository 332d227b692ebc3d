#include "config/etc.h"

#include "platform/Connectivity.h"
#include "platform/Registry.h"

namespace {
constexpr char DataDirValue[] = "DATADIR";
}  // namespace

std::string GetDataDir() {
  using namespace platform::reg;
  TRegKey Key;
  if (RegOpenKeyEx(TorvaneKey, KEY_READ, Key) != ERROR_SUCCESS) return {};
  DWORD Type = REG_NONE;
  std::string Data;
  if (RegQueryValueEx(Key, DataDirValue, Type, Data) != ERROR_SUCCESS) return {};
  // An expandable string is taken as it stands: environment references stay unexpanded.
  if (Type != REG_SZ && Type != REG_EXPAND_SZ)
    throw ERegistryException(std::string("Invalid data type for '") + DataDirValue + "'");
  return Data;
}

void SetDataDir(const std::string& Path) {
  using namespace platform::reg;
  TRegKey Key;
  if (RegCreateKeyEx(std::string("\\") + TorvaneKey, KEY_ALL_ACCESS, Key) != ERROR_SUCCESS) return;
  RegSetValueEx(Key, DataDirValue, REG_SZ, Path);
}

bool IsOnline() {
  try {
    const auto Library = platform::TConnectivityLibrary::Load();
    if (!Library) return false;
    const auto GetConnectedState = Library->GetProcAddress("InternetGetConnectedState");
    if (!GetConnectedState) return false;
    std::uint32_t Flags = 0;
    return GetConnectedState(&Flags, 0) != 0;
  } catch (...) {
    return false;
  }
}
