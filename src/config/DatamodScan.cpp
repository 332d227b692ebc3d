#include "config/DatamodScan.h"

#include "config/TableSchemas.h"

TDmScan::TDmScan() {
  SetupAccountsTable(dbAccounts);
  SetupSendAddressesTable(dbSendAddresses);
  SetupSettingsTable(dbSystem);
}

TDmScan::~TDmScan() = default;
