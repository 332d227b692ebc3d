/*
 * TDmScan sets up the three table schemas and creates a dial-up manager. The TTablesOnly
 * constructor skips both, so CopyOfTables yields a copy holding only rows copied from the source,
 * with Ras left null.
 */
#include "config/DatamodScan.h"

#include "config/TableSchemas.h"

TDmScan::TDmScan() {
  SetupAccountsTable(dbAccounts);
  SetupSendAddressesTable(dbSendAddresses);
  SetupSettingsTable(dbSystem);
  Ras = std::make_unique<TRasManager>();
}

TDmScan::TDmScan(TTablesOnly) {}

std::unique_ptr<TDmScan> TDmScan::CopyOfTables(const TDmScan& Source) {
  std::unique_ptr<TDmScan> Copy(new TDmScan(TTablesOnly{}));
  Copy->dbAccounts.CopyFrom(Source.dbAccounts);
  Copy->dbSendAddresses.CopyFrom(Source.dbSendAddresses);
  Copy->dbSystem.CopyFrom(Source.dbSystem);
  return Copy;
}

TDmScan::~TDmScan() = default;
