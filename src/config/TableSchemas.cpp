/*
 * Builds the column lists of the three configuration tables and gives each table its name,
 * columns, protected columns and the list of columns added after the first version. Small helpers
 * each make one column definition, and Concat puts the added columns after the original ones;
 * AccountsAddedColumns and SettingsAddedColumns feed both the full definitions and the tables'
 * AddedColumns, so those lists always match the tail of the definitions. The file also holds the
 * accepted ranges of some account and settings columns, found by name with TFieldNameLess, and the
 * refusal texts the editors show.
 */
#include "config/TableSchemas.h"

#include <string>

namespace {

// AutoInc and Text take no default; Integer and Word take an optional one, a default-constructed
// TFieldValue otherwise, and Boolean defaults to false.
TFieldDef AutoInc(const char* Name) { return {Name, TFieldType::ftAutoInc, 0, {}}; }
TFieldDef Integer(const char* Name, TFieldValue Default = {}) { return {Name, TFieldType::ftInteger, 0, Default}; }
TFieldDef Word(const char* Name, TFieldValue Default = {}) { return {Name, TFieldType::ftWord, 0, Default}; }
TFieldDef Boolean(const char* Name, bool Default = false) { return {Name, TFieldType::ftBoolean, 0, Default}; }
TFieldDef Text(const char* Name, int Size) { return {Name, TFieldType::ftString, Size, {}}; }

// OAuth2 sign-in of a POP3 account, added after the first version: the defaults
// mean what that version did, a password sign-in.
std::vector<TFieldDef> OAuthColumns() {
  return {
      Integer("Pop3AuthMethod", Pop3AuthPassword),
      Integer("OAuthProvider", OAuthProviderCustom),
      Text("OAuthClientID", 250),
      Text(OAuthClientSecretFieldName, 250),
      Text("OAuthTenant", 100),
      Text("OAuthScope", 250),
      Text("OAuthAuthURL", 250),
      Text("OAuthTokenURL", 250),
      Text("OAuthDeviceURL", 250),
  };
}

// The result keeps order: First's columns, then Then's, so added columns always land after the
// ones they extend.
std::vector<TFieldDef> Concat(std::vector<TFieldDef> First, const std::vector<TFieldDef>& Then) {
  First.insert(First.end(), Then.begin(), Then.end());
  return First;
}

// Secure transport of a connection (POP3 account or internal server), added after
// the first version: every default means what that version did, a plain connection,
// except the certificate check, which is on wherever TLS gets switched on.
std::vector<TFieldDef> TransportColumns(const std::string& Prefix) {
  // Prefix "Pop3" gives Pop3Security, Pop3VerifyCert, Pop3CAFile and Pop3CertSHA256; "SMTP" gives
  // the same four names for the settings row.
  const std::string Security = Prefix + "Security", Verify = Prefix + "VerifyCert", CAFile = Prefix + "CAFile",
                    Pin = Prefix + "CertSHA256";
  return {
      Integer(Security.c_str(), 0),
      Boolean(Verify.c_str(), true),
      Text(CAFile.c_str(), 250),
      Text(Pin.c_str(), 100),
  };
}

// Four transport columns, then nine OAuth2 columns; after the eleven original account columns this
// makes 24, in this order.
std::vector<TFieldDef> AccountsAddedColumns() { return Concat(TransportColumns("Pop3"), OAuthColumns()); }

// The settings columns added after the first version: the message size bound, the
// internal server's transport and sign-in, the mailbox for mail that names none, and
// whether a session's messages share one SMTP connection (off: one connection per
// message, as the first version did).
std::vector<TFieldDef> SettingsAddedColumns() {
  // Nine added columns in all: the size bound, the four SMTP transport columns, the user, the
  // password, UnresolvedTo and SMTPKeepConnection, following the fifteen original settings
  // columns.
  auto Columns = Concat({Integer("MaxMessageSize", DefaultMaxMessageSizeMB)}, TransportColumns("SMTP"));
  Columns.push_back(Text("SMTPAuthUser", 250));
  Columns.push_back(Text(SmtpPasswordFieldName, 250));
  Columns.push_back(Text("UnresolvedTo", 250));
  Columns.push_back(Boolean("SMTPKeepConnection", false));
  return Columns;
}

}  // namespace

