#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/UniqueFd.h"

namespace platform {

void (*ReplaceFileBeforeRenameHook)(const std::string& TempPath) = nullptr;

namespace {

bool WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t N = ::write(Fd, Data.data(), Data.size());
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data.remove_prefix(static_cast<std::size_t>(N));
  }
  return true;
}

// Removes the temporary file unless the rename has taken it over.
class TTempFile {
 public:
  explicit TTempFile(std::string Path) : FPath(std::move(Path)) {}
  ~TTempFile() {
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::string& Path() const { return FPath; }
  void Keep() { FPath.clear(); }

 private:
  std::string FPath;
};

}  // namespace

int ReplaceFile(const std::string& Path, std::string_view Content, mode_t Mode) {
  const auto Slash = Path.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : (Slash == 0 ? "/" : Path.substr(0, Slash));
  const std::string Base = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  if (Base.empty()) return EISDIR;

  std::string Templ = (Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1)) + "." + Base +
                      ".tmp.XXXXXX";
  TUniqueFd Fd(::mkostemp(Templ.data(), O_CLOEXEC));
  if (!Fd.Valid()) return errno;
  TTempFile Temp(Templ);

  if (::fchmod(Fd.Get(), Mode) != 0) return errno;
  if (!WriteAll(Fd.Get(), Content)) return errno;
  if (::fsync(Fd.Get()) != 0) return errno;
  if (::close(Fd.Release()) != 0) return errno;

  if (ReplaceFileBeforeRenameHook) ReplaceFileBeforeRenameHook(Temp.Path());
  if (::rename(Temp.Path().c_str(), Path.c_str()) != 0) return errno;
  Temp.Keep();

  // The rename is durable only once the folder is on disk; the new content is in
  // place either way, so a failure here is not reported.
  TUniqueFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Valid()) ::fsync(Dir.Get());
  return 0;
}

std::optional<std::string> ReadWholeFile(const std::string& Path, std::size_t Limit, int& Error) {
  Error = 0;
  TUniqueFd Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Fd.Valid()) {
    Error = errno;
    return std::nullopt;
  }
  struct stat St {};
  if (::fstat(Fd.Get(), &St) != 0) {
    Error = errno;
    return std::nullopt;
  }
  if (S_ISDIR(St.st_mode)) {
    Error = EISDIR;
    return std::nullopt;
  }
  std::string Content;
  char Buf[65536];
  for (;;) {
    const ssize_t N = ::read(Fd.Get(), Buf, sizeof Buf);
    if (N < 0) {
      if (errno == EINTR) continue;
      Error = errno;
      return std::nullopt;
    }
    if (N == 0) break;
    if (Content.size() + static_cast<std::size_t>(N) > Limit) {
      Error = EFBIG;
      return std::nullopt;
    }
    Content.append(Buf, static_cast<std::size_t>(N));
  }
  return Content;
}

}  // namespace platform
