// What a POP3 test server saw of a client's pipelining window, from the commands it
// received and, for each, how many more had already arrived (Pop3TestServer::Backlog).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/pop3/Pop3Client.h"

namespace e2e {

// The most commands a client had out at once, and whether every such group stayed
// within the window: its RETR commands announced at most WindowOctets between them (or
// were a single one), and it held at most WindowCommands. Where names a group beyond it.
struct TWindowSeen {
  std::size_t MostOut = 0;
  bool WithinWindow = true;
  std::string Where;
};

// SizeOf gives the size announced for message k.
inline TWindowSeen WindowsOf(const std::vector<std::string>& Commands, const std::vector<std::size_t>& Backlog,
                             const std::function<std::uint64_t(int)>& SizeOf) {
  TWindowSeen Seen;
  for (std::size_t I = 0; I < Commands.size() && I < Backlog.size(); ++I) {
    const std::size_t Out = Backlog[I] + 1;
    Seen.MostOut = std::max(Seen.MostOut, Out);
    std::uint64_t Octets = 0;
    int Retrs = 0;
    for (std::size_t J = I; J < I + Out && J < Commands.size(); ++J) {
      if (Commands[J].rfind("RETR ", 0) != 0) continue;
      ++Retrs;
      Octets += SizeOf(std::stoi(Commands[J].substr(5)));
    }
    if (Out > TPop3Client::WindowCommands || (Retrs > 1 && Octets > TPop3Client::WindowOctets)) {
      Seen.WithinWindow = false;
      Seen.Where = Commands[I] + ": " + std::to_string(Out) + " commands, " + std::to_string(Octets) + " octets";
    }
  }
  return Seen;
}

}  // namespace e2e
