// WakePipe: how the owner of a loopback server (a test server, the benchmark's delay
// proxy) tells its serving thread to stop. The thread polls ReadFd() beside its sockets;
// Wake() makes it readable, and it stays readable, so every later wait ends too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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

 private:
  platform::TUniqueFd FRead;
  platform::TUniqueFd FWrite;
};

}  // namespace testkit
