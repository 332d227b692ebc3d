// The three configuration tables: their file names and their columns (order,
// types, sizes, defaults), shared by the scan data module, the editing model and
// the headless configuration tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/MemTable.h"

// Each table's file is the data directory followed directly by its name.
inline constexpr char AccountsFileName[] = "TVN_Accounts.db";
inline constexpr char SendAddressesFileName[] = "TVN_AccountDetails.db";
inline constexpr char SettingsFileName[] = "TVN_Settings.db";

// The columns kept sealed with the machine key: the POP3 password (and the OAuth2
// client secret) in "TVN_Accounts.db", the internal server's AUTH password in
// "TVN_Settings.db".
inline constexpr char PasswordFieldName[] = "Pop3Password";
inline constexpr char SmtpPasswordFieldName[] = "SMTPAuthPassword";

// dbSystem.MaxMessageSize: the largest message a scan retrieves, in MB (1 MB = 1024 x
// 1024 octets). This default holds for a settings row without the column (files of
// earlier versions) and for a value of 0 or less.
inline constexpr int DefaultMaxMessageSizeMB = 100;

// dbSystem.UnresolvedTo: the mailbox that gets a message which names no mailbox of its
// account (a user name alone is completed with the account's SMTPDomainName); empty
// (the default, and a settings row without the column): such a message is refused and
// stays on the POP3 server.

// dbSystem.SMTPKeepConnection: the messages of one mailbox session share one SMTP
// connection (RSET between them) instead of one connection each; false (the default,
// and a settings row without the column): one connection per message.

// The values Torvane can act on for an account column whose type holds more: the
// forward method (0 keep user names, 1 send to the account's list), the POP3 port,
// the keep time in days, the sign-in method and the OAuth2 provider. Editors accept
// only these.
struct TAcceptedRange {
  std::int32_t Min;
  std::int32_t Max;
  bool MayBeEmpty;   // an empty field reads as 0
};
// nullopt for a column that takes whatever its type holds.
std::optional<TAcceptedRange> AccountFieldRange(std::string_view FieldName);

// The refusals of a value outside the accepted range and of an empty value, in the
// words every editor uses. Name is the field as the user knows it: the column name on
// the command line, the control's label in the desktop manager.
std::string OutsideRangeReason(std::string_view Value, std::string_view Name, const TAcceptedRange& Range);
std::string EmptyValueReason(std::string_view Name);

// The same for the settings row: the internal server's port (1 to 65535) and the
// minutes between scheduled scans (what the schedule editor offers, 1 to 10080; 0 and
// empty mean "not set", which both programs read as 5).
inline constexpr int MaxScheduleMinutes = 10080;   // a week
std::optional<TAcceptedRange> SettingsFieldRange(std::string_view FieldName);

// Kept sealed like the password: the OAuth2 client secret (optional).
inline constexpr char OAuthClientSecretFieldName[] = "OAuthClientSecret";

// Pop3AuthMethod: how an account signs in to its POP3 mailbox.
inline constexpr int Pop3AuthPassword = 0;   // USER and PASS
inline constexpr int Pop3AuthOAuth2 = 1;     // SASL XOAUTH2 with an OAuth2 access token
// OAuthProvider: whose endpoints and scope an OAuth2 account uses.
inline constexpr int OAuthProviderCustom = 0;     // the URLs and scope set on the account
inline constexpr int OAuthProviderGoogle = 1;
inline constexpr int OAuthProviderMicrosoft = 2;

std::vector<TFieldDef> AccountsFieldDefs();
std::vector<TFieldDef> SendAddressesFieldDefs();
std::vector<TFieldDef> SettingsFieldDefs();

// Give a table its name, its columns and (for the accounts) its protected column.
// The table must be inactive.
void SetupAccountsTable(TMemTable& Table);
void SetupSendAddressesTable(TMemTable& Table);
void SetupSettingsTable(TMemTable& Table);
