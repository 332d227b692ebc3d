#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testkit {

namespace {
constexpr char FillerName[] = "/.filler";

// A small disk is mounted in a mount namespace of this test process's own, so that a
// test killed half-way leaves no tmpfs over a folder of the machine. The namespace is
// entered before main(), while the process still has one thread: unshare refuses a
// thread of many a mount namespace of its own. Empty when entered; else why not.
std::string EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make its mounts private: ") + std::strerror(errno);
  return {};
}

const std::string PrivateMountsRefused = EnterPrivateMounts();
}  // namespace

SmallDisk::SmallDisk(const std::string& Folder, std::size_t Bytes) : FFolder(Folder) {
  while (FFolder.size() > 1 && FFolder.back() == '/') FFolder.pop_back();
  if (!PrivateMountsRefused.empty()) {
    FReason = PrivateMountsRefused;
    return;
  }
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
