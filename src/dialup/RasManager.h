// Unit RasManager: the dial-up manager. TRasManager keeps the list of the dial-up
// phone-book entries (TRasEntry objects in a TRasList), tracks which of them are
// connected, and dials and hangs up by list index, all through unit Ras.
//
// The list is read once, at construction, together with the entries' properties
// and the connections active at that moment. After that only Refresh changes an
// entry's Connected flag; it runs from the refresh timer while monitoring (the
// timer ticks only where the host supplied one that does, see RefreshTimer.h).
// A manager and its entries belong to the thread that constructed it; only the
// dial progress (OnConnecting) arrives on a thread of the provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialup/RasApi.h"
#include "dialup/RefreshTimer.h"

// One phone-book entry.
struct TRasEntry {
  explicit TRasEntry(std::string EntryName);

  ras::HRASCONN Handle = 0;             // connection handle while the manager knows one
  std::string DeviceName;               // from the entry's properties (at most 128)
  std::string DeviceType;               // from the entry's properties (at most 16)
  std::string Name;                     // identifies the entry (at most 256)
  std::string IPAddress = "0.0.0.0";    // local address of the PPP link while connected
  std::string ServerIPAddress = "0.0.0.0";
  bool Connected = false;               // the manager's view; only Refresh changes it
  std::chrono::system_clock::time_point StateTime;  // creation, or last change of Connected
  std::string PhoneNumber;              // from the entry's properties (at most 128)
  std::string AreaCode;                 // from the entry's properties (at most 10)
  std::int32_t CountryCode = 0;
};

// The entries in the order their names were added; owns them.
class TRasList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  // The entry at Index; another index raises EListError "List index out of bounds (%d)".
  TRasEntry& Items(int Index) const;
  // Appends an entry for Name unless one with exactly that name is listed; returns
  // the entry of that name either way.
  TRasEntry& AddEntry(const std::string& Name);
  // The first entry whose name equals Name exactly (case included), or nullptr.
  TRasEntry* FindEntry(const std::string& Name) const;

 private:
  std::vector<std::unique_ptr<TRasEntry>> FItems;
};

class TRasManager {
 public:
  using TOnConnectionEvent = std::function<void(TRasManager& Sender, TRasEntry& Connection)>;
  using TOnConnectingEvent = std::function<void(TRasManager& Sender, std::int32_t Index,
                                                std::int32_t Msg, std::int32_t State,
                                                std::int32_t Error)>;

  // Reads the phone book, the active connections and every entry's properties.
  // Raises ERasError "Call of RasGetEntryProperties failed for "NAME"" when the
  // provider will not size an entry's properties. Timer: the host's refresh timer;
  // none gives one that never ticks.
  explicit TRasManager(std::unique_ptr<TRefreshTimer> Timer = nullptr);
  // Hangs nothing up. Later notifications of this manager's dials are dropped.
  ~TRasManager();
  TRasManager(const TRasManager&) = delete;
  TRasManager& operator=(const TRasManager&) = delete;

  // Raised on the manager's thread by Refresh and StartMonitoring.
  TOnConnectionEvent OnConnect;
  TOnConnectionEvent OnDisconnect;
  // Progress of a dial started by Dial. Raised on a thread of the provider, so it is
  // set through this guarded setter; a handler must not wait for the manager's
  // own thread nor unload the RAS API.
  void SetOnConnecting(TOnConnectingEvent Handler);

  // Raises OnConnect for every entry already marked connected, then enables the
  // refresh timer.
  void StartMonitoring();
  void StopMonitoring();
  int Count() const { return FEntries.Count(); }
  std::string EntryName(int Index) const { return FEntries.Items(Index).Name; }
  // Index of the first entry named exactly Name (case included), or -1.
  int IndexOf(const std::string& Name) const;
  // Starts dialling the entry at Index and returns at once; nothing when the
  // entry is marked connected or its dial parameters cannot be read.
  void Dial(int Index);
  // Hangs up the entry at Index if it is marked connected with a handle.
  void HangUp(int Index);
  // The connection-state check: marks entries connected or disconnected as the
  // provider's active connections say, raising OnConnect / OnDisconnect.
  void Refresh();

  const TRasList& Entries() const { return FEntries; }
  TRefreshTimer& RefreshTimer() { return *FTimer; }

 private:
  void ReadEntryProperties();
  ras::DWORD GetDialParams(const std::string& Name, ras::RASDIALPARAMSA& Params);
  static void RasDialNotify(unsigned Msg, ras::DWORD State, ras::DWORD Error);

  TOnConnectingEvent FOnConnecting;  // guarded by the process-wide dial slots' lock
  TRasList FEntries;
  std::unique_ptr<TRefreshTimer> FTimer;  // last: it goes first, before what it refreshes
};
