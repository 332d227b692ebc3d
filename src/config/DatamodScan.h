// TDmScan: the scan data module. It holds the three configuration tables with
// their columns and persistence settings, closed until its user loads the files
// it needs; it has no operations of its own. A scan run creates one on its own
// thread, loads all three files and frees it at the end; the service creates one
// for each read of the settings file.
#pragma once

#include <memory>

#include "config/MemTable.h"
#include "dialup/RasManager.h"

class TDmScan {
 public:
  TDmScan();
  ~TDmScan();
  TDmScan(const TDmScan&) = delete;
  TDmScan& operator=(const TDmScan&) = delete;

  // A copy of Source's three tables, without a dial-up manager (Ras stays null): for
  // a thread of a scan run that reads the tables beside the run's own thread (a table
  // belongs to one thread).
  static std::unique_ptr<TDmScan> CopyOfTables(const TDmScan& Source);

  TMemTable dbAccounts;
  TMemTable dbSendAddresses;
  TMemTable dbSystem;
  // The dial-up manager, made with the module: it reads the phone book then, and
  // a failure there fails the module's creation. No timer ticks for it.
  std::unique_ptr<TRasManager> Ras;

 private:
  struct TTablesOnly {};
  explicit TDmScan(TTablesOnly);
};
