// Unit RasManager: the entry list, the connection-state check, dialling and
// hanging up, and the route of a dial's progress back to its manager.
#include "dialup/RasManager.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "dialup/Ras.h"
#include "dialup/RasErrors.h"
#include "platform/SameText.h"

using namespace ras;

namespace {

// Fixed enumeration buffers: a phone book or a connection list longer than this
// makes the provider answer "buffer too small", and the manager sees nothing.
constexpr std::size_t MaxEnumEntries = 100;
constexpr std::size_t MaxEnumConnections = 100;
constexpr int RefreshIntervalMs = 1000;

// The text of a zero-terminated field, up to its terminator within the field.
template <std::size_t N>
std::string FieldText(const char (&Field)[N]) {
  return std::string(Field, ::strnlen(Field, N));
}

template <std::size_t N>
void SetFieldText(char (&Field)[N], const std::string& Text) {
  const std::size_t Len = std::min(Text.size(), N - 1);
  std::memcpy(Field, Text.data(), Len);
  Field[Len] = '\0';
}


// Dial parameters carry a password: wiped however the dial ends.
struct TWipeDialParams {
  RASDIALPARAMSA& Params;
  ~TWipeDialParams() { ::explicit_bzero(&Params, sizeof Params); }
};

// The two process-wide slots that route a dial's progress, which a notification
// function of type 0 receives without any context: the manager that dialled last
// and the index it dialled. A manager clears the slot on destruction under the same
// lock the notification holds while it raises the event, so a late notification
// finds the slot empty and is dropped. Recursive, so that a progress handler may
// start another dial. Trivially destructible, so a provider thread that reports at
// program end never meets a destroyed lock.
struct TDialSlots {
  std::recursive_mutex Lock;
  TRasManager* Manager = nullptr;
  int Index = -1;
};
TDialSlots DialSlots;

}  // namespace

// ---- TRasEntry, TRasList ------------------------------------------------------

TRasEntry::TRasEntry(std::string EntryName)
    : Name(std::move(EntryName)), StateTime(std::chrono::system_clock::now()) {}

TRasEntry& TRasList::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return *FItems[static_cast<std::size_t>(Index)];
}

TRasEntry& TRasList::AddEntry(const std::string& Name) {
  if (TRasEntry* Existing = FindEntry(Name)) return *Existing;
  FItems.push_back(std::make_unique<TRasEntry>(Name));
  return *FItems.back();
}

TRasEntry* TRasList::FindEntry(const std::string& Name) const {
  for (const auto& Item : FItems)
    if (Item->Name == Name) return Item.get();
  return nullptr;
}

// ---- TRasManager ----------------------------------------------------------------

TRasManager::TRasManager(std::unique_ptr<TRefreshTimer> Timer) {
  EnsureRasApiLoaded();

  std::vector<RASENTRYNAMEA> Names(MaxEnumEntries);
  Names[0].dwSize = sizeof(RASENTRYNAMEA);
  DWORD Cb = static_cast<DWORD>(Names.size() * sizeof(RASENTRYNAMEA));
  DWORD Found = 0;
  if (RasEnumEntriesA(nullptr, nullptr, Names.data(), &Cb, &Found) == ERROR_SUCCESS) {
    for (std::size_t I = 0; I < Found && I < Names.size(); ++I)
      FEntries.AddEntry(FieldText(Names[I].szEntryName));
  }

  Refresh();
  ReadEntryProperties();

  FTimer = Timer ? std::move(Timer) : std::make_unique<TRefreshTimer>();
  FTimer->SetEnabled(false);
  FTimer->SetInterval(RefreshIntervalMs);
  FTimer->SetOnTimer([this] { Refresh(); });
}

TRasManager::~TRasManager() {
  std::lock_guard Hold(DialSlots.Lock);
  if (DialSlots.Manager == this) DialSlots.Manager = nullptr;
}

void TRasManager::SetOnConnecting(TOnConnectingEvent Handler) {
  std::lock_guard Hold(DialSlots.Lock);
  FOnConnecting = std::move(Handler);
}

void TRasManager::ReadEntryProperties() {
  for (int I = 0; I < FEntries.Count(); ++I) {
    TRasEntry& Entry = FEntries.Items(I);
    DWORD Size = 0;
    DWORD DeviceInfoSize = 0;
    if (RasGetEntryPropertiesA(nullptr, Entry.Name.c_str(), nullptr, &Size, nullptr,
                               &DeviceInfoSize) != ERROR_BUFFER_TOO_SMALL)
      throw ERasError("Call of RasGetEntryProperties failed for \"" + Entry.Name + "\"");

    // The provider may want more room than the structure (data that follows it);
    // the structure itself always gets its full size.
    const std::size_t Bytes = std::max<std::size_t>(Size, sizeof(RASENTRYA));
    std::vector<RASENTRYA> Buffer((Bytes + sizeof(RASENTRYA) - 1) / sizeof(RASENTRYA));
    RASENTRYA& Properties = Buffer[0];
    Properties.dwSize = sizeof(RASENTRYA);
    DWORD BufferSize = static_cast<DWORD>(Bytes);
    DeviceInfoSize = 0;
    if (RasGetEntryPropertiesA(nullptr, Entry.Name.c_str(), &Properties, &BufferSize, nullptr,
                               &DeviceInfoSize) == ERROR_SUCCESS) {
      Entry.PhoneNumber = FieldText(Properties.szLocalPhoneNumber);
      Entry.AreaCode = FieldText(Properties.szAreaCode);
      Entry.DeviceName = FieldText(Properties.szDeviceName);
      Entry.DeviceType = FieldText(Properties.szDeviceType);
      Entry.CountryCode = static_cast<std::int32_t>(Properties.dwCountryCode);
    }
  }
}

