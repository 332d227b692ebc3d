// TDmScan: the scan data module. It holds the three configuration tables with
// their columns and persistence settings, closed until its user loads the files
// it needs; it has no operations of its own. A scan run creates one on its own
// thread, loads all three files and frees it at the end; the service creates one
// for each read of the settings file.
#pragma once

#include "config/MemTable.h"

class TDmScan {
 public:
  TDmScan();
  ~TDmScan();
  TDmScan(const TDmScan&) = delete;
  TDmScan& operator=(const TDmScan&) = delete;

  TMemTable dbAccounts;
  TMemTable dbSendAddresses;
  TMemTable dbSystem;
};
