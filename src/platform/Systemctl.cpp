// systemctl on fork/execv, its standard output read through a pipe.
#include "platform/Systemctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Root.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

constexpr std::size_t OutputLimit = 64 * 1024;

bool MakePipe(TUniqueFd& Read, TUniqueFd& Write) {
  int Fds[2];
  if (pipe2(Fds, O_CLOEXEC) != 0) return false;
  Read.Reset(Fds[0]);
  Write.Reset(Fds[1]);
  return true;
}

}  // namespace

std::string SystemctlPath() { return MachinePath("usr/bin/systemctl"); }

bool SystemctlAvailable() { return access(SystemctlPath().c_str(), X_OK) == 0; }

TSystemctlResult RunSystemctl(const std::vector<std::string>& Args) {
  TSystemctlResult Result;
  const std::string Program = SystemctlPath();

  // Everything the child needs is prepared before fork: after it, in a process
  // that may have other threads, only async-signal-safe calls are allowed.
  std::vector<std::string> Strings;
  Strings.reserve(Args.size() + 1);
  Strings.push_back("systemctl");
  Strings.insert(Strings.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (auto& S : Strings) Argv.push_back(S.data());
  Argv.push_back(nullptr);

  TUniqueFd OutRead, OutWrite, ExecRead, ExecWrite;
  if (!MakePipe(OutRead, OutWrite) || !MakePipe(ExecRead, ExecWrite)) return Result;
  TUniqueFd DevNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!DevNull.Valid()) return Result;

  const pid_t Child = fork();
  if (Child < 0) return Result;
  if (Child == 0) {
    // The service dispatcher blocks SIGTERM and SIGHUP; the client must not
    // inherit that.
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    if (dup2(DevNull.Get(), 0) < 0 || dup2(OutWrite.Get(), 1) < 0) _exit(127);
    execv(Program.c_str(), Argv.data());
    const int Error = errno;
    (void)!write(ExecWrite.Get(), &Error, sizeof Error);
    _exit(127);
  }

  OutWrite.Reset();
  ExecWrite.Reset();
  char Buffer[4096];
  for (;;) {
    const ssize_t N = read(OutRead.Get(), Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    const std::size_t Room = OutputLimit - Result.Output.size();
    Result.Output.append(Buffer, std::min<std::size_t>(Room, static_cast<std::size_t>(N)));
  }
  int ExecError = 0;
  ssize_t Got;
  do Got = read(ExecRead.Get(), &ExecError, sizeof ExecError);
  while (Got < 0 && errno == EINTR);

  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0) {
    if (errno != EINTR) return Result;
  }
  if (Got == static_cast<ssize_t>(sizeof ExecError)) return Result;  // execv failed
  Result.Started = true;
  Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

}  // namespace platform
