// Unit Ras: the Remote Access Service API, loaded at run time so that Torvane
// starts and runs on machines without dial-up support.
//
// The provider is the shared object MachinePath("usr/lib/torvane/rasapi32.so").
// LoadRasApi opens it once and looks up every function by name (the ANSI and the
// wide name; only the ANSI ones are ever called); an object that cannot be opened
// counts as not loaded, a function that is not found stays absent. Every call
// below goes through a guard that answers RAS_API_ABSENT (-1, all bits set) without
// calling when the API or the function is absent; otherwise it answers what the
// provider answered. Callers treat every nonzero answer as failure.
//
// The programs call LoadRasApi at start and UnloadRasApi at the end; a host that
// forgets is still served (the first dial-up manager loads the API, and program
// end unloads it). Both are idempotent and safe from any thread; calls that are
// under way finish before an unload takes the provider away. Unloading waits for
// the provider's own threads, so a dial notification handler must not itself
// unload the API.
#pragma once

#include <string_view>

#include "dialup/RasApi.h"

namespace ras {

// Opens the provider below the current machine root unless one is loaded.
void LoadRasApi();
// Closes the provider, if loaded. A later LoadRasApi opens it afresh (tests use
// this to switch to another machine root).
void UnloadRasApi();
// LoadRasApi unless a load has already been tried in this process: lets a host
// that never called LoadRasApi still reach the API, without reopening it after the
// host has unloaded it on purpose.
void EnsureRasApiLoaded();

bool RasApiLoaded();
// Whether the loaded provider exports the function of that name (ANSI or wide).
bool RasFunctionPresent(std::string_view Name);

// The guarded calls. Each answers RAS_API_ABSENT when it cannot be made.
DWORD RasEnumEntriesA(const char* Reserved, const char* Phonebook, RASENTRYNAMEA* Entries,
                      DWORD* Cb, DWORD* Count);
DWORD RasGetEntryPropertiesA(const char* Phonebook, const char* Entry, RASENTRYA* RasEntry,
                             DWORD* EntryInfoSize, unsigned char* DeviceInfo,
                             DWORD* DeviceInfoSize);
DWORD RasEnumConnectionsA(RASCONNA* Connections, DWORD* Cb, DWORD* Count);
DWORD RasGetProjectionInfoA(HRASCONN Conn, DWORD Projection, void* Info, DWORD* Cb);
DWORD RasGetEntryDialParamsA(const char* Phonebook, RASDIALPARAMSA* Params, BOOL* Password);
DWORD RasDialA(void* DialExtensions, const char* Phonebook, RASDIALPARAMSA* Params,
               DWORD NotifierType, void* Notifier, HRASCONN* Conn);
DWORD RasHangUpA(HRASCONN Conn);

}  // namespace ras
