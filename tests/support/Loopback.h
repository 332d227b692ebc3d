// Loopback sockets for the test servers and tests: every listener binds 127.0.0.1 on a
// port the kernel picks, so suites never collide on a fixed port.
#pragma once

#include <cstdint>

#include "platform/UniqueFd.h"

namespace testkit {

// A TCP socket bound to 127.0.0.1 on a free port (returned in Port), listening with
// Backlog. Throws std::runtime_error naming Owner when that fails.
platform::TUniqueFd ListenOnLoopback(const char* Owner, std::uint16_t& Port, int Backlog = 128);

// A TCP connection to 127.0.0.1:Port; empty when it cannot be made.
platform::TUniqueFd ConnectToLoopback(std::uint16_t Port);

// A loopback port that nothing is bound to (it was free a moment ago).
std::uint16_t FreeLoopbackPort();

}  // namespace testkit
