// The simulated dial-up provider: the RAS calls over the files of simStore.h, and a
// dialler that brings a connection up after the entry's delay, reporting each state
// on a thread of its own. Two extra calls serve tests and the demo:
// TorvaneSimReleaseDials (every dial under way completes now) and
// TorvaneSimWaitForDials (waits until no dial is under way). Built a second time
// without RasDialA and RasHangUpA, it stands for a provider that lacks functions.
#include <exception>
#include <string>

#include "dialup/providers/DialThreads.h"
#include "dialup/providers/ProviderSupport.h"
#include "dialup/providers/simStore.h"

using namespace ras;
using provider::FillRecords;
using provider::SetText;
using provider::Text;

namespace {

// Joined when the provider is unloaded.
provider::TDialThreads Dials;

// No exception may cross the C boundary: a damaged file reads as a phone book that
// cannot be opened, anything else as lack of resources.
template <typename TBody>
DWORD Safely(TBody&& Body) {
  // Body runs inside the try, so no exception reaches the C caller: ESimFile, which the store
  // raises for a file it cannot parse or write, becomes ERROR_CANNOT_OPEN_PHONEBOOK, and any other
  // exception becomes ERROR_NOT_ENOUGH_MEMORY.
  try {
    return Body();
  } catch (const sim::ESimFile&) {
    return ERROR_CANNOT_OPEN_PHONEBOOK;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Each state is sent only while the dial is not cancelled, so once RasHangUpA has cancelled a
// handle its later states are held back; the maybe_unused marks matter in the build without
// RasDialA, the only user of these helpers.
[[maybe_unused]] void Report(RASDIALFUNC Notifier, provider::TDialControl& Control, DWORD State,
            DWORD Error = 0) {
  if (!Control.Cancelled()) Notifier(WM_RASDIALEVENT, State, Error);
}

[[maybe_unused]] sim::TSimConnection ConnectionOf(const sim::TSimEntry& Entry, HRASCONN Handle) {
  return sim::TSimConnection{Handle, Entry.Name, Entry.DeviceType, Entry.DeviceName,
                             Entry.IpAddress, Entry.ServerIpAddress};
}

// Runs on the dial thread: three states at once, then a wait of DialDelayMs that ends the dial
// silently when it returns false. With dialError set, RASCS_ConnectDevice is reported with that
// code and nothing is recorded; otherwise four more states follow, the connection is written, and
// only then is RASCS_Connected sent. Example: dialDelayMs 200 and dialError 0 give OpenPort,
// PortOpened, ConnectDevice, then after 200 ms DeviceConnected through Connected.
[[maybe_unused]] void DialBody(const sim::TSimEntry& Entry, HRASCONN Handle, RASDIALFUNC Notifier,
              provider::TDialControl& Control) {
  Report(Notifier, Control, RASCS_OpenPort);
  Report(Notifier, Control, RASCS_PortOpened);
  Report(Notifier, Control, RASCS_ConnectDevice);
  if (!Control.Wait(std::chrono::milliseconds(Entry.DialDelayMs))) return;  // hung up
  if (Entry.DialError != 0) {
    Report(Notifier, Control, RASCS_ConnectDevice, Entry.DialError);
    return;
  }
  Report(Notifier, Control, RASCS_DeviceConnected);
  Report(Notifier, Control, RASCS_AllDevicesConnected);
  Report(Notifier, Control, RASCS_Authenticate);
  Report(Notifier, Control, RASCS_Authenticated);
  // A hang-up that came while the four states were reported stops the dial here, before a
  // connection record is written.
  if (Control.Cancelled()) return;
  // The thread has no code to return, so a store failure while writing the record is reported as
  // RASCS_Disconnected with ERROR_PORT_NOT_AVAILABLE instead of leaving the thread as an
  // exception.
  try {
    sim::AddConnection(ConnectionOf(Entry, Handle));
  } catch (const std::exception&) {
    Report(Notifier, Control, RASCS_Disconnected, ERROR_PORT_NOT_AVAILABLE);
    return;
  }
  Report(Notifier, Control, RASCS_Connected);
}

}  // namespace

// The switch is read before any argument check, so a listed code comes back even for bad
// arguments; Entries may be null for a size query, and an entry name present in both phone books
// is listed twice.
RAS_EXPORT DWORD RasEnumEntriesA(const char* Reserved, const char* Phonebook,
                                 RASENTRYNAMEA* Entries, DWORD* Cb, DWORD* Count) {
  return Safely([&]() -> DWORD {
    if (auto Code = sim::Switch("RasEnumEntriesA")) return *Code;
    if (Reserved || !Cb || !Count) return ERROR_INVALID_PARAMETER;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;  // only the default phone books
    if (Entries && Entries->dwSize != sizeof(RASENTRYNAMEA)) return ERROR_INVALID_SIZE;
    return FillRecords(Entries, Cb, Count, sim::ReadPhoneBooks(), [](RASENTRYNAMEA& Entry, const auto& Item) {
      SetText(Entry.szEntryName, Item.Name);
    });
  });
}

RAS_EXPORT DWORD RasGetEntryPropertiesA(const char* Phonebook, const char* EntryName,
                                        RASENTRYA* RasEntry, DWORD* EntryInfoSize,
                                        unsigned char* /*DeviceInfo*/, DWORD* DeviceInfoSize) {
  return Safely([&]() -> DWORD {
    if (auto Code = sim::Switch("RasGetEntryPropertiesA")) return *Code;
    if (!EntryName || !EntryInfoSize) return ERROR_INVALID_PARAMETER;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    const auto Entry = sim::FindEntry(EntryName);
    if (!Entry) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    // Needed never falls below the struct about to be written, while a larger propertiesSize makes
    // a struct-sized buffer too small: with propertiesSize 4096, a buffer of sizeof(RASENTRYA)
    // gets ERROR_BUFFER_TOO_SMALL and 4096 back, and a retry with 4096 succeeds.
    const DWORD Needed = std::max<DWORD>(Entry->PropertiesSize, sizeof(RASENTRYA));
    if (!RasEntry || *EntryInfoSize < Needed) {
      *EntryInfoSize = Entry->PropertiesSize;
      return ERROR_BUFFER_TOO_SMALL;
    }
    // dwSize is checked only once the buffer is large enough, so a size query with a null buffer
    // needs no dwSize.
    if (RasEntry->dwSize != sizeof(RASENTRYA)) return ERROR_INVALID_SIZE;
    RasEntry->dwCountryCode = Entry->CountryCode;
    SetText(RasEntry->szAreaCode, Entry->AreaCode);
    SetText(RasEntry->szLocalPhoneNumber, Entry->PhoneNumber);
    SetText(RasEntry->szDeviceType, Entry->DeviceType);
    SetText(RasEntry->szDeviceName, Entry->DeviceName);
    if (DeviceInfoSize) *DeviceInfoSize = 0;
    return ERROR_SUCCESS;
  });
}

// connections.json is read afresh on each call, so a connection written by a dial thread shows up
// on the next enumeration.
RAS_EXPORT DWORD RasEnumConnectionsA(RASCONNA* Connections, DWORD* Cb, DWORD* Count) {
  return Safely([&]() -> DWORD {
    if (auto Code = sim::Switch("RasEnumConnectionsA")) return *Code;
    if (!Cb || !Count) return ERROR_INVALID_PARAMETER;
    if (Connections && Connections->dwSize != sizeof(RASCONNA)) return ERROR_INVALID_SIZE;
    return FillRecords(Connections, Cb, Count, sim::ReadConnections(), [](RASCONNA& Connection, const auto& Item) {
      Connection.hrasconn = Item.Handle;
      SetText(Connection.szEntryName, Item.Name);
      SetText(Connection.szDeviceType, Item.DeviceType);
      SetText(Connection.szDeviceName, Item.DeviceName);
    });
  });
}

// A handle still dialling has no stored record yet and gets ERROR_INVALID_HANDLE; a null Info or a
// too small *Cb reports sizeof(RASPPPIPA) for the retry.
RAS_EXPORT DWORD RasGetProjectionInfoA(HRASCONN Conn, DWORD Projection, void* Info, DWORD* Cb) {
  return Safely([&]() -> DWORD {
    if (auto Code = sim::Switch("RasGetProjectionInfoA")) return *Code;
    const auto Connection = sim::FindConnection(Conn);
    if (!Connection) return ERROR_INVALID_HANDLE;
    if (Projection != RASP_PppIp) return ERROR_PROTOCOL_NOT_CONFIGURED;
    if (!Cb) return ERROR_INVALID_PARAMETER;
    if (!Info || *Cb < sizeof(RASPPPIPA)) {
      *Cb = sizeof(RASPPPIPA);
      return ERROR_BUFFER_TOO_SMALL;
    }
    auto* Ip = static_cast<RASPPPIPA*>(Info);
    if (Ip->dwSize != sizeof(RASPPPIPA)) return ERROR_INVALID_SIZE;
    Ip->dwError = 0;
    SetText(Ip->szIpAddress, Connection->IpAddress);
    SetText(Ip->szServerIpAddress, Connection->ServerIpAddress);
    return ERROR_SUCCESS;
  });
}

RAS_EXPORT DWORD RasGetEntryDialParamsA(const char* Phonebook, RASDIALPARAMSA* Params,
                                        BOOL* Password) {
  return Safely([&]() -> DWORD {
    if (auto Code = sim::Switch("RasGetEntryDialParamsA")) return *Code;
    if (!Params) return ERROR_INVALID_PARAMETER;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    if (Params->dwSize != sizeof(RASDIALPARAMSA)) return ERROR_INVALID_SIZE;
    // The entry is chosen by the name the caller placed in Params, and the same struct carries the
    // number and credentials back.
    auto Entry = sim::FindEntry(Text(Params->szEntryName));
    if (!Entry) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    SetText(Params->szPhoneNumber, Entry->PhoneNumber);
    SetText(Params->szCallbackNumber, "");
    SetText(Params->szUserName, Entry->UserName);
    SetText(Params->szPassword, Entry->Password);
    SetText(Params->szDomain, Entry->Domain);
    // *Password is 1 whenever the entry has a password; the local copy is zeroed once it has been
    // copied into Params.
    if (Password) *Password = Entry->Password.empty() ? 0 : 1;
    ::explicit_bzero(Entry->Password.data(), Entry->Password.size());
    return ERROR_SUCCESS;
  });
}

#ifndef TORVANE_SIM_WITHOUT_DIAL
RAS_EXPORT DWORD RasDialA(void* /*DialExtensions*/, const char* Phonebook,
                          RASDIALPARAMSA* Params, DWORD NotifierType, void* Notifier,
                          HRASCONN* Conn) {
  return Safely([&]() -> DWORD {
    // Params is validated before its name is read, and the call is logged before the switch check,
    // so calls.log gets a line even for a dial a switch refuses.
    if (!Params || !Conn) return ERROR_INVALID_PARAMETER;
    if (Params->dwSize != sizeof(RASDIALPARAMSA)) return ERROR_INVALID_SIZE;
    const std::string Name = Text(Params->szEntryName);
    sim::RecordCall("RasDialA " + Name);
    if (auto Code = sim::Switch("RasDialA")) return *Code;
    if (Phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    if (Notifier && NotifierType != RAS_NOTIFIER_FUNC) return ERROR_INVALID_PARAMETER;
    auto Entry = sim::FindEntry(Name);
    if (!Entry) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    ::explicit_bzero(Entry->Password.data(), Entry->Password.size());
    // NextHandle stores the advanced counter at once, so a handle is used up even when the
    // synchronous dial then fails; *Conn is set before either path so an asynchronous caller can
    // hang up by it.
    const HRASCONN Handle = sim::NextHandle();
    *Conn = Handle;
    if (!Notifier) {  // synchronous dial: the line is up (or failed) on return
      // This path does not wait DialDelayMs: a configured dialError is returned at once and
      // nothing is recorded.
      if (Entry->DialError != 0) return Entry->DialError;
      sim::AddConnection(ConnectionOf(*Entry, Handle));
      return ERROR_SUCCESS;
    }
    const auto Func = reinterpret_cast<RASDIALFUNC>(Notifier);
    // The thread outlives this call, so the entry and handle are captured by value; Dials keys the
    // thread by Handle, which lets RasHangUpA cancel it.
    Dials.Start(Handle, [Entry = *Entry, Handle, Func](provider::TDialControl& Control) {
      DialBody(Entry, Handle, Func, Control);
    });
    return ERROR_SUCCESS;
  });
}

RAS_EXPORT DWORD RasHangUpA(HRASCONN Conn) {
  return Safely([&]() -> DWORD {
    sim::RecordCall("RasHangUpA " + std::to_string(Conn));
    if (auto Code = sim::Switch("RasHangUpA")) return *Code;
    // Both steps run, since each result is taken before the test; the call fails only when neither
    // applied, so hanging up the same handle twice gives ERROR_INVALID_HANDLE the second time.
    const bool Dialling = Dials.Cancel(Conn);
    const bool Connected = sim::RemoveConnection(Conn);
    return (Dialling || Connected) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

#endif  // TORVANE_SIM_WITHOUT_DIAL

// No switch is read here, and the result is ERROR_SUCCESS whatever ReleaseAll did.
RAS_EXPORT DWORD TorvaneSimReleaseDials() {
  Dials.ReleaseAll();
  return ERROR_SUCCESS;
}

// WaitIdle's true becomes ERROR_SUCCESS and its false becomes WAIT_TIMEOUT, so a caller can tell a
// timed-out wait from a finished one.
RAS_EXPORT DWORD TorvaneSimWaitForDials(DWORD TimeoutMs) {
  return Dials.WaitIdle(std::chrono::milliseconds(TimeoutMs)) ? ERROR_SUCCESS : WAIT_TIMEOUT;
}

// The exports keep the call shapes Torvane looks them up by.
static_assert(std::is_same_v<decltype(&RasEnumEntriesA), PFN_RasEnumEntriesA>);
static_assert(std::is_same_v<decltype(&RasGetEntryPropertiesA), PFN_RasGetEntryPropertiesA>);
static_assert(std::is_same_v<decltype(&RasEnumConnectionsA), PFN_RasEnumConnectionsA>);
static_assert(std::is_same_v<decltype(&RasGetProjectionInfoA), PFN_RasGetProjectionInfoA>);
static_assert(std::is_same_v<decltype(&RasGetEntryDialParamsA), PFN_RasGetEntryDialParamsA>);
#ifndef TORVANE_SIM_WITHOUT_DIAL
// The dial functions are checked only in the build that compiles them in.
static_assert(std::is_same_v<decltype(&RasDialA), PFN_RasDialA>);
static_assert(std::is_same_v<decltype(&RasHangUpA), PFN_RasHangUpA>);
#endif
