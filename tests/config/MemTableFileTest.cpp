// TMemTable files: round trip with the columns taken from the file, saves that
// write every row, file modes, the error texts, damaged files, and the password
// sealed at rest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

// This fixture uses the same set-up as the module test: a machine-id under the root for the
// password seal, and a data directory ending in its separator.
class MemTableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root.WriteFile("etc/machine-id", "7d1c0f5e3b2a49c8a6e4d2f0b1c3a5e7\n");
    Dir = Root.DataDir();
  }

  // Accounts with a password each; rows of two AccountIDs in the addresses.
  void FillAccounts(TMemTable& A, int Count) {
    // SetupAccountsTable gives the schema and also marks the password column as protected. A table
    // given only AccountsFieldDefs sees the stored text as it stands, as later tests show.
    SetupAccountsTable(A);
    A.Open();
    for (int I = 0; I < Count; ++I) {
      A.Append();
      A.FieldByName("AccountName").SetAsString("Account " + std::to_string(I));
      // Each password differs, so the saved file can be searched for any of them.
      A.FieldByName("Pop3Password").SetAsString("Secret-" + std::to_string(I) + "-pw");
      A.Post();
    }
  }

  // Only ETorvaneError is caught, so any other exception escapes and fails the test; returning the
  // text lets a whole message be compared in one assertion.
  std::string Error(const std::function<void()>& Call) {
    try {
      Call();
    } catch (const ETorvaneError& E) {
      return E.what();
    }
    return "(no error)";
  }

  testkit::TempRoot Root;
  std::string Dir;
};

}  // namespace

