// Keeping a program's secrets out of other processes' reach: no core dump (it would
// hold a POP3 password in clear) and no tracing or reading of its memory by other
// processes of the same user (the kernel then asks for CAP_SYS_PTRACE, which only
// the administrator has). Every program that handles a password calls
// HardenProcess first thing in main, before any secret is read.
#pragma once

#include <string>

namespace platform {

// Makes the calling process non-dumpable (prctl PR_SET_DUMPABLE 0: no core file,
// /proc/<pid>/mem and ptrace closed to ordinary processes) and sets its core-file
// limit to 0. Returns "" when done, or the reason a step failed; the program goes
// on either way (the caller may report it), as the secrets still work.
std::string HardenProcess();

}  // namespace platform
