/*
 * Writes the accounts, send-addresses and settings files of a data directory from scratch, each
 * table set up by its schema function and saved whole; SetSetting then loads the settings file,
 * edits its first row and saves it again, so it needs a file that WriteConfiguration wrote first.
 */
#include "support/ConfigFiles.h"

#include "config/MemTable.h"
#include "config/TableSchemas.h"

namespace testkit {

void WriteConfiguration(const std::string& DataDir, const std::vector<TAccount>& Accounts,
                        const std::string& SmtpHost, int SmtpPort, const TSettingsExtra& Settings) {
  TMemTable A;
  SetupAccountsTable(A);
  A.Open();
  TMemTable S;
  SetupSendAddressesTable(S);
  S.Open();
  // Key counts across all accounts rather than per account: two accounts with two and one forward
  // addresses get keys 1, 2 and 3.
  int Key = 1;
  for (const auto& Acc : Accounts) {
    A.Append();
    A.FieldByName("AccountName").SetAsString(Acc.Name);
    A.FieldByName("ForwardMethod").SetAsInteger(Acc.ForwardMethod);
    A.FieldByName("Pop3Server").SetAsString(Acc.Host);
    A.FieldByName("Pop3Port").SetAsInteger(Acc.Port);
    A.FieldByName("Pop3UserName").SetAsString(Acc.User);
    A.FieldByName("Pop3Password").SetAsString(Acc.Password);
    A.FieldByName("Pop3DomainName").SetAsString(Acc.Pop3Domain);
    A.FieldByName("Pop3KeepMessages").SetAsBoolean(Acc.KeepMessages);
    A.FieldByName("Pop3KeepTime").SetAsInteger(Acc.KeepTime);
    A.FieldByName("SMTPDomainName").SetAsString(Acc.SmtpDomain);
    // Extra columns are set after the named ones, so an Extra entry for "Pop3Port" replaces
    // Acc.Port.
    for (const auto& [Name, Value] : Acc.Extra) A.FieldByName(Name).SetAsString(Value);
    A.Post();
    // AccountID is never set here; it is read back after Post so that each forward row carries
    // whatever ID the table holds for its account.
    const int Id = A.FieldByName("AccountID").AsInteger();
    for (const auto& Address : Acc.SendTo) {
      S.Append();
      S.FieldByName("Key").SetAsInteger(Key++);
      S.FieldByName("AccountID").SetAsInteger(Id);
      S.FieldByName("EmailAddress").SetAsString(Address);
      S.Post();
    }
  }
  A.SaveToFile(DataDir + AccountsFileName);
  S.SaveToFile(DataDir + SendAddressesFileName);
  TMemTable Sys;
  SetupSettingsTable(Sys);
  Sys.Open();
  Sys.Append();
  Sys.FieldByName("ExchangeServer").SetAsString(SmtpHost);
  Sys.FieldByName("SMTPPort").SetAsInteger(SmtpPort);
  // These are applied after ExchangeServer and SMTPPort, so they can replace either one.
  for (const auto& [Name, Value] : Settings) Sys.FieldByName(Name).SetAsString(Value);
  Sys.Post();
  Sys.SaveToFile(DataDir + SettingsFileName);
}

void SetSetting(const std::string& DataDir, const std::string& Field, const std::string& Value) {
  TMemTable Sys;
  SetupSettingsTable(Sys);
  Sys.LoadFromFile(DataDir + SettingsFileName);
  // WriteConfiguration saves a single settings row, so First() selects the row to edit.
  Sys.First();
  Sys.Edit();
  Sys.FieldByName(Field).SetAsString(Value);
  Sys.Post();
  Sys.SaveToFile(DataDir + SettingsFileName);
}

}  // namespace testkit
