#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace testkit {

namespace {

// Port is left untouched when this throws; on success it holds the chosen port in host byte order.
platform::TUniqueFd BindLoopback(const char* Owner, std::uint16_t& Port) {
  platform::TUniqueFd Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  // sin_port is zero from the value-initialisation, which asks bind for any free port; getsockname
  // then overwrites A with the address actually bound.
  if (!Fd || ::bind(Fd.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
      ::getsockname(Fd.Get(), reinterpret_cast<sockaddr*>(&A), &Len) != 0)
    throw std::runtime_error(std::string(Owner) + ": cannot bind a loopback port");
  Port = ntohs(A.sin_port);
  return Fd;
}

}  // namespace

platform::TUniqueFd ListenOnLoopback(const char* Owner, std::uint16_t& Port, int Backlog) {
  platform::TUniqueFd Fd = BindLoopback(Owner, Port);
  if (::listen(Fd.Get(), Backlog) != 0)
    throw std::runtime_error(std::string(Owner) + ": cannot listen on loopback");
  return Fd;
}

platform::TUniqueFd ConnectToLoopback(std::uint16_t Port) {
  platform::TUniqueFd Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Failure gives an empty handle instead of an exception, so a test can probe whether anything
  // listens.
  if (!Fd || ::connect(Fd.Get(), reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0) return {};
  return Fd;
}

std::uint16_t FreeLoopbackPort() {
  std::uint16_t Port = 0;
  BindLoopback("FreeLoopbackPort", Port);
  return Port;
}

}  // namespace testkit
