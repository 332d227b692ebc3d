// The connectivity library: Torvane's stand-in for the system's Internet library
// and its InternetGetConnectedState.
//
// The machine counts as online when the kernel has a default route (IPv4
// "proc/net/route", or IPv6 "proc/net/ipv6_route") through an interface that is up
// ("sys/class/net/<if>/flags" or "operstate"); loopback and reject routes do not
// count. A file "etc/torvane/online" holding 1 or 0 overrides the probe. All
// paths are below the machine root.
//
// Like the library it replaces, it is loaded for one use and released again:
// nothing is held between uses, and every call reads the kernel's tables afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t INTERNET_CONNECTION_MODEM = 0x01;
inline constexpr std::uint32_t INTERNET_CONNECTION_LAN = 0x02;
inline constexpr std::uint32_t INTERNET_CONNECTION_CONFIGURED = 0x40;

// Nonzero when online; Flags receives how (modem for point-to-point links, LAN
// otherwise). Reserved must be 0.
using TInternetGetConnectedState = int (*)(std::uint32_t* Flags, std::uint32_t Reserved);

class TConnectivityLibrary {
 public:
  // nullptr when the machine offers no source of connectivity facts at all (no
  // override file and no routing table below the root): the library is missing.
  static std::unique_ptr<TConnectivityLibrary> Load();

  // The named function, or nullptr when the library has none of that name.
  TInternetGetConnectedState GetProcAddress(std::string_view Name) const;
};

// The probe itself, callable without the library object (never raises).
int InternetGetConnectedState(std::uint32_t* Flags, std::uint32_t Reserved);

}  // namespace platform
