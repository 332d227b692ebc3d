// The ppp dial-up provider (installed as rasapi32.so): the phone book is pppd's
// peer files, a dial starts "pppd call NAME linkname NAME" and follows it on a
// thread of its own until its interface has an address, a connection is a live
// pppd found through its link pid file, a hang-up is SIGTERM to that pppd.
//
// Handles: a dial answers the pid of the pppd it started; a listed connection has
// the pid from its pid file (pppd may have forked into the background, so the two
// can differ). Both are accepted wherever a handle is taken.
#include <map>
#include <mutex>
#include <string>

#include "dialup/providers/DialThreads.h"
#include "dialup/providers/ProviderSupport.h"
#include "dialup/providers/pppLinks.h"
#include "dialup/providers/pppPeers.h"

using namespace ras;
using provider::FillRecords;
using provider::SetText;
using provider::Text;

namespace {

constexpr auto PollInterval = std::chrono::milliseconds(100);
constexpr auto DialTimeLimit = std::chrono::seconds(120);

// Joined when the provider is unloaded.
provider::TDialThreads Dials;

// The peer of each dial this process started, by the handle the dial answered.
std::mutex DialledLock;
std::map<HRASCONN, std::string> Dialled;

template <typename TBody>
DWORD Safely(TBody&& Body) {
  try {
    return Body();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The peer a handle stands for: a live link with that pid, or a dial of ours.
std::optional<std::string> PeerOf(HRASCONN Handle) {
  for (const auto& Name : ppp::ListPeers()) {
    const auto Link = ppp::LiveLink(Name);
    if (Link && static_cast<HRASCONN>(Link->Pid) == Handle) return Name;
  }
  std::lock_guard Hold(DialledLock);
  const auto It = Dialled.find(Handle);
  if (It == Dialled.end()) return std::nullopt;
  return It->second;
}

void Report(RASDIALFUNC Notifier, provider::TDialControl& Control, DWORD State,
            DWORD Error = 0) {
  if (!Control.Cancelled()) Notifier(WM_RASDIALEVENT, State, Error);
}

void FollowDial(const std::string& Name, RASDIALFUNC Notifier,
                provider::TDialControl& Control) {
  Report(Notifier, Control, RASCS_OpenPort);
  Report(Notifier, Control, RASCS_PortOpened);
  Report(Notifier, Control, RASCS_ConnectDevice);
  bool LinkSeen = false;
  const auto Deadline = std::chrono::steady_clock::now() + DialTimeLimit;
  while (std::chrono::steady_clock::now() < Deadline) {
    if (!Control.Wait(PollInterval)) return;  // hung up, or the provider unloads
    const auto Link = ppp::LiveLink(Name);
    if (Link && !LinkSeen) {
      LinkSeen = true;
      Report(Notifier, Control, RASCS_DeviceConnected);
      Report(Notifier, Control, RASCS_AllDevicesConnected);
      Report(Notifier, Control, RASCS_Authenticate);
    }
    if (Link && !Link->Interface.empty() && ppp::InterfaceAddresses(Link->Interface)) {
      Report(Notifier, Control, RASCS_Authenticated);
      Report(Notifier, Control, RASCS_Connected);
      return;
    }
    if (!Link && !ppp::PppdFor(Name)) {
      Report(Notifier, Control, RASCS_Disconnected, ERROR_PORT_DISCONNECTED);
      return;
    }
  }
  Report(Notifier, Control, LinkSeen ? RASCS_Authenticate : RASCS_ConnectDevice,
         ERROR_NO_ANSWER);
}

}  // namespace

RAS_EXPORT DWORD RasEnumEntriesA(const char* Reserved, const char* Phonebook,
                                 RASENTRYNAMEA* Entries, DWORD* Cb, DWORD* Count) {
  return Safely([&]() -> DWORD {
    if (Reserved || !Cb || !Count) return ERROR_INVALID_PARAMETER;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;  // only pppd's peers
    if (Entries && Entries->dwSize != sizeof(RASENTRYNAMEA)) return ERROR_INVALID_SIZE;
    return FillRecords(Entries, Cb, Count, ppp::ListPeers(), [](RASENTRYNAMEA& Entry, const std::string& Peer) {
      SetText(Entry.szEntryName, Peer);
    });
  });
}

RAS_EXPORT DWORD RasGetEntryPropertiesA(const char* Phonebook, const char* EntryName,
                                        RASENTRYA* RasEntry, DWORD* EntryInfoSize,
                                        unsigned char* /*DeviceInfo*/, DWORD* DeviceInfoSize) {
  return Safely([&]() -> DWORD {
    if (!EntryName || !EntryInfoSize) return ERROR_INVALID_PARAMETER;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    const auto Peer = ppp::ReadPeer(EntryName);
    if (!Peer) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    if (!RasEntry || *EntryInfoSize < sizeof(RASENTRYA)) {
      *EntryInfoSize = sizeof(RASENTRYA);
      return ERROR_BUFFER_TOO_SMALL;
    }
    if (RasEntry->dwSize != sizeof(RASENTRYA)) return ERROR_INVALID_SIZE;
    RasEntry->dwCountryCode = 0;
    SetText(RasEntry->szAreaCode, "");
    SetText(RasEntry->szLocalPhoneNumber, Peer->PhoneNumber);
    SetText(RasEntry->szDeviceType, Peer->DeviceType);
    SetText(RasEntry->szDeviceName, Peer->DeviceName);
    if (DeviceInfoSize) *DeviceInfoSize = 0;
    return ERROR_SUCCESS;
  });
}

RAS_EXPORT DWORD RasEnumConnectionsA(RASCONNA* Connections, DWORD* Cb, DWORD* Count) {
  return Safely([&]() -> DWORD {
    if (!Cb || !Count) return ERROR_INVALID_PARAMETER;
    if (Connections && Connections->dwSize != sizeof(RASCONNA)) return ERROR_INVALID_SIZE;
    std::vector<std::pair<ppp::TPeer, ppp::TLink>> Active;
    for (const auto& Name : ppp::ListPeers()) {
      const auto Link = ppp::LiveLink(Name);
      const auto Peer = Link ? ppp::ReadPeer(Name) : std::nullopt;
      if (Peer) Active.emplace_back(*Peer, *Link);
    }
    return FillRecords(Connections, Cb, Count, Active, [](RASCONNA& Connection, const auto& Item) {
      const auto& [Peer, Link] = Item;
      Connection.hrasconn = static_cast<HRASCONN>(Link.Pid);
      SetText(Connection.szEntryName, Peer.Name);
      SetText(Connection.szDeviceType, Peer.DeviceType);
      SetText(Connection.szDeviceName, Peer.DeviceName);
    });
  });
}

RAS_EXPORT DWORD RasGetProjectionInfoA(HRASCONN Conn, DWORD Projection, void* Info, DWORD* Cb) {
  return Safely([&]() -> DWORD {
    const auto Name = PeerOf(Conn);
    if (!Name) return ERROR_INVALID_HANDLE;
    if (Projection != RASP_PppIp) return ERROR_PROTOCOL_NOT_CONFIGURED;
    if (!Cb) return ERROR_INVALID_PARAMETER;
    if (!Info || *Cb < sizeof(RASPPPIPA)) {
      *Cb = sizeof(RASPPPIPA);
      return ERROR_BUFFER_TOO_SMALL;
    }
    auto* Ip = static_cast<RASPPPIPA*>(Info);
    if (Ip->dwSize != sizeof(RASPPPIPA)) return ERROR_INVALID_SIZE;
    const auto Link = ppp::LiveLink(*Name);
    const auto Addresses =
        (Link && !Link->Interface.empty()) ? ppp::InterfaceAddresses(Link->Interface) : std::nullopt;
    if (!Addresses) return ERROR_PROJECTION_NOT_COMPLETE;
    Ip->dwError = 0;
    SetText(Ip->szIpAddress, Addresses->Local);
    SetText(Ip->szServerIpAddress, Addresses->Remote);
    return ERROR_SUCCESS;
  });
}

RAS_EXPORT DWORD RasGetEntryDialParamsA(const char* Phonebook, RASDIALPARAMSA* Params,
                                        BOOL* Password) {
  return Safely([&]() -> DWORD {
    if (!Params) return ERROR_INVALID_PARAMETER;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    if (Params->dwSize != sizeof(RASDIALPARAMSA)) return ERROR_INVALID_SIZE;
    const auto Peer = ppp::ReadPeer(Text(Params->szEntryName));
    if (!Peer) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    SetText(Params->szPhoneNumber, Peer->PhoneNumber);
    SetText(Params->szCallbackNumber, "");
    SetText(Params->szUserName, Peer->UserName);
    SetText(Params->szPassword, "");  // pppd keeps its secrets in its own files
    SetText(Params->szDomain, "");
    if (Password) *Password = 0;
    return ERROR_SUCCESS;
  });
}

RAS_EXPORT DWORD RasDialA(void* /*DialExtensions*/, const char* Phonebook,
                          RASDIALPARAMSA* Params, DWORD NotifierType, void* Notifier,
                          HRASCONN* Conn) {
  return Safely([&]() -> DWORD {
    if (!Params || !Conn) return ERROR_INVALID_PARAMETER;
    if (Params->dwSize != sizeof(RASDIALPARAMSA)) return ERROR_INVALID_SIZE;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    if (Notifier && NotifierType != RAS_NOTIFIER_FUNC) return ERROR_INVALID_PARAMETER;
    // The name goes to pppd as an argument: only a peer file's own name will do.
    const std::string Name = Text(Params->szEntryName);
    if (!ppp::ReadPeer(Name)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    if (ppp::PppdFor(Name)) return ERROR_PORT_NOT_AVAILABLE;  // one pppd per link
    DWORD Error = ERROR_SUCCESS;
    const pid_t Pid = ppp::StartPppd(Name, Error);
    if (Pid <= 0) return Error;
    const auto Handle = static_cast<HRASCONN>(Pid);
    {
      std::lock_guard Hold(DialledLock);
      Dialled[Handle] = Name;
    }
    *Conn = Handle;
    if (Notifier) {
      const auto Func = reinterpret_cast<RASDIALFUNC>(Notifier);
      Dials.Start(Handle, [Name, Func](provider::TDialControl& Control) {
        FollowDial(Name, Func, Control);
      });
    }
    return ERROR_SUCCESS;
  });
}

RAS_EXPORT DWORD RasHangUpA(HRASCONN Conn) {
  return Safely([&]() -> DWORD {
    const auto Name = PeerOf(Conn);
    if (!Name) return ERROR_INVALID_HANDLE;
    Dials.Cancel(Conn);
    // The link's pppd; while still dialling, before its pid file, the one started
    // for the peer (which may have forked since).
    const auto Pid = ppp::PppdFor(*Name);
    const bool Signalled = Pid && ppp::TerminatePppd(*Pid);
    {
      std::lock_guard Hold(DialledLock);
      Dialled.erase(Conn);
    }
    return Signalled ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

static_assert(std::is_same_v<decltype(&RasEnumEntriesA), PFN_RasEnumEntriesA>);
static_assert(std::is_same_v<decltype(&RasGetEntryPropertiesA), PFN_RasGetEntryPropertiesA>);
static_assert(std::is_same_v<decltype(&RasEnumConnectionsA), PFN_RasEnumConnectionsA>);
static_assert(std::is_same_v<decltype(&RasGetProjectionInfoA), PFN_RasGetProjectionInfoA>);
static_assert(std::is_same_v<decltype(&RasGetEntryDialParamsA), PFN_RasGetEntryDialParamsA>);
static_assert(std::is_same_v<decltype(&RasDialA), PFN_RasDialA>);
static_assert(std::is_same_v<decltype(&RasHangUpA), PFN_RasHangUpA>);
