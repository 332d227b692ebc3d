// TempRoot: a temporary "machine" for a test. It creates a fresh folder, points
// TORVANE_ROOT at it for the life of the object (restoring the previous value
// afterwards) and removes the folder again. Paths below it are built with Path().
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testkit {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& Dir() const { return FDir; }
  // A path below the root, e.g. Path("etc/torvane/online").
  std::filesystem::path Path(const std::string& Relative) const { return FDir / Relative; }
  // A data directory below the root, created (mode 0755 whatever the umask, so not
  // one its group shares), as text ending in '/'.
  std::string DataDir(const std::string& Name = "data") const;
  // Writes a file below the root, creating its folders.
  void WriteFile(const std::string& Relative, const std::string& Content) const;

 private:
  std::filesystem::path FDir;
  std::optional<std::string> FPrevious;
};

// Whole content of a file as bytes ("" when it does not exist).
std::string ReadFile(const std::filesystem::path& Path);

}  // namespace testkit
