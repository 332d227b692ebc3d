/*
 * Switches off core files and tracing for the calling process, tries both steps even when the
 * first fails, and returns only the first failure's reason.
 */
#include "platform/ProcessHardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/FileIo.h"

namespace platform {

std::string HardenProcess() {
  std::string Failure;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) Failure = "cannot make the process non-dumpable: " + ReasonText(errno);
  const struct rlimit NoCore {0, 0};
  if (::setrlimit(RLIMIT_CORE, &NoCore) != 0 && Failure.empty())
    Failure = "cannot switch off core files: " + ReasonText(errno);
  return Failure;
}

}  // namespace platform