TEST_F(MemTableFileTest, RoundTripTakesColumnsAndRowsFromTheFile) {
  // The table has one column of each type; each default is held in a variant, which is empty when
  // there is none.
  const std::vector<TFieldDef> Defs = {
      {"Id", TFieldType::ftAutoInc, 0, {}},
      {"Number", TFieldType::ftInteger, 0, std::int32_t{-5}},
      {"Port", TFieldType::ftWord, 0, std::int32_t{25}},
      {"On", TFieldType::ftBoolean, 0, true},
      {"Text", TFieldType::ftString, 20, std::string("dflt")},
  };
  TMemTable Out(Defs);
  Out.Open();
  // The quote and the backslash must survive escaping. The third text is seven bytes and ends in
  // 0xff and a NUL, so the z is not part of it; the last text is empty.
  const std::vector<std::string> Texts = {"plain", "quote\" back\\slash", std::string("bytes\xff\x00z", 7), ""};
  for (const auto& Text : Texts) {
    Out.Append();
    Out.FieldByName("Text").SetAsString(Text);
    // The smallest 32-bit value is written as minus 2147483647 minus 1 so the expression stays an
    // int.
    Out.FieldByName("Number").SetAsInteger(-2147483647 - 1);
    Out.Post();
  }
  Out.Append();   // a row of defaults with some fields null
  // Port is cleared after Append has filled its default, so this row stores null for Port while
  // Text keeps its default.
  Out.FieldByName("Port").Clear();
  Out.Post();
  Out.SaveToFile(Dir + "t.db");

  // A table with other columns (and one with none) takes the file's columns.
  TMemTable In({{"Other", TFieldType::ftBoolean, 0, {}}});
  // Columns come from the file, not from the table, so the Boolean column set up here is gone
  // after the load.
  In.LoadFromFile(Dir + "t.db");
  ASSERT_EQ(In.FieldDefs().size(), Defs.size());
  for (std::size_t I = 0; I < Defs.size(); ++I) {
    EXPECT_EQ(In.FieldDefs()[I].Name, Defs[I].Name);
    EXPECT_EQ(In.FieldDefs()[I].DataType, Defs[I].DataType);
    EXPECT_EQ(In.FieldDefs()[I].Size, Defs[I].Size);
    EXPECT_EQ(In.FieldDefs()[I].Default, Defs[I].Default);
  }
  EXPECT_EQ(In.FindField("Other"), nullptr);
  EXPECT_EQ(In.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(In.RecNo(), 1) << "a load leaves the table on its first row";
  std::size_t Row = 0;
  for (In.First(); !In.Eof(); In.Next(), ++Row) {
    if (Row < Texts.size()) {
      EXPECT_EQ(In.FieldByName("Text").AsString(), Texts[Row]);
      EXPECT_EQ(In.FieldByName("Number").AsInteger(), -2147483647 - 1);
      EXPECT_EQ(In.FieldByName("Port").AsInteger(), 25);
    } else {
      EXPECT_EQ(In.FieldByName("Text").AsString(), "dflt");
      EXPECT_TRUE(In.FieldByName("Port").IsNull());
    }
    EXPECT_TRUE(In.FieldByName("On").AsBoolean());
    // The auto-increment column numbers the rows 1 to 5 in order.
    EXPECT_EQ(In.FieldByName("Id").AsInteger(), static_cast<int>(Row) + 1);
  }
  EXPECT_EQ(Row, Texts.size() + 1);

  // The auto-increment counter survives the file: numbers are not handed out again.
  In.Append();
  EXPECT_EQ(In.FieldByName("Id").AsInteger(), 6);
  In.Cancel();

  // A table with no columns at all loads the file just as well.
  TMemTable Blank;
  Blank.LoadFromFile(Dir + "t.db");
  EXPECT_EQ(Blank.RecordCount(), 5);

  struct stat St {};
  ASSERT_EQ(stat((Dir + "t.db").c_str(), &St), 0);
  // The file is readable and writable by its owner only, and the listing shows no temporary file
  // left beside it.
  EXPECT_EQ(St.st_mode & 07777, 0600u);
  for (const auto& E : fs::directory_iterator(Dir)) EXPECT_EQ(E.path().filename(), "t.db") << "no temporary file left";
}

TEST_F(MemTableFileTest, SaveWritesAllRowsWhileFilteredAndKeepsTheFilter) {
  TMemTable T;
  SetupSendAddressesTable(T);
  T.Open();
  for (int I = 0; I < 6; ++I) {
    T.Append();
    T.FieldByName("Key").SetAsInteger(I + 2);
    T.FieldByName("AccountID").SetAsInteger(I % 2 ? 3 : 2);
    T.FieldByName("EmailAddress").SetAsString("user" + std::to_string(I));
    T.Post();
  }
  T.SetFilter("AccountID=3");
  T.SetFiltered(true);
  T.SetRecNo(2);
  // The save writes all six rows, and the filter, record count and cursor are as before.
  T.SaveToFile(Dir + SendAddressesFileName);
  EXPECT_TRUE(T.Filtered());
  EXPECT_EQ(T.RecordCount(), 3);
  EXPECT_EQ(T.RecNo(), 2) << "the cursor stays where it was";
  EXPECT_EQ(T.FieldByName("EmailAddress").AsString(), "user3");

  TMemTable In;
  In.LoadFromFile(Dir + SendAddressesFileName);
  EXPECT_EQ(In.RecordCount(), 6);

  // A filtered table loading a file keeps its filter over the new rows.
  T.LoadFromFile(Dir + SendAddressesFileName);
  EXPECT_EQ(T.RecordCount(), 3);
}

// The system's texts come first and the reason follows, so a user reads why.
TEST_F(MemTableFileTest, MissingFilesAndFailedSavesGiveTheSystemTextsAndTheReason) {
  TMemTable T;
  SetupSettingsTable(T);
  // The message gives the path followed by the system's reason.
  EXPECT_EQ(Error([&] { T.LoadFromFile(Dir + "TVN_Settings.db"); }),
            "Cannot open file " + Dir + "TVN_Settings.db: No such file or directory");
  // A save on a table that was never opened fails before any file is touched.
  EXPECT_EQ(Error([&] { T.SaveToFile(Dir + "x.db"); }), "Cannot perform this operation on a closed dataset");
  T.Open();
  // A missing parent folder is not created.
  EXPECT_EQ(Error([&] { T.SaveToFile(Dir + "no/such/TVN_Settings.db"); }),
            "Cannot create file " + Dir + "no/such/TVN_Settings.db: No such file or directory");
  // A folder with content sits where the file should go; the save fails and the folder is left
  // intact.
  fs::create_directories(Dir + "busy.db/inside");
  EXPECT_EQ(Error([&] { T.SaveToFile(Dir + "busy.db"); }), "Cannot create file " + Dir + "busy.db: Is a directory");
  EXPECT_TRUE(fs::is_directory(Dir + "busy.db/inside"));
  EXPECT_EQ(Error([&] { T.LoadFromFile(Dir + "busy.db"); }), "Cannot open file " + Dir + "busy.db: Is a directory");
  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(mkfifo((Dir + "fifo.db").c_str(), 0600), 0);
  // The FIFO is refused as not a regular file instead of being read.
  EXPECT_EQ(Error([&] { T.LoadFromFile(Dir + "fifo.db"); }), "Cannot open file " + Dir + "fifo.db: not a regular file");
  EXPECT_TRUE(T.Active()) << "a failed load leaves the table as it was";

  // Without the right to write in the folder the old file stays as it was; without
  // the right to read a file, the load says so.
  T.Append();
  // The settings file written here holds one row and serves as the reference; a second file with
  // two rows is then made unreadable.
  T.Post();
  T.SaveToFile(Dir + SettingsFileName);
  const std::string Before = testkit::ReadFile(Dir + SettingsFileName);
  T.Append();
  T.Post();
  T.SaveToFile(Dir + "secret.db");
  chmod((Dir + "secret.db").c_str(), 0);
  fs::permissions(Root.Dir(), fs::perms(0755));
  // The folder and the settings file become read-only, while the root stays traversable.
  chmod(Dir.c_str(), 0555);
  chmod((Dir + SettingsFileName).c_str(), 0444);
  const pid_t Pid = fork();
  if (Pid == 0) {
    // Root would ignore these modes, so the child takes other ids; exit code 100 means the switch
    // failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    try {
      // The save must fail at creating the file and the load at opening the unreadable one. Exit
      // codes 2 and 4 mean a call succeeded; 1 and 3 mean the message text differed.
      T.SaveToFile(Dir + SettingsFileName);
      _exit(2);
    } catch (const EDatabaseError& E) {
      if (std::string(E.what()) != "Cannot create file " + Dir + SettingsFileName + ": Permission denied") _exit(1);
    }
    try {
      T.LoadFromFile(Dir + "secret.db");
      _exit(4);
    } catch (const EDatabaseError& E) {
      _exit(std::string(E.what()) == "Cannot open file " + Dir + "secret.db: Permission denied" ? 0 : 3);
    }
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  // Permissions are restored before the assertions so the TempRoot can be removed.
  chmod(Dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  // The failed save left the old settings file unchanged byte for byte.
  EXPECT_EQ(testkit::ReadFile(Dir + SettingsFileName), Before);
}

TEST_F(MemTableFileTest, DamagedFilesNameTheFileAndTheFault) {
  TMemTable Good;
  SetupSendAddressesTable(Good);
  Good.Open();
  Good.Append();
  Good.FieldByName("Key").SetAsInteger(2);
  Good.FieldByName("EmailAddress").SetAsString("bob");
  Good.Post();
  Good.SaveToFile(Dir + "good.db");
  // The saved text carries a format name, version 1, the columns and the rows. Each row is an
  // array in column order, here Key 2, a null AccountID and the address.
  const std::string Text = testkit::ReadFile(Dir + "good.db");
  // Replace edits the first match in a copy of the good text. The EXPECT_NE fails any case whose
  // pattern no longer occurs, instead of letting it test the good file.
  auto Replace = [&](const std::string& From, const std::string& To) {
    std::string S = Text;
    const auto At = S.find(From);
    EXPECT_NE(At, std::string::npos) << From;
    return S.replace(At, From.size(), To);
  };

  struct TCase {
    const char* Name;
    std::string Content;
    const char* Fault;
  };
  // Columns are counted from 1: column 1 is the integer Key and column 3 is EmailAddress with size
  // 50. Renaming AccountID to KEY clashes with Key, so names are compared without regard to case.
  // 4294967296 does not fit 32 bits, and 51 characters exceed the size of 50.
  const std::vector<TCase> Cases = {
      {"empty", "", "not a table file"},
      {"truncated", Text.substr(0, Text.size() / 2), "not a table file"},
      {"not json", "TVN\x01\x02 binary", "not a table file"},
      {"other format", Replace("torvane-table", "other-table"), "not a table file"},
      {"newer version", Replace("\"version\":1", "\"version\":2"), "unknown format version"},
      {"no columns", Replace("\"columns\"", "\"kolumns\""), "no column definitions"},
      {"no rows", Replace("\"rows\"", "\"roes\""), "no rows"},
      {"unknown type", Replace("\"type\":\"integer\"", "\"type\":\"float\""), "column 1 has an unknown type"},
      {"bad size", Replace("\"size\":50", "\"size\":0"), "column 3 has a bad size"},
      {"repeated name", Replace("\"name\":\"AccountID\"", "\"name\":\"KEY\""), "column 2 repeats the name 'KEY'"},
      {"short row", Replace("[2,null,\"bob\"]", "[2,\"bob\"]"), "row 1 does not have 3 fields"},
      {"wrong cell type", Replace("[2,null,\"bob\"]", "[\"2\",null,\"bob\"]"), "row 1 field 'Key' is not a whole number"},
      {"out of range", Replace("[2,null,\"bob\"]", "[4294967296,null,\"bob\"]"), "row 1 field 'Key' is out of range"},
      {"too long", Replace("\"bob\"", "\"" + std::string(51, 'b') + "\""), "row 1 field 'EmailAddress' is longer than its column"},
      {"bad hex", Replace("\"bob\"", "{\"hex\":\"zz\"}"), "row 1 field 'EmailAddress' has bad hex text"},
  };
  for (const auto& C : Cases) {
    const std::string Path = Dir + "damaged.db";
    // WriteFile takes a path relative to the root.
    Root.WriteFile(fs::path(Path).lexically_relative(Root.Dir()).string(), C.Content);
    TMemTable T;
    SetupSendAddressesTable(T);
    // Each case starts from a table that holds one row, kept, which a failed load must leave as it
    // was.
    T.Open();
    T.Append();
    T.FieldByName("EmailAddress").SetAsString("kept");
    T.Post();
    const std::string E = Error([&] { T.LoadFromFile(Path); });
    // Every message starts with the path and the word damaged, then names the fault.
    EXPECT_EQ(E.rfind("Table file " + Path + " is damaged: ", 0), 0u) << C.Name << ": " << E;
    EXPECT_NE(E.find(C.Fault), std::string::npos) << C.Name << ": " << E;
    // A failed load leaves the table as it was.
    EXPECT_EQ(T.RecordCount(), 1) << C.Name;
    EXPECT_EQ(T.FieldByName("EmailAddress").AsString(), "kept") << C.Name;
  }
}

TEST_F(MemTableFileTest, PasswordIsSealedAtRestAndPlainInMemory) {
  TMemTable A;
  FillAccounts(A, 3);
  A.SaveToFile(Dir + AccountsFileName);
  // The file holds no plain password and carries the sealed form's prefix, and its column list has
  // no word marking which column is sealed.
  const std::string File = testkit::ReadFile(Dir + AccountsFileName);
  EXPECT_EQ(File.find("Secret-"), std::string::npos);
  EXPECT_NE(File.find("tvp1:"), std::string::npos);
  EXPECT_EQ(File.find("protected"), std::string::npos) << "the file's columns do not say what is sealed";
  A.First();
  EXPECT_EQ(A.FieldByName("Pop3Password").AsString(), "Secret-0-pw") << "in memory it stays plain after a save";

  TMemTable B;
  SetupAccountsTable(B);
  // A table set up with the protected column opens the seal on load, so the plain text returns and
  // no field is marked sealed.
  B.LoadFromFile(Dir + AccountsFileName);
  int I = 0;
  for (B.First(); !B.Eof(); B.Next(), ++I) {
    EXPECT_EQ(B.FieldByName("Pop3Password").AsString(), "Secret-" + std::to_string(I) + "-pw");
    EXPECT_FALSE(B.FieldByName("Pop3Password").IsSealed());
  }

  // A table without the protected column set sees only the sealed form.
  TMemTable Raw;
  Raw.LoadFromFile(Dir + AccountsFileName);
  EXPECT_EQ(Raw.FieldByName("Pop3Password").AsString().rfind("tvp1:", 0), 0u);
}

TEST_F(MemTableFileTest, APlainStoredPasswordIsReadAsItStands) {
  TMemTable Raw;
  // With only the field definitions there is no protected column, so the password is written as
  // plain text.
  Raw.SetFieldDefs(AccountsFieldDefs());
  Raw.Open();
  Raw.Append();
  Raw.FieldByName("Pop3Password").SetAsString("plain-old");
  Raw.Post();
  Raw.SaveToFile(Dir + AccountsFileName);
  ASSERT_NE(testkit::ReadFile(Dir + AccountsFileName).find("plain-old"), std::string::npos);

  TMemTable A;
  SetupAccountsTable(A);
  A.LoadFromFile(Dir + AccountsFileName);
  // Plain text in the protected column is taken as the password, since there is no seal to open.
  EXPECT_EQ(A.FieldByName("Pop3Password").AsString(), "plain-old");
  // The next save seals it.
  A.SaveToFile(Dir + AccountsFileName);
  EXPECT_EQ(testkit::ReadFile(Dir + AccountsFileName).find("plain-old"), std::string::npos);
}

// A file copied from another machine: the password cannot be opened. It reads as
// empty (never as the sealed text, which would go to the server as a password),
// the field says it is sealed, and a save writes the sealed value back unchanged
// so that nothing is lost should the file return to its machine.
TEST_F(MemTableFileTest, AnotherMachinesPasswordReadsEmptyAndSurvivesASave) {
  TMemTable A;
  FillAccounts(A, 2);
  A.SaveToFile(Dir + AccountsFileName);

  // With a different machine-id, the seal written under the first one can no longer be opened.
  Root.WriteFile("etc/machine-id", "00000000000000000000000000000001\n");
  TMemTable B;
  SetupAccountsTable(B);
  B.LoadFromFile(Dir + AccountsFileName);
  B.First();
  EXPECT_TRUE(B.FieldByName("Pop3Password").IsSealed());
  // The unopened password reads as null and as empty text, while the other columns load normally.
  EXPECT_TRUE(B.FieldByName("Pop3Password").IsNull());
  EXPECT_EQ(B.FieldByName("Pop3Password").AsString(), "");
  EXPECT_EQ(B.FieldByName("AccountName").AsString(), "Account 0");
  // Re-entering the password on this machine replaces the sealed value.
  B.Next();
  B.Edit();
  // A new value clears the sealed mark, while the first row keeps its sealed value untouched
  // through the save.
  B.FieldByName("Pop3Password").SetAsString("new-here");
  EXPECT_FALSE(B.FieldByName("Pop3Password").IsSealed());
  B.Post();
  B.SaveToFile(Dir + AccountsFileName);

  // Back on the original id, the first row's sealed value, saved unchanged, opens again; the
  // second row was sealed under the other id and stays sealed.
  Root.WriteFile("etc/machine-id", "7d1c0f5e3b2a49c8a6e4d2f0b1c3a5e7\n");
  TMemTable C;
  SetupAccountsTable(C);
  C.LoadFromFile(Dir + AccountsFileName);
  C.First();
  EXPECT_EQ(C.FieldByName("Pop3Password").AsString(), "Secret-0-pw");
  C.Next();
  EXPECT_TRUE(C.FieldByName("Pop3Password").IsSealed()) << "sealed on the other machine";
}

TEST_F(MemTableFileTest, NoMachineKeyMeansNoSaveOfAPassword) {
  TMemTable A;
  FillAccounts(A, 1);
  A.SaveToFile(Dir + AccountsFileName);
  const std::string Before = testkit::ReadFile(Dir + AccountsFileName);
  // Without a machine-id no seal can be made, so saving a row that has a password fails at
  // creating the file and the old file stays.
  fs::remove(Root.Path("etc/machine-id"));
  const std::string E = Error([&] { A.SaveToFile(Dir + AccountsFileName); });
  EXPECT_EQ(E.rfind("Cannot create file " + Dir + AccountsFileName + ": ", 0), 0u) << E;
  EXPECT_EQ(testkit::ReadFile(Dir + AccountsFileName), Before);
  // Accounts without a password still save.
  A.Edit();
  // With the only password cleared there is nothing to seal, so the save goes through.
  A.FieldByName("Pop3Password").Clear();
  A.Post();
  EXPECT_NO_THROW(A.SaveToFile(Dir + AccountsFileName));
}

TEST(TableSchemas, ColumnsTypesSizesAndDefaults) {
  // Describe writes each column's name, type number, size and default. Only integer and Boolean
  // defaults are printed, so text columns end with an empty default.
  auto Describe = [](const std::vector<TFieldDef>& Defs) {
    std::string Out;
    for (const auto& D : Defs) {
      Out += D.Name + ":" + std::to_string(static_cast<int>(D.DataType)) + ":" + std::to_string(D.Size) + ":";
      if (const auto* I = std::get_if<std::int32_t>(&D.Default)) Out += std::to_string(*I);
      if (const auto* B = std::get_if<bool>(&D.Default)) Out += *B ? "T" : "F";
      Out += " ";
    }
    return Out;
  };
  // 0 auto-increment, 1 integer, 2 word, 3 Boolean, 4 text
  EXPECT_EQ(Describe(AccountsFieldDefs()),
            "AccountID:0:0: AccountName:4:50: ForwardMethod:1:0:0 Pop3Server:4:50: Pop3Port:2:0:110 "
            "Pop3UserName:4:50: Pop3Password:4:50: Pop3DomainName:4:50: Pop3KeepMessages:3:0:F "
            "Pop3KeepTime:1:0:0 SMTPDomainName:4:250: "
            "Pop3Security:1:0:0 Pop3VerifyCert:3:0:T Pop3CAFile:4:250: Pop3CertSHA256:4:100: "
            "Pop3AuthMethod:1:0:0 OAuthProvider:1:0:0 "
            "OAuthClientID:4:250: OAuthClientSecret:4:250: OAuthTenant:4:100: OAuthScope:4:250: OAuthAuthURL:4:250: "
            "OAuthTokenURL:4:250: OAuthDeviceURL:4:250: ");
  EXPECT_EQ(Describe(SendAddressesFieldDefs()), "Key:1:0: AccountID:1:0: EmailAddress:4:50: ");
  EXPECT_EQ(Describe(SettingsFieldDefs()),
            "Key:0:0: Schedule:2:0: CheckSchedule:3:0:F CheckSpam:3:0:F CheckVirus:3:0:F CheckAsService:3:0:F "
            "CheckLog:3:0:F SpamCommandLine:4:254: VirusCommandLine:4:254: ExchangeServer:4:50: "
            "MaxAccountID:1:0:1 MaxSendAddressID:1:0:1 SMTPPort:2:0:25 RASEnabled:3:0:F RASConnection:4:250: "
            "MaxMessageSize:1:0:100 "
            "SMTPSecurity:1:0:0 SMTPVerifyCert:3:0:T SMTPCAFile:4:250: SMTPCertSHA256:4:100: SMTPAuthUser:4:250: "
            "SMTPAuthPassword:4:250: UnresolvedTo:4:250: SMTPKeepConnection:3:0:F ");
  EXPECT_STREQ(AccountsFileName, "TVN_Accounts.db");
  EXPECT_STREQ(SendAddressesFileName, "TVN_AccountDetails.db");
  EXPECT_STREQ(SettingsFileName, "TVN_Settings.db");
}

TEST(TableSchemas, AnEmptySettingsTableReadsAsEmptySettings) {
  testkit::TempRoot Root;
  const std::string Dir = Root.DataDir();
  TMemTable S;
  SetupSettingsTable(S);
  S.Open();
  S.SaveToFile(Dir + SettingsFileName);
  TMemTable In;
  SetupSettingsTable(In);
  In.LoadFromFile(Dir + SettingsFileName);
  EXPECT_TRUE(In.IsEmpty());
  // With no row, every field reads its empty value (false, 0 or empty text), not a schema default
  // such as SMTPPort 25; field names are matched without regard to case.
  EXPECT_FALSE(In.FieldByName("CheckSchedule").AsBoolean());
  EXPECT_FALSE(In.FieldByName("CheckAsService").AsBoolean());
  EXPECT_FALSE(In.FieldByName("RasEnabled").AsBoolean());
  EXPECT_EQ(In.FieldByName("SMTPPort").AsInteger(), 0);
  EXPECT_EQ(In.FieldByName("rasconnection").AsString(), "");
}
