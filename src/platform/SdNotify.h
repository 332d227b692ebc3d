// The service manager's notification protocol (sd_notify): one datagram of
// "NAME=value" lines on an AF_UNIX socket whose address the manager passes in
// $NOTIFY_SOCKET — a file system path, or an abstract name written with a leading
// '@'. Written here directly; no libsystemd is needed.
#pragma once

#include <string>

namespace platform {

// True when Address has a form the protocol allows.
bool ValidNotifyAddress(const std::string& Address);

// Sends Message as one datagram to Address. Returns 0, or the errno of the
// failure (EINVAL for an address of a form the protocol does not allow).
int SendNotify(const std::string& Address, const std::string& Message);

}  // namespace platform