void TRasManager::Refresh() {
  std::vector<std::string> ActiveNames;

  std::vector<RASCONNA> Connections(MaxEnumConnections);
  Connections[0].dwSize = sizeof(RASCONNA);
  DWORD Cb = static_cast<DWORD>(Connections.size() * sizeof(RASCONNA));
  DWORD Found = 0;
  if (RasEnumConnectionsA(Connections.data(), &Cb, &Found) == ERROR_SUCCESS) {
    for (std::size_t I = 0; I < Found && I < Connections.size(); ++I) {
      const RASCONNA& Connection = Connections[I];
      ActiveNames.push_back(FieldText(Connection.szEntryName));
      // A connection of an entry this manager does not list (added to the phone
      // book after construction) has nowhere to keep its handle: pass over it.
      TRasEntry* Entry = FEntries.FindEntry(ActiveNames.back());
      if (!Entry) continue;
      Entry->Handle = Connection.hrasconn;
      RASPPPIPA Projection{};
      Projection.dwSize = sizeof(RASPPPIPA);
      DWORD ProjectionSize = sizeof(RASPPPIPA);
      if (RasGetProjectionInfoA(Entry->Handle, RASP_PppIp, &Projection, &ProjectionSize) ==
          ERROR_SUCCESS) {
        Entry->IPAddress = FieldText(Projection.szIpAddress);
        Entry->ServerIPAddress = FieldText(Projection.szServerIpAddress);
      } else {
        Entry->IPAddress = "0.0.0.0";
        Entry->ServerIPAddress = "0.0.0.0";
      }
    }
  }

  for (int I = 0; I < FEntries.Count(); ++I) {
    TRasEntry& Entry = FEntries.Items(I);
    const bool Active = std::any_of(ActiveNames.begin(), ActiveNames.end(),
                                    [&](const std::string& N) { return platform::SameText(N, Entry.Name); });
    if (Entry.Connected && !Active) {
      Entry.Connected = false;
      Entry.DeviceName.clear();
      Entry.DeviceType.clear();
      Entry.Handle = 0;
      Entry.IPAddress = "0.0.0.0";
      Entry.ServerIPAddress = "0.0.0.0";
      Entry.StateTime = std::chrono::system_clock::now();
      if (OnDisconnect) OnDisconnect(*this, Entry);
    } else if (!Entry.Connected && Active) {
      Entry.Connected = true;
      Entry.StateTime = std::chrono::system_clock::now();
      if (OnConnect) OnConnect(*this, Entry);
    }
  }
}

void TRasManager::StartMonitoring() {
  for (int I = 0; I < FEntries.Count(); ++I) {
    TRasEntry& Entry = FEntries.Items(I);
    if (Entry.Connected && OnConnect) OnConnect(*this, Entry);
  }
  FTimer->SetEnabled(true);
}

void TRasManager::StopMonitoring() { FTimer->SetEnabled(false); }

int TRasManager::IndexOf(const std::string& Name) const {
  for (int I = 0; I < FEntries.Count(); ++I)
    if (FEntries.Items(I).Name == Name) return I;
  return -1;
}

DWORD TRasManager::GetDialParams(const std::string& Name, RASDIALPARAMSA& Params) {
  Params = RASDIALPARAMSA{};
  Params.dwSize = sizeof(RASDIALPARAMSA);
  SetFieldText(Params.szEntryName, Name);
  BOOL Password = 1;  // not examined afterwards
  return RasGetEntryDialParamsA(nullptr, &Params, &Password);
}

void TRasManager::Dial(int Index) {
  TRasEntry& Entry = FEntries.Items(Index);
  if (Entry.Connected) return;

  RASDIALPARAMSA Params{};
  TWipeDialParams Wipe{Params};
  if (GetDialParams(Entry.Name, Params) != ERROR_SUCCESS) return;

  {
    std::lock_guard Hold(DialSlots.Lock);
    DialSlots.Manager = this;
    DialSlots.Index = Index;
  }
  // Asynchronous: the provider writes the handle and returns; progress arrives in
  // RasDialNotify. The outcome is not examined here.
  RasDialA(nullptr, nullptr, &Params, RAS_NOTIFIER_FUNC,
           reinterpret_cast<void*>(&TRasManager::RasDialNotify), &Entry.Handle);
}

void TRasManager::HangUp(int Index) {
  TRasEntry& Entry = FEntries.Items(Index);
  if (Entry.Connected && Entry.Handle != 0) RasHangUpA(Entry.Handle);
}

void TRasManager::RasDialNotify(unsigned Msg, DWORD State, DWORD Error) {
  std::lock_guard Hold(DialSlots.Lock);
  TRasManager* Manager = DialSlots.Manager;
  if (Manager && Manager->FOnConnecting)
    Manager->FOnConnecting(*Manager, DialSlots.Index, static_cast<std::int32_t>(Msg),
                           static_cast<std::int32_t>(State), static_cast<std::int32_t>(Error));
}
