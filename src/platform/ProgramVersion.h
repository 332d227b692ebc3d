// The program's version, and the name Torvane gives itself in HTTP requests.
#pragma once

#include <string_view>

namespace platform {

// The version the update check sends and compares with the update site's answer.
inline constexpr char ProgramVersion[] = "1.00";

// The User-Agent of every HTTP request Torvane makes (the update check, OAuth2):
// "Torvane/" and the version.
inline constexpr char HttpUserAgent[] = "Torvane/1.00";
static_assert(std::string_view(HttpUserAgent).substr(8) == std::string_view(ProgramVersion));

}  // namespace platform
