#include "config/DataModInOut.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/TableSchemas.h"
#include "config/etc.h"
#include "platform/FileIo.h"
#include "platform/ModuleFileName.h"

namespace {

// Only a file that is not there is missing: a folder that may not be entered, or
// a path through something that is not a folder, is an error with its reason,
// never a reason to start afresh with empty tables.
bool FileExists(const std::string& Path) {
  struct stat St {};
  if (::stat(Path.c_str(), &St) == 0) return true;
  if (errno == ENOENT) return false;
  throw EDatabaseError("Cannot open file " + Path + ": " + platform::ReasonText(errno));
}

void LoadOrCreate(TMemTable& Table, const std::string& Path, bool CreateMissing) {
  if (FileExists(Path)) {
    Table.LoadFromFile(Path);
    return;
  }
  Table.Close();
  Table.Open();
  if (CreateMissing) Table.SaveToFile(Path);
}

void PostPending(TMemTable& Table) {
  if (Table.State() == TDataSetState::dsEdit || Table.State() == TDataSetState::dsInsert) Table.Post();
}

}  // namespace

TDmInOut::TDmInOut() {
  SetupTables();
  DataModuleCreate();
}

TDmInOut::TDmInOut(std::unique_ptr<TRefreshTimer> RefreshTimer) {
  SetupTables();
  DataModuleCreate(std::move(RefreshTimer));
}

TDmInOut::TDmInOut(const std::string& Directory) {
  SetupTables();
  StartDialupMonitoring();
  LoadTables(Directory);
}

TDmInOut::TDmInOut(TDeferLoad) { SetupTables(); }

TDmInOut::~TDmInOut() = default;

void TDmInOut::SetupTables() {
  SetupAccountsTable(dbAccounts);
  SetupSendAddressesTable(dbSendAddresses);
  SetupSettingsTable(dbSystem);
  dbAccounts.AfterInsert = [this](TMemTable& DataSet) { dbAccountsAfterInsert(DataSet); };
  dbSendAddresses.AfterInsert = [this](TMemTable& DataSet) { dbSendAddressesAfterInsert(DataSet); };
}

void TDmInOut::DataModuleCreate(std::unique_ptr<TRefreshTimer> RefreshTimer) {
  StartDialupMonitoring(std::move(RefreshTimer));
  LoadTables();
}

// The dial-up manager follows connections as they come and go for the rest of the
// program's life; it starts before the tables load.
void TDmInOut::StartDialupMonitoring(std::unique_ptr<TRefreshTimer> RefreshTimer) {
  Ras = std::make_unique<TRasManager>(std::move(RefreshTimer));
  Ras->StartMonitoring();
}

std::string TDmInOut::ProgramFolder() {
  char Buffer[4096];
  const auto Length = platform::GetModuleFileNameA(nullptr, Buffer, sizeof Buffer);
  if (Length == 0 || Length >= sizeof Buffer) return {};
  std::string Path(Buffer, Length);
  const auto Slash = Path.rfind('/');
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

void TDmInOut::LoadTables() {
  std::string Directory = GetDataDir();
  if (Directory.empty()) {
    Directory = ProgramFolder();
    SetDataDir(Directory);
  }
  LoadTables(Directory);
}

void TDmInOut::LoadTables(const std::string& Directory, bool CreateMissing) {
  DataDir = Directory;
  LoadOrCreate(dbAccounts, DataDir + AccountsFileName, CreateMissing);
  LoadOrCreate(dbSendAddresses, DataDir + SendAddressesFileName, CreateMissing);
  LoadOrCreate(dbSystem, DataDir + SettingsFileName, CreateMissing);
  MarkSaved();
}

void TDmInOut::SaveTables() {
  PostPending(dbAccounts);
  PostPending(dbSendAddresses);
  PostPending(dbSystem);
  // A save writes every row whatever the filter shows, so the filter (and the
  // dialog's cursor) stay as they are.
  dbAccounts.SaveToFile(DataDir + AccountsFileName);
  dbSendAddresses.SaveToFile(DataDir + SendAddressesFileName);
  dbSystem.SaveToFile(DataDir + SettingsFileName);
  MarkSaved();
  if (AfterSave) AfterSave();
}

void TDmInOut::MarkSaved() {
  FSavedDigests[0] = dbAccounts.ContentDigest();
  FSavedDigests[1] = dbSendAddresses.ContentDigest();
  FSavedDigests[2] = dbSystem.ContentDigest();
}

bool TDmInOut::HasUnsavedChanges() const {
  return FSavedDigests[0] != dbAccounts.ContentDigest() || FSavedDigests[1] != dbSendAddresses.ContentDigest() ||
         FSavedDigests[2] != dbSystem.ContentDigest();
}

std::int32_t TDmInOut::NextCounter(const char* FieldName) {
  // The row is created (with its defaults) before the counter is read, so a fresh
  // configuration starts from the default counter value, not from an empty field.
  dbSystem.Edit();
  TField& Counter = dbSystem.FieldByName(FieldName);
  const std::int64_t Next = std::int64_t{Counter.AsInteger()} + 1;
  Counter.SetAsInteger(Next);
  dbSystem.Post();
  return static_cast<std::int32_t>(Next);
}

std::int32_t TDmInOut::NextAccountID() { return NextCounter("MaxAccountID"); }

std::int32_t TDmInOut::NextSendAddressID() { return NextCounter("MaxSendAddressID"); }

void TDmInOut::dbAccountsAfterInsert(TMemTable& DataSet) {
  DataSet.FieldByName("AccountID").SetAsInteger(NextAccountID());
}

void TDmInOut::dbSendAddressesAfterInsert(TMemTable& DataSet) {
  DataSet.FieldByName("AccountID").SetValue(dbAccounts.FieldByName("AccountID").Value());
  DataSet.FieldByName("Key").SetAsInteger(NextSendAddressID());
}
