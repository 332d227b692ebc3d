#include "config/TableSchemas.h"

namespace {

TFieldDef AutoInc(const char* Name) { return {Name, TFieldType::ftAutoInc, 0, {}}; }
TFieldDef Integer(const char* Name, TFieldValue Default = {}) { return {Name, TFieldType::ftInteger, 0, Default}; }
TFieldDef Word(const char* Name, TFieldValue Default = {}) { return {Name, TFieldType::ftWord, 0, Default}; }
TFieldDef Boolean(const char* Name) { return {Name, TFieldType::ftBoolean, 0, false}; }
TFieldDef Text(const char* Name, int Size) { return {Name, TFieldType::ftString, Size, {}}; }

}  // namespace

std::vector<TFieldDef> AccountsFieldDefs() {
  return {
      AutoInc("AccountID"),
      Text("AccountName", 50),
      Integer("ForwardMethod", 0),
      Text("Pop3Server", 50),
      Word("Pop3Port", 110),
      Text("Pop3UserName", 50),
      Text(PasswordFieldName, 50),
      Text("Pop3DomainName", 50),
      Boolean("Pop3KeepMessages"),
      Integer("Pop3KeepTime", 0),
      Text("SMTPDomainName", 250),
  };
}

std::optional<TAcceptedRange> AccountFieldRange(std::string_view FieldName) {
  struct TEntry {
    const char* Name;
    TAcceptedRange Range;
  };
  static constexpr TEntry Ranges[] = {
      {"ForwardMethod", {0, 1, true}},
      {"Pop3Port", {1, 65535, false}},
      {"Pop3KeepTime", {0, 31, true}},
  };
  const TFieldNameLess Less;
  for (const auto& E : Ranges)
    if (!Less(E.Name, FieldName) && !Less(FieldName, E.Name)) return E.Range;
  return std::nullopt;
}

std::vector<TFieldDef> SendAddressesFieldDefs() {
  return {
      Integer("Key"),
      Integer("AccountID"),
      Text("EmailAddress", 50),
  };
}

std::vector<TFieldDef> SettingsFieldDefs() {
  return {
      AutoInc("Key"),
      Word("Schedule"),
      Boolean("CheckSchedule"),
      Boolean("CheckSpam"),
      Boolean("CheckVirus"),
      Boolean("CheckAsService"),
      Boolean("CheckLog"),
      Text("SpamCommandLine", 254),
      Text("VirusCommandLine", 254),
      Text("ExchangeServer", 50),
      Integer("MaxAccountID", 1),
      Integer("MaxSendAddressID", 1),
      Word("SMTPPort", 25),
      Boolean("RASEnabled"),
      Text("RASConnection", 250),
      Integer("MaxMessageSize", DefaultMaxMessageSizeMB),
  };
}

void SetupAccountsTable(TMemTable& Table) {
  Table.Name = "dbAccounts";
  Table.SetFieldDefs(AccountsFieldDefs());
  Table.ProtectedFields = {PasswordFieldName};
}

void SetupSendAddressesTable(TMemTable& Table) {
  Table.Name = "dbSendAddresses";
  Table.SetFieldDefs(SendAddressesFieldDefs());
}

void SetupSettingsTable(TMemTable& Table) {
  Table.Name = "dbSystem";
  Table.SetFieldDefs(SettingsFieldDefs());
}
