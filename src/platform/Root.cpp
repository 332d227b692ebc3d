/*
 * Reads TORVANE_ROOT afresh on every call and joins machine-wide paths below it; a root of "/"
 * trims to "", so MachinePath("etc/x") gives "/etc/x".
 */
#include "platform/Root.h"

#include <cstdlib>

namespace platform {

std::string RootPrefix() {
  const char* Value = std::getenv("TORVANE_ROOT");
  std::string Prefix = Value ? Value : "";
  while (!Prefix.empty() && Prefix.back() == '/') Prefix.pop_back();
  return Prefix;
}

std::string MachinePath(std::string_view Relative) {
  while (!Relative.empty() && Relative.front() == '/') Relative.remove_prefix(1);
  return RootPrefix() + "/" + std::string(Relative);
}

bool UnderTestRoot() { return !RootPrefix().empty(); }

}  // namespace platform
