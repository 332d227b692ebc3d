// One datagram per notification, on a fresh socket: a notification is rare, and a
// fresh socket needs no state shared between the threads that report.
#include "platform/SdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/UniqueFd.h"

namespace platform {

bool ValidNotifyAddress(const std::string& Address) {
  sockaddr_un Probe{};
  return Address.size() >= 2 && Address.size() < sizeof Probe.sun_path &&
         (Address[0] == '/' || Address[0] == '@');
}

int SendNotify(const std::string& Address, const std::string& Message) {
  if (!ValidNotifyAddress(Address)) return EINVAL;
  sockaddr_un Peer{};
  Peer.sun_family = AF_UNIX;
  std::memcpy(Peer.sun_path, Address.data(), Address.size());
  socklen_t Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Address.size());
  if (Address[0] == '@') {
    Peer.sun_path[0] = '\0';  // abstract namespace: no terminating NUL counted
  } else {
    Length += 1;
  }
  TUniqueFd Socket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!Socket.Valid()) return errno;
  ssize_t Sent;
  do Sent = sendto(Socket.Get(), Message.data(), Message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&Peer), Length);
  while (Sent < 0 && errno == EINTR);
  if (Sent < 0) return errno;
  return Sent == static_cast<ssize_t>(Message.size()) ? 0 : EMSGSIZE;
}

}  // namespace platform
