#include "config/DatamodScan.h"

#include "config/TableSchemas.h"

TDmScan::TDmScan() {
  SetupAccountsTable(dbAccounts);
  SetupSendAddressesTable(dbSendAddresses);
  SetupSettingsTable(dbSystem);
  Ras = std::make_unique<TRasManager>();
}

TDmScan::~TDmScan() = default;
