/*
 * Gives the path a test starts a built program from: the program in TORVANE_BIN_DIR itself, or,
 * when this process is root and the program will run unprivileged, a 0755 copy in a mkdtemp
 * folder. The copies come from one function-local TReachableCopies that is created on the first
 * such call. It guards its state with a mutex, copies each program once, and its destructor
 * removes the folder when the process ends.
 */
#include "support/ProgramPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testkit {

namespace {

// A folder (mode 0755) below the temporary directory with the copies made so far;
// removed with everything in it when the test process ends.
class TReachableCopies {
 public:
  ~TReachableCopies() {
    if (FDir.empty()) return;
    std::error_code Ec;
    fs::remove_all(FDir, Ec);
  }

  std::string Of(const std::string& Program) {
    std::lock_guard Lock(FGuard);
    if (FDir.empty()) {
      std::string Templ = (fs::temp_directory_path() / "torvane-programs.XXXXXX").string();
      if (!mkdtemp(Templ.data())) throw std::runtime_error("ProgramPath: mkdtemp failed");
      FDir = Templ;
      // mkdtemp creates the folder with mode 0700, so it is widened here to let the ordinary user
      // pass through.
      fs::permissions(FDir, fs::perms(0755));
    }
    const fs::path Copy = FDir / Program;
    if (FCopied.insert(Program).second) {
      fs::copy_file(fs::path(TORVANE_BIN_DIR) / Program, Copy, fs::copy_options::overwrite_existing);
      fs::permissions(Copy, fs::perms(0755));
    }
    return Copy.string();
  }

 private:
  std::mutex FGuard;
  fs::path FDir;
  std::set<std::string> FCopied;
};

}  // namespace

std::string ProgramPath(const std::string& Program, bool Unprivileged) {
  if (!Unprivileged || geteuid() != 0) return std::string(TORVANE_BIN_DIR) + "/" + Program;
  static TReachableCopies Copies;
  return Copies.Of(Program);
}

}  // namespace testkit
