// WakePipe: how the owner of a loopback server (a test server, the benchmark's delay
// proxy) tells its serving thread to stop. The thread polls ReadFd() beside its sockets;
// Wake() makes it readable, and it stays readable, so every later wait ends too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>
#include <string>

#include "platform/UniqueFd.h"

namespace testkit {

class TWakePipe {
 public:
  // Owner names the server in the error when no pipe can be made.
  explicit TWakePipe(const char* Owner) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string(Owner) + ": pipe failed");
    FRead.Reset(Pipe[0]);
    FWrite.Reset(Pipe[1]);
  }
  int ReadFd() const noexcept { return FRead.Get(); }
  void Wake() noexcept {
    const char C = 'x';
    (void)!::write(FWrite.Get(), &C, 1);
  }
  // The serving thread's wait: the next connection on the listening socket ListenFd,
  // accepted; -1 once woken (or when waiting fails), and the thread ends.
  int Accept(int ListenFd) const noexcept {
    for (;;) {
      pollfd P[2] = {{ListenFd, POLLIN, 0}, {ReadFd(), POLLIN, 0}};
      if (::poll(P, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (P[1].revents) return -1;
      if (!(P[0].revents & POLLIN)) continue;
      const int Fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd >= 0) return Fd;
    }
  }

 private:
  platform::TUniqueFd FRead;
  platform::TUniqueFd FWrite;
};

}  // namespace testkit
