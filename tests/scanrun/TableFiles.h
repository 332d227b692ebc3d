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

struct TAccountRow {
  std::string Name;
  TPop3Login Login;
};

inline void SaveTables(const std::string& DataDir, const std::vector<TAccountRow>& Rows,
                       bool WithSettings = true) {
  TMemTable Accounts;
  SetupAccountsTable(Accounts);
  Accounts.Open();
  for (const auto& Row : Rows) {
    Accounts.Append();
    Accounts.FieldByName("AccountName").SetAsString(Row.Name);
    Accounts.FieldByName("Pop3Server").SetAsString(Row.Login.Host);
    Accounts.FieldByName("Pop3Port").SetAsInteger(Row.Login.Port);
    Accounts.FieldByName("Pop3UserName").SetAsString(Row.Login.User);
    Accounts.FieldByName("Pop3Password").SetAsString(Row.Login.Password);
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

// Every account on the same server.
// Accounts named AccountNames, all on Login's server; each is a mailbox of its own (one
// host and one user are one mailbox): the first signs in as Login.User, the next as
// Login.User + "2", and so on, so the test server must take any user (SetAnyUser).
inline void SaveTables(const std::string& DataDir, const std::vector<std::string>& AccountNames,
                       const TPop3Login& Login, bool WithSettings = true) {
  std::vector<TAccountRow> Rows;
  for (const auto& Name : AccountNames) {
    Rows.push_back({Name, Login});
    if (Rows.size() > 1) Rows.back().Login.User += std::to_string(Rows.size());
  }
  SaveTables(DataDir, Rows, WithSettings);
}

}  // namespace scanrun_test
