// The secure-transport columns: table files written before they existed load with
// defaults that mean a plain connection (the certificate check on, for when TLS is
// switched on), the settings are read strictly (a value not understood is an error,
// never "plain"), and pins are accepted in the usual spellings.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "config/TransportSettings.h"
#include "support/TempRoot.h"

namespace {

// The columns of a table as the earlier version wrote them: without the added ones.
std::vector<TFieldDef> EarlierColumns(std::vector<TFieldDef> Defs, const std::vector<TFieldDef>& Added) {
  // Drops every column whose Name exactly equals the name of an added column, keeping the order of
  // the rest. Defs is taken by value, so the caller's list is untouched.
  Defs.erase(std::remove_if(Defs.begin(), Defs.end(),
                            [&](const TFieldDef& D) {
                              return std::any_of(Added.begin(), Added.end(),
                                                 [&](const TFieldDef& A) { return A.Name == D.Name; });
                            }),
             Defs.end());
  return Defs;
}

class TransportSettingsTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary root. Dir is where the table files are saved.
  void SetUp() override {
    Root.WriteFile("etc/machine-id", "1234567890abcdef1234567890abcdef\n");
    Dir = Root.DataDir();
  }
  testkit::TempRoot Root;
  std::string Dir;
};

TEST_F(TransportSettingsTest, EarlierTableFilesLoadWithPlainDefaults) {
  TMemTable Accounts;
  SetupAccountsTable(Accounts);
  TMemTable Settings;
  SetupSettingsTable(Settings);
  // Setting up the tables fills AddedColumns. Without added columns this test would load nothing
  // older than the current schema.
  ASSERT_FALSE(Accounts.AddedColumns.empty());
  ASSERT_FALSE(Settings.AddedColumns.empty());

  // Written by the earlier version: two accounts, a settings row.
  TMemTable OldAccounts(EarlierColumns(AccountsFieldDefs(), Accounts.AddedColumns));
  // The old table marks the password column protected; after the load below, the full accounts
  // table reads "pw" back.
  OldAccounts.ProtectedFields = {PasswordFieldName};
  OldAccounts.Open();
  for (const char* Name : {"One", "Two"}) {
    OldAccounts.Append();
    OldAccounts.FieldByName("AccountName").SetAsString(Name);
    OldAccounts.FieldByName("Pop3Password").SetAsString("pw");
    OldAccounts.Post();
  }
  OldAccounts.SaveToFile(Dir + AccountsFileName);
  TMemTable OldSettings(EarlierColumns(SettingsFieldDefs(), Settings.AddedColumns));
  OldSettings.Open();
  OldSettings.Append();
  OldSettings.FieldByName("ExchangeServer").SetAsString("mail.local");
  OldSettings.Post();
  OldSettings.SaveToFile(Dir + SettingsFileName);
  // Confirms that the saved file really lacks the added column before it is loaded into the full
  // schema.
  ASSERT_EQ(testkit::ReadFile(Dir + AccountsFileName).find("Pop3Security"), std::string::npos);

  Accounts.LoadFromFile(Dir + AccountsFileName);
  Settings.LoadFromFile(Dir + SettingsFileName);
  // The loaded tables keep every column of the current schema. Columns absent from the file get
  // their defaults on the rows already stored.
  EXPECT_EQ(Accounts.FieldCount(), static_cast<int>(AccountsFieldDefs().size()));
  EXPECT_EQ(Settings.FieldCount(), static_cast<int>(SettingsFieldDefs().size()));
  for (Accounts.First(); !Accounts.Eof(); Accounts.Next()) {
    EXPECT_EQ(Accounts.FieldByName("Pop3Password").AsString(), "pw");
    EXPECT_EQ(Accounts.FieldByName("Pop3Port").AsInteger(), 110) << "earlier defaults stay";
    EXPECT_EQ(Accounts.FieldByName("Pop3Security").AsInteger(), 0);
    EXPECT_TRUE(Accounts.FieldByName("Pop3VerifyCert").AsBoolean()) << "also for existing rows";
    // With the prefix "Pop3" the reader uses the account columns beginning with Pop3, such as
    // Pop3Security and Pop3VerifyCert. A Pop3Security of 0 reads as Plain.
    const TTransportSettings T = ReadTransportSettings(Accounts, "Pop3");
    EXPECT_EQ(T.Security, TTransportSecurity::Plain);
    EXPECT_TRUE(T.VerifyCert);
    EXPECT_EQ(T.CAFile, "");
    EXPECT_EQ(T.CertSHA256, "");
  }
  EXPECT_EQ(Settings.FieldByName("ExchangeServer").AsString(), "mail.local");
  EXPECT_EQ(ReadTransportSettings(Settings, "SMTP").Security, TTransportSecurity::Plain);
  // SMTPAuthUser has no default and stays null. SMTPKeepConnection has a default (false), which
  // the existing row receives.
  EXPECT_TRUE(Settings.FieldByName("SMTPAuthUser").IsNull());
  // One SMTP connection per message, as before.
  EXPECT_FALSE(Settings.FieldByName("SMTPKeepConnection").AsBoolean());
  EXPECT_FALSE(Settings.FieldByName("SMTPKeepConnection").IsNull()) << "the default, also for the existing row";

  // A save writes the new columns; the AUTH password goes sealed like the POP3 one.
  Settings.Edit();
  Settings.FieldByName("SMTPAuthPassword").SetAsString("relay-secret");
  Settings.Post();
  Settings.SaveToFile(Dir + SettingsFileName);
  // The password text must not appear in the saved file, yet a fresh load returns it unchanged.
  EXPECT_EQ(testkit::ReadFile(Dir + SettingsFileName).find("relay-secret"), std::string::npos);
  TMemTable Again;
  SetupSettingsTable(Again);
  Again.LoadFromFile(Dir + SettingsFileName);
  EXPECT_EQ(Again.FieldByName("SMTPAuthPassword").AsString(), "relay-secret");
  EXPECT_TRUE(Again.FieldByName("SMTPVerifyCert").AsBoolean());
}

