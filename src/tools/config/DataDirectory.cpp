// torvane-config datadir and init: the data directory stored in the registry, the
// folder a command works in, and the table files created there.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "config/etc.h"
#include "tools/config/ConfigTool.h"

namespace configtool {

namespace {

const char NoDataDirHint[] =
    "No data directory is set. Give one with --datadir DIR, or store one with:\n"
    "  torvane-config datadir DIR\n";

// Resolves Given against the current directory, normalizes it and adds the trailing '/', so
// "./data/../cfg" run from "/home/u" is stored as "/home/u/cfg/". It then reads the stored value
// back, and any difference from what was set means the store did not take effect (exit 1).
int StoreDataDir(const std::string& Given) {
  std::error_code Ec;
  const auto Absolute = std::filesystem::absolute(Given, Ec);
  // Either the error code being set or the path not being a directory, including a path that does
  // not exist, is bad input (exit 2), and nothing is stored.
  if (Ec || !std::filesystem::is_directory(Absolute, Ec))
    throw EBadInput("'" + Printable(Given) + "' is not a folder");
  const std::string Dir = WithSeparator(Absolute.lexically_normal().string());
  SetDataDir(Dir);
  if (GetDataDir() != Dir) {
    std::cerr << "torvane-config: cannot store the data directory (no right to write the registry)\n";
    return ExitFailure;
  }
  std::cout << "DATADIR=" << Dir << "\n";
  return ExitOk;
}

}  // namespace

// "datadir" with one argument stores it. With none it prints the stored folder, or exits 2 after
// DataDirToUse has printed the hint.
int DataDirCommand(const std::vector<std::string>& Args) {
  if (Args.size() > 2) throw EBadInput("Usage: torvane-config datadir [DIR]");
  if (Args.size() == 2) return StoreDataDir(Args[1]);
  const std::optional<std::string> Dir = DataDirToUse(std::nullopt);
  if (!Dir) return ExitBadInput;
  std::cout << *Dir << "\n";
  return ExitOk;
}

// A --datadir option takes precedence over the stored folder. An empty result prints the hint on
// stderr and gives nullopt, which callers turn into exit code 2.
std::optional<std::string> DataDirToUse(const std::optional<std::string>& Option) {
  const std::string Dir = Option ? *Option : GetDataDirOrRaise();
  if (Dir.empty()) {
    std::cerr << NoDataDirHint;
    return std::nullopt;
  }
  return Dir;
}

// Only ENOENT counts as missing. A stat that fails for any other reason, such as no right to
// search the folder, reports the file as present.
bool Missing(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) != 0 && errno == ENOENT;
}

// The "Creating" lines are printed before LoadTables runs, so they list the files that were absent
// at the moment init began.
int Init(TDmInOut& M, const std::string& Dir) {
  for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName})
    if (Missing(Dir + Name)) std::cout << "Creating " << Dir << Name << "\n";
  M.LoadTables(Dir, true);
  return ExitOk;
}

}  // namespace configtool
