// Fuzz target: the loaders of what an administrator or another program may leave in
// Torvane's folders. The input's first byte picks the loader (its value modulo 5), the
// rest is the file's content:
//   0  a table file, loaded as each of the three tables (the accounts and the settings
//      with their sealed columns and the columns added in later versions) and as a
//      plain table. A load either fails with the table's error or gives a table whose
//      every field reads (or refuses with the table's error), whose save loads again,
//      and which, without sealed columns, saves to the very same bytes again;
//   1  the registry key file of the data directory setting. Reading the setting
//      gives a text or the registry's error; a key file that reads can take a new
//      value, which then reads back as written, the old values unchanged;
//   2  the machine identity. Sealing either fails for want of an identity or gives
//      a value that opens to the plain text again;
//   3  an account's delivery ledger. Opening it either fails with the ledger's error
//      and leaves the file as it was, or gives a ledger that takes a new record, keeps
//      what is still on the server, and opens again with every kept id and its date;
//   4  an account's OAuth2 token file. Reading it gives the refresh token, "" or the
//      token store's error (the file left as it was); a token stored then reads back.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "config/etc.h"
#include "engine/scan/DeliveryLedger.h"
#include "engine/oauth/OAuthTokenStore.h"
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

// Every field of every row, read the ways the programs read them: a value either
// reads or is refused with the table's error.
void ReadEveryField(TMemTable& T) {
  for (T.First(); !T.Eof(); T.Next()) {
    for (int I = 0; I < T.FieldCount(); ++I) {
      TField& F = T.Fields(I);
      (void)F.IsNull();
      (void)F.AsString();
      try {
        (void)F.AsInteger();
      } catch (const EDatabaseError&) {
      }
      try {
        (void)F.AsBoolean();
      } catch (const EDatabaseError&) {
      }
    }
  }
  T.First();
}

// How a table is set up before its file is loaded: as one of the three tables, or
// plain (the file's own columns only).
using TSetup = void (*)(TMemTable&);
void SetupPlainTable(TMemTable&) {}

void TableFile(std::string_view Content) {
  PutMachineId();
  const std::string In = FuzzRoot() + "/data/in.db";
  Put(In, Content);
  for (TSetup Setup : {&SetupAccountsTable, &SetupSendAddressesTable, &SetupSettingsTable, &SetupPlainTable}) {
    TMemTable T;
    Setup(T);
    const bool Sealed = !T.ProtectedFields.empty();
    try {
      T.LoadFromFile(In);
    } catch (const EDatabaseError&) {
      FuzzCheck(!T.Active(), "a failed load leaves the table as it was");
      continue;
    }
    FuzzCheck(T.Active(), "a loaded table is open");
    FuzzCheck(T.RecordCount() == 0 || !T.Eof(), "a loaded table stands on its first row");
    ReadEveryField(T);
    const std::string Out1 = FuzzRoot() + "/data/out1.db", Out2 = FuzzRoot() + "/data/out2.db";
    try {
      T.SaveToFile(Out1);
    } catch (const EDatabaseError&) {
      FuzzCheck(false, "a table that loaded saves");
    }
    TMemTable Again;
    Setup(Again);
    try {
      Again.LoadFromFile(Out1);
    } catch (const EDatabaseError&) {
      FuzzCheck(false, "what a save wrote loads again");
      continue;
    }
    FuzzCheck(Again.RecordCount() == T.RecordCount(), "a reloaded table has every row");
    FuzzCheck(Again.FieldCount() == T.FieldCount(), "a reloaded table has every column");
    // Sealing takes a fresh nonce each time: only a table without sealed columns is a
    // fixed point.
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

// The mailbox the ledger's seeds name (server and user of a test account), and the
// same mailbox as format 1 named it (with port 110): such a seed is adopted.
void OpenLedger(TDeliveryLedger& Ledger, const std::string& Path) {
  static const std::string Key = TDeliveryLedger::MailboxKey("pop.example.com", "office");
  static const std::string FormerKey = TDeliveryLedger::FormerMailboxKey("pop.example.com", 110, "office");
  Ledger.Open(Path, Key, FormerKey);
}

void LedgerFile(std::string_view Content) {
  const std::string Path = FuzzRoot() + "/data/" + TDeliveryLedger::FileName(7);
  Put(Path, Content);
  std::unordered_set<std::string> OnServer;
  {
    TDeliveryLedger Ledger;
    try {
      OpenLedger(Ledger, Path);
    } catch (const ELedgerError&) {
      FuzzCheck(Get(Path) == Content, "a ledger that does not open is left as it was");
      return;
    }
    // The ids of the file that the target can name: those of its complete lines (a
    // damaged line would have failed the open).
    std::string_view Text = Content;
    for (std::size_t End; (End = Text.find('\n')) != std::string_view::npos; Text.remove_prefix(End + 1)) {
      const std::string Id(Text.substr(0, std::min(End, Text.find(' '))));
      if (Ledger.Find(Id)) OnServer.insert(Id);
    }
    // Half of what is there is still on the server, and one new message is recorded.
    std::size_t I = 0;
    for (auto It = OnServer.begin(); It != OnServer.end();) It = (I++ % 2) ? OnServer.erase(It) : std::next(It);
    try {
      Ledger.Record("fuzz-new-id", 4096, 1700000000);
      OnServer.insert("fuzz-new-id");
      Ledger.Commit(OnServer);
    } catch (const ELedgerError&) {
      FuzzCheck(false, "a ledger that opened takes a record and a commit");
    }
  }
  TDeliveryLedger Again;
  try {
    OpenLedger(Again, Path);
  } catch (const ELedgerError&) {
    FuzzCheck(false, "what a session wrote to its ledger opens again");
    return;
  }
  FuzzCheck(Again.Size() == OnServer.size(), "a committed ledger keeps exactly the ids still on the server");
  const TDeliveryLedger::TEntry* New = Again.Find("fuzz-new-id");
  FuzzCheck(New && New->Date == std::optional<std::time_t>(1700000000) && New->Size == std::optional<std::uint64_t>(4096),
            "a recorded id reads back with its size and date");
}

void TokenFile(std::string_view Content) {
  PutMachineId();
  const std::string Dir = FuzzRoot() + "/data/";
  const std::string Path = Dir + OAuthTokenFileName(7);
  Put(Path, Content);
  const TOAuthTokenStore Store(Dir, 7);
  try {
    (void)Store.ReadRefreshToken();
  } catch (const EOAuthError&) {
    FuzzCheck(Get(Path) == Content, "a token file that does not read is left as it was");
  }
  Store.StoreRefreshToken("fuzz-refresh-token");
  FuzzCheck(Store.ReadRefreshToken() == "fuzz-refresh-token", "a stored refresh token reads back");
}

}  // namespace

void FuzzConfigFiles(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return;
  TRootScope Scope;
  const std::string_view Content(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  switch (Data[0] % 5) {
    case 0: TableFile(Content); break;
    case 1: KeyFile(Content); break;
    case 2: MachineIdentity(Content); break;
    case 3: LedgerFile(Content); break;
    default: TokenFile(Content); break;
  }
}

TORVANE_FUZZ_ENTRY(FuzzConfigFiles)