// Column order is the stored order; a new column belongs in AccountsAddedColumns, at the end, not
// among the originals.
std::vector<TFieldDef> AccountsFieldDefs() {
  return Concat({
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
  }, AccountsAddedColumns());
}

namespace {

struct TRangeEntry {
  const char* Name;
  TAcceptedRange Range;
};

template <std::size_t N>
std::optional<TAcceptedRange> FindRange(const TRangeEntry (&Ranges)[N], std::string_view FieldName) {
  // Two names count as equal when neither sorts before the other under TFieldNameLess, so a lookup
  // matches names the way the table compares them; the first match wins, and no match gives
  // nullopt.
  const TFieldNameLess Less;
  for (const auto& E : Ranges)
    if (!Less(E.Name, FieldName) && !Less(FieldName, E.Name)) return E.Range;
  return std::nullopt;
}

}  // namespace

std::optional<TAcceptedRange> AccountFieldRange(std::string_view FieldName) {
  // Example: Pop3Port accepts 1 to 65535 and may not be empty; Pop3KeepTime accepts 0 to 31, and
  // empty reads as 0.
  static constexpr TRangeEntry Ranges[] = {
      {"ForwardMethod", {0, 1, true}},
      {"Pop3Port", {1, 65535, false}},
      {"Pop3KeepTime", {0, 31, true}},
      {"Pop3AuthMethod", {Pop3AuthPassword, Pop3AuthOAuth2, true}},
      {"OAuthProvider", {OAuthProviderCustom, OAuthProviderMicrosoft, true}},
  };
  return FindRange(Ranges, FieldName);
}

// Value is shown as typed: "70000", "Pop3Port" and 1 to 65535 give "70000 is not a valid value for
// field 'Pop3Port'. The allowed range is 1 to 65535".
std::string OutsideRangeReason(std::string_view Value, std::string_view Name, const TAcceptedRange& Range) {
  return std::string(Value) + " is not a valid value for field '" + std::string(Name) + "'. The allowed range is " +
         std::to_string(Range.Min) + " to " + std::to_string(Range.Max);
}

std::string EmptyValueReason(std::string_view Name) { return "'" + std::string(Name) + "' must not be empty"; }

std::optional<TAcceptedRange> SettingsFieldRange(std::string_view FieldName) {
  // Schedule may be empty and runs from 0 up to MaxScheduleMinutes; SMTPPort must be set.
  static constexpr TRangeEntry Ranges[] = {
      {"SMTPPort", {1, 65535, false}},
      {"Schedule", {0, MaxScheduleMinutes, true}},
  };
  return FindRange(Ranges, FieldName);
}

std::vector<TFieldDef> SendAddressesFieldDefs() {
  return {
      Integer("Key"),
      Integer("AccountID"),
      Text("EmailAddress", 50),
  };
}

std::vector<TFieldDef> SettingsFieldDefs() {
  return Concat({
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
  }, SettingsAddedColumns());
}

// Both sealed columns are listed, so the password and the client secret are protected alike.
void SetupAccountsTable(TMemTable& Table) {
  Table.Name = "dbAccounts";
  Table.SetFieldDefs(AccountsFieldDefs());
  Table.ProtectedFields = {PasswordFieldName, OAuthClientSecretFieldName};
  Table.AddedColumns = AccountsAddedColumns();
}

// This table has no protected and no added columns.
void SetupSendAddressesTable(TMemTable& Table) {
  Table.Name = "dbSendAddresses";
  Table.SetFieldDefs(SendAddressesFieldDefs());
}

void SetupSettingsTable(TMemTable& Table) {
  Table.Name = "dbSystem";
  Table.SetFieldDefs(SettingsFieldDefs());
  Table.ProtectedFields = {SmtpPasswordFieldName};
  Table.AddedColumns = SettingsAddedColumns();
}
