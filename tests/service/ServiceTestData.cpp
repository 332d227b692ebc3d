/*
 * Builds a data directory for the service tests: WriteSettings and WriteAccounts fill tables of a
 * TDmScan and save them into DataDir, MakeDataDir runs both, calls SetDataDir and writes
 * "etc/torvane/online" below Root, and LogMessages reads back TVN.log from that directory.
 */
#include "ServiceTestData.h"

#include <sstream>

#include "config/DatamodScan.h"
#include "config/TableSchemas.h"
#include "config/etc.h"

namespace servicetest {

void WriteSettings(const std::string& DataDir, const TSettings& Settings) {
  TDmScan Dm;
  TMemTable& T = Dm.dbSystem;
  T.Open();
  T.Append();
  T.FieldByName("Schedule").SetAsInteger(Settings.Schedule);
  T.FieldByName("CheckSchedule").SetAsBoolean(Settings.CheckSchedule);
  T.FieldByName("CheckAsService").SetAsBoolean(Settings.CheckAsService);
  T.FieldByName("CheckLog").SetAsBoolean(Settings.CheckLog);
  T.FieldByName("ExchangeServer").SetAsString("127.0.0.1");
  T.Post();
  T.SaveToFile(DataDir + SettingsFileName);
}

void WriteAccounts(const std::string& DataDir, const std::vector<TAccount>& Accounts) {
  TDmScan Dm;
  Dm.dbAccounts.Open();
  for (const auto& A : Accounts) {
    Dm.dbAccounts.Append();
    Dm.dbAccounts.FieldByName("AccountName").SetAsString(A.Name);
    Dm.dbAccounts.FieldByName("Pop3Server").SetAsString("127.0.0.1");
    Dm.dbAccounts.FieldByName("Pop3Port").SetAsInteger(A.Port);
    Dm.dbAccounts.FieldByName("Pop3UserName").SetAsString("user");
    Dm.dbAccounts.Post();
  }
  Dm.dbAccounts.SaveToFile(DataDir + AccountsFileName);
  // The send-addresses table is opened and saved with no rows, so its file exists next to the
  // other two.
  Dm.dbSendAddresses.Open();
  Dm.dbSendAddresses.SaveToFile(DataDir + SendAddressesFileName);
}

std::string MakeDataDir(const testkit::TempRoot& Root, const TSettings& Settings,
                        const std::vector<TAccount>& Accounts) {
  const std::string DataDir = Root.DataDir();
  WriteSettings(DataDir, Settings);
  WriteAccounts(DataDir, Accounts);
  SetDataDir(DataDir);
  Root.WriteFile("etc/torvane/online", "1");
  return DataDir;
}

std::vector<std::string> LogMessages(const std::string& DataDir) {
  std::vector<std::string> Messages;
  std::istringstream In(testkit::ReadFile(DataDir + "TVN.log"));
  for (std::string Line; std::getline(In, Line);) {
    // Removing the CR first keeps it out of the message: "t\tStarting Torvane Server.\r" yields
    // "Starting Torvane Server.", while a line without a TAB is kept whole.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const auto Tab = Line.find('\t');
    Messages.push_back(Tab == std::string::npos ? Line : Line.substr(Tab + 1));
  }
  return Messages;
}

}  // namespace servicetest
