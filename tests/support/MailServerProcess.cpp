/*
 * Helpers for harnesses that run a real mail server as a child process: a one-shot POP3 greeting
 * probe, a bounded wait that also reaps the child, and handing a file to a system group. Each call
 * stands alone and none keeps state between calls.
 */
#include "support/MailServerProcess.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testkit {

bool Pop3GreetingSeen(const std::string& Host, std::uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  ::inet_pton(AF_INET, Host.c_str(), &A.sin_addr);
  A.sin_port = htons(Port);
  bool Seen = false;
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
    pollfd P{Fd, POLLIN, 0};
    char Buf[64];
    // Waits at most 2000 ms. One recv of up to 64 bytes is enough because only the first three
    // bytes are compared.
    if (::poll(&P, 1, 2000) > 0) {
      const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
      Seen = N >= 3 && std::string(Buf, 3) == "+OK";
    }
    if (Seen) {
      static const char Quit[] = "QUIT\r\n";
      (void)!::send(Fd, Quit, sizeof Quit - 1, MSG_NOSIGNAL);
    }
  }
  ::close(Fd);
  return Seen;
}

bool ReapWithin(pid_t Pid, std::chrono::milliseconds Limit) {
  // A pidfd becomes readable when the process exits, which gives a timed wait. When the open
  // fails, waitpid below blocks without any limit.
  const int PidFd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  if (PidFd >= 0) {
    pollfd P{PidFd, POLLIN, 0};
    ::poll(&P, 1, static_cast<int>(Limit.count()));
    ::close(PidFd);
  }
  int Status;
  // With a pidfd, WNOHANG reaps only a child that has already ended; otherwise waitpid returns 0
  // and the result is false.
  return ::waitpid(Pid, &Status, PidFd >= 0 ? WNOHANG : 0) == Pid;
}

void GiveToGroup(const std::string& Path, const char* Group, mode_t Mode, const std::string& Harness) {
  const group* G = ::getgrnam(Group);
  // The owner is set to uid 0 together with the group, so the chown needs privileges.
  if (!G || ::chown(Path.c_str(), 0, G->gr_gid) != 0 || ::chmod(Path.c_str(), Mode) != 0)
    throw std::runtime_error(Harness + " harness: cannot hand " + Path + " to group " + Group);
}

}  // namespace testkit
