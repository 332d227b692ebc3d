#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/FileIo.h"
#include "platform/UniqueFd.h"

namespace platform {

void (*ReplaceFileBeforeRenameHook)(const std::string& TempPath) = nullptr;

int ReplaceFile(const std::string& Path, std::string_view Content, mode_t Mode) {
  return ReplaceFile(Path, Content, [Mode](int Fd) { return ::fchmod(Fd, Mode) == 0 ? 0 : errno; });
}

int ReplaceFile(const std::string& Path, std::string_view Content, const std::function<int(int Fd)>& Prepare) {
  const auto Slash = Path.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : (Slash == 0 ? "/" : Path.substr(0, Slash));
  const std::string Base = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  if (Base.empty()) return EISDIR;

  int Err = 0;
  TTempFile Temp = TTempFile::CreateUnique(
      (Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1)) + "." + Base + ".tmp.XXXXXX", Err);
  if (!Temp.Valid()) return Err;

  if ((Err = Prepare(Temp.Fd())) != 0) return Err;
  if ((Err = WriteAll(Temp.Fd(), Content)) != 0) return Err;
  if ((Err = Temp.SyncAndClose()) != 0) return Err;

  if (ReplaceFileBeforeRenameHook) ReplaceFileBeforeRenameHook(Temp.Path());
  if ((Err = Temp.RenameTo(Path)) != 0) return Err;

  // The rename is durable only once the folder is on disk; the new content is in
  // place either way, so a failure here is not reported.
  TUniqueFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Valid()) ::fsync(Dir.Get());
  return 0;
}

std::optional<std::string> ReadWholeFile(const std::string& Path, std::size_t Limit, int& Error) {
  Error = 0;
  TUniqueFd Fd = OpenRegularFile(Path, Error);
  if (!Fd.Valid()) return std::nullopt;
  return ReadWholeFd(Fd.Get(), Limit, Error);
}

std::optional<std::string> ReadWholeFd(int Fd, std::size_t Limit, int& Error) {
  Error = 0;
  // Read straight into the result (no large buffer on the stack of every thread that
  // reads a file): the file's size first, one octet more to see its end, then doubling.
  std::string Content;
  std::size_t Step = 4096;
  struct stat St {};
  if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_size > 0)
    Step = static_cast<std::size_t>(St.st_size) + 1;
  for (;;) {
    const std::size_t Have = Content.size();  // never more than Limit here
    const std::size_t Room = Limit - Have;    // one octet beyond it tells a file too large
    const std::size_t Want = std::min(std::max(Step, Have), Room < SIZE_MAX ? Room + 1 : Room);
    Content.resize(Have + Want);
    const ssize_t N = ::read(Fd, Content.data() + Have, Want);
    Content.resize(Have + (N > 0 ? static_cast<std::size_t>(N) : 0));
    if (N < 0) {
      if (errno == EINTR) continue;
      Error = errno;
      return std::nullopt;
    }
    if (N == 0) break;
    if (Content.size() > Limit) {
      Error = EFBIG;
      return std::nullopt;
    }
  }
  Content.shrink_to_fit();
  return Content;
}

}  // namespace platform
