// Running systemctl, the service manager's command-line client, for the service
// manager stand-in. It is found as MachinePath("usr/bin/systemctl") (tests put a
// stand-in there) and started with fork/execv and an argument vector: no shell
// ever sees the arguments.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct TSystemctlResult {
  bool Started = false;   // false: the program could not be run at all
  int ExitCode = -1;      // its exit status; -1 when it did not exit normally
  std::string Output;     // its standard output (at most 64 KiB kept)

  bool Ok() const { return Started && ExitCode == 0; }
};

std::string SystemctlPath();
// True when SystemctlPath() names an executable file.
bool SystemctlAvailable();
// Runs systemctl with Args (not including the program name) and waits for it. Its
// standard input is /dev/null, its standard error is ours.
TSystemctlResult RunSystemctl(const std::vector<std::string>& Args);

}  // namespace platform
