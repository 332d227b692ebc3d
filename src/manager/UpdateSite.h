// Where the update check asks: the maker's update site and the pages on it.
//
// The site's base address is the registry value "UPDATESITE" (text) under the
// product key; without it, the maker's own site. Only http:// addresses are used.
#pragma once

#include <string>

#include "platform/ProgramVersion.h"

using platform::ProgramVersion;
inline constexpr char DefaultUpdateSite[] = "http://www.hallvik.com";
inline constexpr char UpdateSiteValue[] = "UPDATESITE";

// The base address, without a trailing '/'.
std::string UpdateSite();

std::string TestConnectionUrl(const std::string& Site);   // Site + "/Torvane/TestConnection.html"
std::string VersionQueryUrl(const std::string& Site);     // Site + "/Torvane/TestVersion.asp?version=1.00"
std::string NewVersionPageUrl(const std::string& Site);   // Site + "/Torvane/NewVersionAvailable.asp"
