#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testkit {

namespace {
constexpr char FillerName[] = "/.filler";
}

SmallDisk::SmallDisk(const std::string& Folder, std::size_t Bytes) : FFolder(Folder) {
  while (FFolder.size() > 1 && FFolder.back() == '/') FFolder.pop_back();
  const std::string Options = "size=" + std::to_string(Bytes) + ",mode=0755";
  if (::mount("torvane-test", FFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, Options.c_str()) == 0) {
    FMounted = true;
  } else {
    FReason = std::string("cannot mount a tmpfs on ") + FFolder + ": " + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  if (FMounted) ::umount2(FFolder.c_str(), MNT_DETACH);
}

bool SmallDisk::Fill() {
  const int Fd = ::open((FFolder + FillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (Fd < 0) return errno == ENOSPC;
  const std::vector<char> Block(4096, 'f');
  bool Full = false;
  for (;;) {
    const ssize_t N = ::write(Fd, Block.data(), Block.size());
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      Full = errno == ENOSPC;
      break;
    }
  }
  ::close(Fd);
  return Full;
}

void SmallDisk::Free() { ::unlink((FFolder + FillerName).c_str()); }

}  // namespace testkit
