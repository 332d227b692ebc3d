// TDmInOut: the configuration editing model of the desktop manager (and of the
// headless torvane-config tool). It holds in-memory copies of the three tables,
// loads or creates their files in the data directory, hands out account and
// send-to address ids from the counters in the settings row, and writes the
// three files back on request. Free of any user interface: the desktop manager's
// dialogs bind to its tables.
//
// Everything here runs on one thread (the desktop manager's main thread). Load and
// save errors propagate to the caller with the table's own texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/MemTable.h"
#include "dialup/RasManager.h"

class TDmInOut {
 public:
  // Asks for a module whose tables are not loaded yet; the caller loads them.
  struct TDeferLoad {};

  // As the desktop manager creates it: DataModuleCreate (dial-up monitoring, then
  // LoadTables from the registry's data directory).
  TDmInOut();
  // Same, with the host's refresh timer for the dial-up manager (the desktop
  // manager hands in one driven by its event loop).
  explicit TDmInOut(std::unique_ptr<TRefreshTimer> RefreshTimer);
  // Same, on an explicit data directory (not stored in the registry).
  explicit TDmInOut(const std::string& DataDir);
  // Tables left closed; call LoadTables.
  explicit TDmInOut(TDeferLoad);
  ~TDmInOut();
  TDmInOut(const TDmInOut&) = delete;
  TDmInOut& operator=(const TDmInOut&) = delete;

  TMemTable dbAccounts;
  TMemTable dbSendAddresses;
  TMemTable dbSystem;

  // The dial-up manager, monitoring from the module's creation on.
  std::unique_ptr<TRasManager> Ras;

  // The data directory, ending in a path separator; every table file is DataDir
  // followed directly by its name. Not read again after LoadTables.
  std::string DataDir;

  // DataDir from GetDataDir; when that is empty, the program's own folder (with
  // its trailing '/'), stored with SetDataDir. Then each table is loaded from its
  // file, or, when the file does not exist, opened empty and saved at once.
  void LoadTables();
  // The same on an explicit data directory. With CreateMissing false a missing
  // file leaves its table open and empty without writing anything.
  void LoadTables(const std::string& Directory, bool CreateMissing = true);

  // Posts pending rows, then writes dbAccounts, dbSendAddresses and dbSystem, in
  // that order, each with all its rows (also rows hidden by a filter). A failing
  // write stops at that file.
  void SaveTables();

  // Whether the tables differ from what they held at the last load or save (or at the
  // last MarkSaved): what a save would write that the files do not have yet.
  bool HasUnsavedChanges() const;
  // Takes the tables as they are now as the saved state (the desktop manager does so
  // once it has started, after its own start-up adjustments).
  void MarkSaved();
  // Runs after every successful SaveTables (the desktop manager removes the files of
  // accounts deleted since the last save). Errors it raises reach SaveTables' caller.
  std::function<void()> AfterSave;

  // Advance a counter of the settings row (creating the row with its defaults
  // when the table is empty), post it and return the new value.
  std::int32_t NextAccountID();
  std::int32_t NextSendAddressID();

  // After-insert handlers of the two tables: they give the new row its ids.
  void dbAccountsAfterInsert(TMemTable& DataSet);
  void dbSendAddressesAfterInsert(TMemTable& DataSet);

  // The folder of the running program with a trailing '/', or "" when unknown.
  static std::string ProgramFolder();

 private:
  void SetupTables();
  void DataModuleCreate(std::unique_ptr<TRefreshTimer> RefreshTimer = nullptr);
  void StartDialupMonitoring(std::unique_ptr<TRefreshTimer> RefreshTimer = nullptr);
  std::int32_t NextCounter(const char* FieldName);

  std::uint64_t FSavedDigests[3] = {0, 0, 0};
};
