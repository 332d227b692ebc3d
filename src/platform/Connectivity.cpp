/*
 * Answers whether the machine is online, in the shape of InternetGetConnectedState. An override
 * file decides first. Failing that, the IPv4 routing table and then the IPv6 one are searched for
 * a default route through an interface that is up. TConnectivityLibrary hands out that function by
 * name, and Load makes one only when one of those files is readable.
 */
#include "platform/Connectivity.h"

#include <unistd.h>

#include <charconv>
#include <sstream>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/Root.h"
#include "platform/Trim.h"

namespace platform {

namespace {

// This is the most read from any one machine file; a larger file fails to read, and callers treat
// it like a missing one.
constexpr std::size_t ProcFileLimit = 16 << 20;
constexpr unsigned RTF_UP = 0x0001;
constexpr unsigned RTF_REJECT = 0x0200;
constexpr unsigned IFF_UP = 0x1;
constexpr unsigned IFF_RUNNING = 0x40;

// The blanks around a value in the kernel's files and the override file.
constexpr std::string_view FileBlanks = " \t\r\n";

std::optional<std::string> ReadMachineFile(std::string_view Relative) {
  int Err = 0;
  return ReadWholeFile(MachinePath(Relative), ProcFileLimit, Err);
}

// Accepts hex with or without a 0x prefix and nothing else: "0003" gives 3, while "0x" alone, an
// empty string or trailing characters fail.
bool ParseHex(std::string_view Text, unsigned long& Value) {
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) Text.remove_prefix(2);
  if (Text.empty()) return false;
  const auto R = std::from_chars(Text.data(), Text.data() + Text.size(), Value, 16);
  return R.ec == std::errc() && R.ptr == Text.data() + Text.size();
}

// An interface name from the routing table becomes part of a path: only a plain
// name is accepted.
bool PlainInterfaceName(const std::string& Name) {
  // A name longer than 15 characters, "." or "..", or one containing '/' is refused, so the path
  // stays one level under sys/class/net.
  if (Name.empty() || Name.size() > 15 || Name == "." || Name == "..") return false;
  return Name.find('/') == std::string::npos;
}

bool InterfaceUp(const std::string& Name) {
  if (!PlainInterfaceName(Name) || Name == "lo") return false;
  const std::string Base = "sys/class/net/" + Name + "/";
  if (const auto Flags = ReadMachineFile(Base + "flags")) {
    unsigned long F = 0;
    // The flags file is preferred and needs both the up and the running bit; operstate is read
    // only when flags is missing or not hex.
    if (ParseHex(Trim(*Flags, FileBlanks), F)) return (F & IFF_UP) && (F & IFF_RUNNING);
  }
  if (const auto State = ReadMachineFile(Base + "operstate")) {
    const std::string_view S = Trim(*State, FileBlanks);
    return S == "up" || S == "unknown";   // point-to-point links report "unknown" while up
  }
  return false;
}

std::uint32_t KindOf(const std::string& Interface) {
  // Names that start with ppp count as modem links; all others count as LAN.
  return Interface.rfind("ppp", 0) == 0 ? INTERNET_CONNECTION_MODEM : INTERNET_CONNECTION_LAN;
}

// IPv4: "Iface Destination Gateway Flags RefCnt Use Metric Mask ..." after a header.
bool DefaultRouteV4(std::uint32_t& Kind) {
  const auto Table = ReadMachineFile("proc/net/route");
  if (!Table) return false;
  std::istringstream In(*Table);
  std::string Line;
  std::getline(In, Line);
  while (std::getline(In, Line)) {
    std::istringstream L(Line);
    std::string Iface, Dest, Gateway, Flags, RefCnt, Use, Metric, Mask;
    if (!(L >> Iface >> Dest >> Gateway >> Flags >> RefCnt >> Use >> Metric >> Mask)) continue;
    unsigned long D = 1, F = 0, M = 1;
    if (!ParseHex(Dest, D) || !ParseHex(Flags, F) || !ParseHex(Mask, M)) continue;
    // Only a default route counts: destination and mask both zero, route up and not a reject
    // route.
    if (D != 0 || M != 0 || !(F & RTF_UP) || (F & RTF_REJECT)) continue;
    if (!InterfaceUp(Iface)) continue;
    Kind = KindOf(Iface);
    return true;
  }
  return false;
}

// IPv6: "dest destlen src srclen nexthop metric refcnt use flags iface".
bool DefaultRouteV6(std::uint32_t& Kind) {
  const auto Table = ReadMachineFile("proc/net/ipv6_route");
  if (!Table) return false;
  std::istringstream In(*Table);
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream L(Line);
    std::string Dest, DestLen, Src, SrcLen, NextHop, Metric, RefCnt, Use, Flags, Iface;
    if (!(L >> Dest >> DestLen >> Src >> SrcLen >> NextHop >> Metric >> RefCnt >> Use >> Flags >> Iface)) continue;
    unsigned long Len = 1, F = 0;
    // The IPv6 file has no header line; a default route there is an all-zero 32-digit destination
    // with prefix length 0.
    if (Dest != std::string(32, '0') || !ParseHex(DestLen, Len) || Len != 0 || !ParseHex(Flags, F)) continue;
    if (!(F & RTF_UP) || (F & RTF_REJECT)) continue;
    if (!InterfaceUp(Iface)) continue;
    Kind = KindOf(Iface);
    return true;
  }
  return false;
}

int GetConnectedState(std::uint32_t* Flags, std::uint32_t Reserved) {
  try {
    if (Flags) *Flags = 0;
    // A non-zero Reserved is answered as offline, with Flags already cleared.
    if (Reserved != 0) return 0;
    if (const auto Override = ReadMachineFile("etc/torvane/online")) {
      const std::string_view V = Trim(*Override, FileBlanks);
      if (V == "1") {
        if (Flags) *Flags = INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_CONFIGURED;
        return 1;
      }
      // Any other content of the override leaves the decision to the routing tables.
      if (V == "0") return 0;
    }
    std::uint32_t Kind = 0;
    // IPv6 is searched only when IPv4 has no usable default route, and the first usable route
    // decides the kind.
    if (DefaultRouteV4(Kind) || DefaultRouteV6(Kind)) {
      if (Flags) *Flags = Kind | INTERNET_CONNECTION_CONFIGURED;
      return 1;
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

bool Readable(std::string_view Relative) { return ::access(MachinePath(Relative).c_str(), R_OK) == 0; }

}  // namespace

std::unique_ptr<TConnectivityLibrary> TConnectivityLibrary::Load() {
  // With none of the three files readable there is nothing to decide from, so no library is made.
  if (!Readable("etc/torvane/online") && !Readable("proc/net/route") && !Readable("proc/net/ipv6_route"))
    return nullptr;
  return std::make_unique<TConnectivityLibrary>();
}

TInternetGetConnectedState TConnectivityLibrary::GetProcAddress(std::string_view Name) const {
  return Name == "InternetGetConnectedState" ? &GetConnectedState : nullptr;
}

int InternetGetConnectedState(std::uint32_t* Flags, std::uint32_t Reserved) {
  return GetConnectedState(Flags, Reserved);
}

}  // namespace platform
