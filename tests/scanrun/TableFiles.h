// Writes the three configuration table files of a data directory with the real
// table code, for the scan-run tests: one account row per name, every account
// pointing at the same POP3 server.
#pragma once

#include "config/MemTable.h"
#include "config/TableSchemas.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace scanrun_test {

struct TPop3Login {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 110;
  std::string User;
  std::string Password;
};

inline void SaveTables(const std::string& DataDir, const std::vector<std::string>& AccountNames,
                       const TPop3Login& Login, bool WithSettings = true) {
  TMemTable Accounts;
  SetupAccountsTable(Accounts);
  Accounts.Open();
  for (const auto& Name : AccountNames) {
    Accounts.Append();
    Accounts.FieldByName("AccountName").SetAsString(Name);
    Accounts.FieldByName("Pop3Server").SetAsString(Login.Host);
    Accounts.FieldByName("Pop3Port").SetAsInteger(Login.Port);
    Accounts.FieldByName("Pop3UserName").SetAsString(Login.User);
    Accounts.FieldByName("Pop3Password").SetAsString(Login.Password);
    Accounts.Post();
  }
  Accounts.SaveToFile(DataDir + AccountsFileName);

  TMemTable SendAddresses;
  SetupSendAddressesTable(SendAddresses);
  SendAddresses.Open();
  SendAddresses.SaveToFile(DataDir + SendAddressesFileName);

  std::filesystem::remove(DataDir + SettingsFileName);
  if (WithSettings) {
    TMemTable Settings;
    SetupSettingsTable(Settings);
    Settings.Open();
    Settings.SaveToFile(DataDir + SettingsFileName);
  }
}

}  // namespace scanrun_test
