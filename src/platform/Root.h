// The machine root: every machine-wide path of the platform layer (registry, dial-up
// phone book, service unit files, event log, machine key, connectivity answer) is
// resolved below the folder named by TORVANE_ROOT, or below "/" when it is unset.
// This is the only environment variable Torvane reads.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The prefix as set ("" when unset or "/"), without a trailing '/'.
std::string RootPrefix();

// A machine-wide path: MachinePath("etc/machine-id") is "/etc/machine-id" in
// production and "$TORVANE_ROOT/etc/machine-id" under a test root.
std::string MachinePath(std::string_view Relative);

// True when TORVANE_ROOT names a folder other than "/" (tests, staged installs, the demo).
bool UnderTestRoot();

}  // namespace platform
