/*
 * Builds the update-check addresses from a base that is read from the registry or is the built-in
 * default; each URL function appends a fixed page path to the base it is given.
 */
#include "manager/UpdateSite.h"

#include <cstdio>

#include "config/etc.h"
#include "platform/Registry.h"

std::string UpdateSite() {
  using namespace platform::reg;
  std::string Site = DefaultUpdateSite;
  TRegKey Key;
  if (RegOpenKeyEx(TorvaneKey, KEY_READ, Key) == ERROR_SUCCESS) {
    DWORD Type = REG_NONE;
    std::string Data;
    // Only a non-empty text value replaces the default; a missing key, another type or an empty
    // string keep it.
    if (RegQueryValueEx(Key, UpdateSiteValue, Type, Data) == ERROR_SUCCESS && Type == REG_SZ && !Data.empty())
      Site = Data;
  }
  while (!Site.empty() && Site.back() == '/') Site.pop_back();
  return Site;
}

std::string TestConnectionUrl(const std::string& Site) { return Site + "/Torvane/TestConnection.html"; }

std::string VersionQueryUrl(const std::string& Site) {
  char Query[64];
  std::snprintf(Query, sizeof Query, "TestVersion.asp?version=%s", ProgramVersion);
  return Site + "/Torvane/" + Query;
}

std::string NewVersionPageUrl(const std::string& Site) { return Site + "/Torvane/NewVersionAvailable.asp"; }