TEST_F(TransportSettingsTest, ValuesNotUnderstoodAreErrorsNeverPlain) {
  TMemTable T;
  SetupAccountsTable(T);
  T.Open();
  struct TCase {
    const char* Column;
    std::string Value;
    std::string Error;  // "" when it reads
  };
  // A 64-character pin with one non-hex character ("g") is refused like the short "abc". Security
  // 2, the only case meant to read, gives ImplicitTls.
  const std::vector<TCase> Cases = {
      {"Pop3Security", "3", "Pop3Security 3 is not understood (0 plain, 1 STLS, 2 implicit TLS)"},
      {"Pop3Security", "-1", "Pop3Security -1 is not understood"},
      {"Pop3CertSHA256", "abc", "Pop3CertSHA256 is not understood"},
      {"Pop3CertSHA256", std::string(63, 'a') + "g", "Pop3CertSHA256 is not understood"},
      {"Pop3Security", "2", ""},
  };
  // Each case posts a new row with one column set and reads the settings of that row.
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Column) + "=" + C.Value);
    T.Append();
    T.FieldByName(C.Column).SetAsString(C.Value);
    T.Post();
    try {
      const auto S = ReadTransportSettings(T, "Pop3");
      EXPECT_EQ(C.Error, "");
      EXPECT_EQ(S.Security, TTransportSecurity::ImplicitTls);
    } catch (const ETransportSettingError& E) {
      // Messages are compared by prefix (rfind at 0), so "-1 is not understood" matches whatever
      // follows it. The EXPECT_NE ensures that a case meant to succeed did not throw.
      EXPECT_EQ(std::string(E.what()).rfind(C.Error, 0), 0u) << E.what();
      EXPECT_NE(C.Error, "");
    }
  }
}

TEST(CertPinTest, UsualSpellingsNormalise) {
  const std::string Hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string Colons, Spaces;
  // Builds the pairs of hex digits joined by colons and by spaces, with no separator before the
  // first pair.
  for (std::size_t I = 0; I < Hex.size(); I += 2) {
    Colons += (I ? ":" : "") + Hex.substr(I, 2);
    Spaces += (I ? " " : "") + Hex.substr(I, 2);
  }
  std::string Upper = Colons;
  for (char& C : Upper) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  // Plain, colon-separated, space-separated and uppercase forms all become the 64 lowercase hex
  // digits.
  for (const auto& Text : {Hex, Colons, Spaces, Upper}) EXPECT_EQ(NormaliseCertPin(Text), Hex) << Text;
  // Refused: empty text, a "sha256:" prefix, 66 digits, 62 digits, and 64 characters that end in a
  // non-hex "x".
  for (const std::string& Bad : std::vector<std::string>{"", "sha256:" + Hex, Hex + "00", Hex.substr(2), Hex.substr(1) + "x"})
    EXPECT_EQ(NormaliseCertPin(Bad), std::nullopt) << Bad;
  // Security accepts only 0, 1 and 2. The pin column follows the pin rule, which allows uppercase
  // with colons. A column the function does not check, such as AccountName, has no problem.
  EXPECT_EQ(TransportValueProblem("SMTPSecurity", "9"), "'SMTPSecurity' takes 0 plain, 1 STARTTLS, 2 implicit TLS");
  EXPECT_EQ(TransportValueProblem("SMTPSecurity", "1"), std::nullopt);
  EXPECT_EQ(TransportValueProblem("Pop3CertSHA256", Upper), std::nullopt);
  EXPECT_NE(TransportValueProblem("Pop3CertSHA256", "xyz"), std::nullopt);
  EXPECT_EQ(TransportValueProblem("AccountName", "9"), std::nullopt);
}

}  // namespace
