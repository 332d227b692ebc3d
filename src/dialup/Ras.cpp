// Unit Ras: loading the dial-up provider and the guarded calls into it.
#include "dialup/Ras.h"

#include <dlfcn.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/Root.h"

namespace ras {
namespace {

// Indexes into FFunctions; the order must match that array's initialiser, and rcCount sizes it.
enum TRasCall : std::size_t {
  rcEnumEntries,
  rcGetEntryProperties,
  rcEnumConnections,
  rcGetProjectionInfo,
  rcGetEntryDialParams,
  rcDial,
  rcHangUp,
  rcCount
};

// Both names are looked up on load; a pointer stays null when the provider lacks that export.
struct TRasFunction {
  const char* AnsiName;
  const char* WideName;
  void* Ansi = nullptr;
  void* Wide = nullptr;
};

// Lets a unique_ptr close the provider, both on Unload and when a load is given up.
struct TDlClose {
  void operator()(void* Handle) const { ::dlclose(Handle); }
};

// The provider and its functions. Calls hold the lock shared; loading and
// unloading hold it exclusively, so a provider is never closed under a call.
class TRasLibrary {
 public:
  ~TRasLibrary() { Unload(); }

  // FTried is set even when the open fails, so EnsureLoaded will not retry; an explicit Load opens
  // again whenever no handle is held.
  void Load() {
    std::unique_lock Hold(FLock);
    FTried = true;
    if (FHandle) return;
    const std::string Path = platform::MachinePath("usr/lib/torvane/rasapi32.so");
    // RTLD_NOW resolves the provider's symbols at open time; RTLD_LOCAL keeps its symbols from
    // other libraries loaded later.
    std::unique_ptr<void, TDlClose> Handle(::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!Handle) return;  // no provider: the machine has no dial-up support
    // Each export is looked up on its own; a missing one leaves only that call answering
    // RAS_API_ABSENT.
    for (auto& F : FFunctions) {
      F.Ansi = ::dlsym(Handle.get(), F.AnsiName);
      F.Wide = ::dlsym(Handle.get(), F.WideName);
    }
    FHandle = std::move(Handle);
  }

  // FTried stays set, so after Unload only LoadRasApi brings the provider back, not
  // EnsureRasApiLoaded.
  void Unload() {
    std::unique_lock Hold(FLock);
    for (auto& F : FFunctions) F.Ansi = F.Wide = nullptr;
    FHandle.reset();  // waits for the provider's own threads (its destructors join them)
  }

  // Two threads may both pass the shared check and call Load; the second returns at once when the
  // first has opened a handle.
  void EnsureLoaded() {
    {
      std::shared_lock Hold(FLock);
      if (FTried) return;
    }
    Load();
  }

  bool Loaded() {
    std::shared_lock Hold(FLock);
    return FHandle != nullptr;
  }

  // Either the A or the W name of a known call is accepted; any other name gives false.
  bool Present(std::string_view Name) {
    std::shared_lock Hold(FLock);
    for (const auto& F : FFunctions) {
      if (Name == F.AnsiName) return F.Ansi != nullptr;
      if (Name == F.WideName) return F.Wide != nullptr;
    }
    return false;
  }

  // Only the A pointer is ever called, and the shared lock is held through the call, so Unload
  // waits until it returns.
  template <typename TFn, typename... TArgs>
  DWORD Call(TRasCall Which, TArgs... Args) {
    std::shared_lock Hold(FLock);
    void* Proc = FFunctions[Which].Ansi;
    // With no provider, or no such export, nothing is called and RAS_API_ABSENT is returned.
    if (!FHandle || !Proc) return RAS_API_ABSENT;
    return reinterpret_cast<TFn>(Proc)(Args...);
  }

 private:
  std::shared_mutex FLock;
  std::unique_ptr<void, TDlClose> FHandle;
  bool FTried = false;
  std::array<TRasFunction, rcCount> FFunctions{{
      {"RasEnumEntriesA", "RasEnumEntriesW"},
      {"RasGetEntryPropertiesA", "RasGetEntryPropertiesW"},
      {"RasEnumConnectionsA", "RasEnumConnectionsW"},
      {"RasGetProjectionInfoA", "RasGetProjectionInfoW"},
      {"RasGetEntryDialParamsA", "RasGetEntryDialParamsW"},
      {"RasDialA", "RasDialW"},
      {"RasHangUpA", "RasHangUpW"},
  }};
};

// Destroyed at program end, which unloads a provider the host left loaded.
TRasLibrary Library;

}  // namespace

void LoadRasApi() { Library.Load(); }
void UnloadRasApi() { Library.Unload(); }
void EnsureRasApiLoaded() { Library.EnsureLoaded(); }
bool RasApiLoaded() { return Library.Loaded(); }
bool RasFunctionPresent(std::string_view Name) { return Library.Present(Name); }

// Each wrapper passes its arguments on unchanged to the provider's function of the same name,
// through Call, with that function's pointer type.
DWORD RasEnumEntriesA(const char* Reserved, const char* Phonebook, RASENTRYNAMEA* Entries,
                      DWORD* Cb, DWORD* Count) {
  return Library.Call<PFN_RasEnumEntriesA>(rcEnumEntries, Reserved, Phonebook, Entries, Cb,
                                           Count);
}

DWORD RasGetEntryPropertiesA(const char* Phonebook, const char* Entry, RASENTRYA* RasEntry,
                             DWORD* EntryInfoSize, unsigned char* DeviceInfo,
                             DWORD* DeviceInfoSize) {
  return Library.Call<PFN_RasGetEntryPropertiesA>(rcGetEntryProperties, Phonebook, Entry,
                                                  RasEntry, EntryInfoSize, DeviceInfo,
                                                  DeviceInfoSize);
}

DWORD RasEnumConnectionsA(RASCONNA* Connections, DWORD* Cb, DWORD* Count) {
  return Library.Call<PFN_RasEnumConnectionsA>(rcEnumConnections, Connections, Cb, Count);
}

DWORD RasGetProjectionInfoA(HRASCONN Conn, DWORD Projection, void* Info, DWORD* Cb) {
  return Library.Call<PFN_RasGetProjectionInfoA>(rcGetProjectionInfo, Conn, Projection, Info,
                                                 Cb);
}

DWORD RasGetEntryDialParamsA(const char* Phonebook, RASDIALPARAMSA* Params, BOOL* Password) {
  return Library.Call<PFN_RasGetEntryDialParamsA>(rcGetEntryDialParams, Phonebook, Params,
                                                  Password);
}

DWORD RasDialA(void* DialExtensions, const char* Phonebook, RASDIALPARAMSA* Params,
               DWORD NotifierType, void* Notifier, HRASCONN* Conn) {
  return Library.Call<PFN_RasDialA>(rcDial, DialExtensions, Phonebook, Params, NotifierType,
                                    Notifier, Conn);
}

DWORD RasHangUpA(HRASCONN Conn) { return Library.Call<PFN_RasHangUpA>(rcHangUp, Conn); }

}  // namespace ras
