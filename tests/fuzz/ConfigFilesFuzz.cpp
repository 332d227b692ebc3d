// Fuzz target: the loaders of what an administrator or another program may leave in
// Torvane's folders. The input's first byte picks the loader (its value modulo 3), the
// rest is the file's content:
//   0  a table file, loaded as the accounts table (password column sealed) and as a
//      plain table. A load either fails with the table's error or gives a table
//      whose save loads again and saves to the very same bytes;
//   1  the registry key file of the data directory setting. Reading the setting
//      gives a text or the registry's error; a key file that reads can take a new
//      value, which then reads back as written, the old values unchanged;
//   2  the machine identity. Sealing either fails for want of an identity or gives
//      a value that opens to the plain text again.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "config/etc.h"
#include "fuzz/FuzzTargets.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;

// A machine root of its own for the target's files, made once.
const std::string& FuzzRoot() {
  static const std::string Root = [] {
    const char* Shm = "/dev/shm";
    std::string Templ = std::string(fs::is_directory(Shm) ? Shm : "/tmp") + "/torvane-fuzz.XXXXXX";
    if (!::mkdtemp(Templ.data())) std::abort();
    fs::create_directories(Templ + "/etc/torvane/registry/SOFTWARE/HALLVIK");
    fs::create_directories(Templ + "/data");
    return Templ;
  }();
  return Root;
}

// Points TORVANE_ROOT at the target's root for one input, then back.
class TRootScope {
 public:
  TRootScope() {
    if (const char* Old = std::getenv("TORVANE_ROOT")) FOld = Old;
    ::setenv("TORVANE_ROOT", FuzzRoot().c_str(), 1);
  }
  ~TRootScope() {
    if (FOld) ::setenv("TORVANE_ROOT", FOld->c_str(), 1);
    else ::unsetenv("TORVANE_ROOT");
  }
  TRootScope(const TRootScope&) = delete;
  TRootScope& operator=(const TRootScope&) = delete;

 private:
  std::optional<std::string> FOld;
};

void Put(const std::string& Path, std::string_view Content) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
}

std::string Get(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

void PutMachineId() { Put(FuzzRoot() + "/etc/machine-id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"); }

void TableFile(std::string_view Content) {
  PutMachineId();
  const std::string In = FuzzRoot() + "/data/in.db";
  Put(In, Content);
  for (bool Sealed : {true, false}) {
    TMemTable T;
    if (Sealed) SetupAccountsTable(T);
    try {
      T.LoadFromFile(In);
    } catch (const EDatabaseError&) {
      FuzzCheck(!T.Active(), "a failed load leaves the table as it was");
      continue;
    }
    FuzzCheck(T.Active(), "a loaded table is open");
    FuzzCheck(T.RecordCount() == 0 || !T.Eof(), "a loaded table stands on its first row");
    const std::string Out1 = FuzzRoot() + "/data/out1.db", Out2 = FuzzRoot() + "/data/out2.db";
    try {
      T.SaveToFile(Out1);
    } catch (const EDatabaseError&) {
      FuzzCheck(false, "a table that loaded saves");
    }
    TMemTable Again;
    if (Sealed) SetupAccountsTable(Again);
    try {
      Again.LoadFromFile(Out1);
    } catch (const EDatabaseError&) {
      FuzzCheck(false, "what a save wrote loads again");
      continue;
    }
    FuzzCheck(Again.RecordCount() == T.RecordCount(), "a reloaded table has every row");
    FuzzCheck(Again.FieldCount() == T.FieldCount(), "a reloaded table has every column");
    // Sealing takes a fresh nonce each time: only the plain table is a fixed point.
    if (!Sealed) {
      Again.SaveToFile(Out2);
      FuzzCheck(Get(Out1) == Get(Out2), "save, load and save again writes the same bytes");
    }
  }
}

void KeyFile(std::string_view Content) {
  using namespace platform::reg;
  const std::string Path = FuzzRoot() + "/etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key";
  Put(Path, Content);
  try {
    const std::string Dir = GetDataDirOrRaise();
    FuzzCheck(GetDataDir() == Dir, "both readers of the setting agree");
  } catch (const ERegistryException&) {
  }
  TRegKey Key;
  FuzzCheck(RegOpenKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_ALL_ACCESS, Key) == ERROR_SUCCESS, "the key opens");
  DWORD Type = REG_NONE;
  std::string Before;
  const LONG Read = RegQueryValueEx(Key, "DATADIR", Type, Before);
  if (Read == ERROR_INVALID_DATA) return;  // a damaged key file stays as it is
  FuzzCheck(Read == ERROR_SUCCESS || Read == ERROR_FILE_NOT_FOUND, "a key file that reads answers found or not found");
  const std::string Value(Content.substr(0, 64));
  FuzzCheck(RegSetValueEx(Key, "Fuzz Value", REG_BINARY, Value) == ERROR_SUCCESS, "a readable key takes a value");
  std::string Back;
  FuzzCheck(RegQueryValueEx(Key, "fuzz value", Type, Back) == ERROR_SUCCESS && Type == REG_BINARY && Back == Value,
            "a value reads back as written");
  std::string After;
  DWORD AfterType = REG_NONE;
  const LONG ReadAgain = RegQueryValueEx(Key, "DATADIR", AfterType, After);
  FuzzCheck(ReadAgain == Read && After == Before, "writing one value leaves the others as they were");
}

void MachineIdentity(std::string_view Content) {
  Put(FuzzRoot() + "/etc/machine-id", Content);
  const std::string Plain = "hunter2";
  std::string Sealed;
  try {
    Sealed = platform::ProtectData(Plain);
  } catch (const platform::EProtectionError&) {
    return;
  }
  std::string Opened;
  FuzzCheck(platform::UnprotectData(Sealed, Opened) && Opened == Plain, "a sealed value opens on its machine");
}

}  // namespace

void FuzzConfigFiles(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return;
  TRootScope Scope;
  const std::string_view Content(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  switch (Data[0] % 3) {
    case 0: TableFile(Content); break;
    case 1: KeyFile(Content); break;
    default: MachineIdentity(Content); break;
  }
}

TORVANE_FUZZ_ENTRY(FuzzConfigFiles)
