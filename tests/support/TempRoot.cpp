/*
 * Creates a fresh folder under the system temp directory and points TORVANE_ROOT at it for the
 * object's life, restoring or unsetting the variable and deleting the folder on destruction; the
 * helpers build folders, paths and files below that root.
 */
#include "support/TempRoot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

TempRoot::TempRoot() {
  std::string Templ = (std::filesystem::temp_directory_path() / "torvane-test.XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder itself, so Templ then holds the real
  // name.
  if (!mkdtemp(Templ.data())) throw std::runtime_error("mkdtemp failed");
  FDir = Templ;
  if (const char* Old = std::getenv("TORVANE_ROOT")) FPrevious = Old;
  setenv("TORVANE_ROOT", FDir.c_str(), 1);
}

TempRoot::~TempRoot() {
  // Removal goes through the error_code overload, so a folder that cannot be fully deleted never
  // makes the destructor throw.
  if (FPrevious) setenv("TORVANE_ROOT", FPrevious->c_str(), 1);
  else unsetenv("TORVANE_ROOT");
  std::error_code Ec;
  std::filesystem::remove_all(FDir, Ec);
}

std::string TempRoot::DataDir(const std::string& Name) const {
  // 0755 whatever the umask: under 002 the folder would be one its group may write
  // in, which shares every data file with that group.
  if (std::filesystem::create_directories(FDir / Name))
    std::filesystem::permissions(FDir / Name, std::filesystem::perms(0755));
  return (FDir / Name).string() + "/";
}

void TempRoot::WriteFile(const std::string& Relative, const std::string& Content) const {
  const auto P = Path(Relative);
  std::filesystem::create_directories(P.parent_path());
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out << Content;
  if (!Out) throw std::runtime_error("cannot write " + P.string());
}

std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

}  // namespace testkit
