// ToolProcess: one of Torvane's programs run as a child for a conversation: its
// standard input written to while it runs, its output read as it comes. The child
// inherits the environment (TORVANE_ROOT of the test's machine root); with
// Unprivileged it runs as an ordinary user (nobody) when the tests run as root, from
// a copy that user can reach (see ProgramPath.h), a member of Groups and of no other
// group. A child still running when the object goes is killed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/ProgramPath.h"

namespace testkit {

class ToolProcess {
 public:
  ToolProcess(const std::string& Program, const std::vector<std::string>& Args, bool Unprivileged = false,
              const std::vector<gid_t>& Groups = {}) {
    int In[2], Out[2], Err[2];
    if (pipe2(In, O_CLOEXEC) || pipe2(Out, O_CLOEXEC) || pipe2(Err, O_CLOEXEC))
      throw std::runtime_error("ToolProcess: pipe failed");
    const std::string Path = ProgramPath(Program, Unprivileged);
    FPid = fork();
    if (FPid == 0) {
      if (Unprivileged && geteuid() == 0 &&
          (setgroups(Groups.size(), Groups.data()) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
      dup2(In[0], 0);
      dup2(Out[1], 1);
      dup2(Err[1], 2);
      std::vector<char*> Argv{const_cast<char*>(Path.c_str())};
      for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
      Argv.push_back(nullptr);
      execv(Path.c_str(), Argv.data());
      _exit(127);
    }
    close(In[0]);
    close(Out[1]);
    close(Err[1]);
    FIn.Reset(In[1]);
    FOut.Reset(Out[0]);
    FErr.Reset(Err[0]);
  }
  ~ToolProcess() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      int Status;
      waitpid(FPid, &Status, 0);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  void Write(const std::string& Text) {
    if (write(FIn.Get(), Text.data(), Text.size()) != static_cast<ssize_t>(Text.size()))
      throw std::runtime_error("ToolProcess: cannot write to the child");
  }
  void CloseInput() { FIn.Reset(); }

  // Reads output until standard output holds Text; false when Limit passes first or
  // the child closes its output.
  bool WaitOutput(const std::string& Text, std::chrono::milliseconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (FStdout.find(Text) == std::string::npos)
      if (!ReadSome(Deadline)) return false;
    return true;
  }

  // The same for standard error.
  bool WaitError(const std::string& Text, std::chrono::milliseconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (FStderr.find(Text) == std::string::npos)
      if (!ReadSome(Deadline)) return false;
    return true;
  }

  // Reads everything up to the child's end and returns its exit code; -1 when it did
  // not end within Limit (it is killed then) or ended by a signal.
  int Wait(std::chrono::milliseconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (FOut || FErr)
      if (!ReadSome(Deadline)) break;
    FTimedOut = FOut || FErr;
    if (FTimedOut) kill(FPid, SIGKILL);
    int Status = 0;
    waitpid(FPid, &Status, 0);
    FPid = -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  bool TimedOut() const { return FTimedOut; }  // the last Wait gave up on the child
  const std::string& Out() const { return FStdout; }
  const std::string& Err() const { return FStderr; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point Deadline) {
    if (!FOut && !FErr) return false;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    pollfd P[2] = {{FOut ? FOut.Get() : -1, POLLIN, 0}, {FErr ? FErr.Get() : -1, POLLIN, 0}};
    if (poll(P, 2, static_cast<int>(Left.count())) <= 0) return false;
    char Buf[4096];
    for (int I = 0; I < 2; ++I) {
      if (!(P[I].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t N = read(P[I].fd, Buf, sizeof Buf);
      if (N <= 0) (I ? FErr : FOut).Reset();
      else (I ? FStderr : FStdout).append(Buf, static_cast<std::size_t>(N));
    }
    return true;
  }

  pid_t FPid = -1;
  bool FTimedOut = false;
  platform::TUniqueFd FIn, FOut, FErr;
  std::string FStdout, FStderr;
};

}  // namespace testkit
