// torvane-config, run as a program: every command, bad input that exits 2 and
// leaves the files byte for byte as they were, and the password that comes only
// from standard input and is never shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/DatamodScan.h"
#include "config/TableSchemas.h"
#include "config/TransportSettings.h"
#include "config/etc.h"
#include "platform/UniqueFd.h"
#include "support/SmallDisk.h"
#include "support/ToolProcess.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

// Code stays -1 unless Wait returns an exit code; a child killed at the time limit or ended by a
// signal also gives -1. Out and Err hold everything the child wrote to standard output and
// standard error.
struct TResult {
  int Code = -1;
  std::string Out;
  std::string Err;
};

// Runs the tool with Args, feeding Input on its standard input; gives up after
// ten seconds (a tool that waits on something never comes back by itself). With
// Unprivileged, it runs as an ordinary user when the tests run as root.
TResult RunTool(const std::vector<std::string>& Args, const std::string& Input = "", bool Unprivileged = false) {
  // With Unprivileged and the tests running as root, the child runs as nobody, with no
  // supplementary groups because Groups is left empty.
  testkit::ToolProcess P("torvane-config", Args, Unprivileged);
  if (!Input.empty()) P.Write(Input);
  // Closing standard input gives the child end of file. A command that expects a password line and
  // gets none then fails with its own message instead of waiting until the ten-second limit.
  P.CloseInput();
  TResult R;
  // Wait reads both pipes until the child closes them or ten seconds pass, killing it in the
  // second case. TimedOut separates that case from a child that died by a signal, since both
  // return -1.
  R.Code = P.Wait(std::chrono::seconds(10));
  // ADD_FAILURE does not stop the test, so the caller still gets whatever output was captured and
  // its own checks report too.
  if (P.TimedOut()) ADD_FAILURE() << "torvane-config did not finish";
  R.Out = P.Out();
  R.Err = P.Err();
  return R;
}

// Each test gets its own TempRoot as the machine root. The child processes inherit it, so the tool
// and the test's own calls such as GetDataDir read the same registry and files.
class TorvaneConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool reads this machine identity when it opens the tables.
    // BrokenFilesAreErrorsWithTheirReasonNeverAWait replaces it with a FIFO to reach that error.
    Root.WriteFile("etc/machine-id", "1234567890abcdef1234567890abcdef\n");
    // Dir ends with a separator: file names are appended to it directly, as in Dir +
    // AccountsFileName.
    Dir = Root.DataDir();
  }

  // Passing --datadir puts the test's directory ahead of any stored registry value. Tests that
  // need the stored value, or no directory at all, call RunTool directly.
  TResult Tool(std::vector<std::string> Args, const std::string& Input = "", bool Unprivileged = false) {
    Args.insert(Args.begin(), {"--datadir", Dir});
    return RunTool(Args, Input, Unprivileged);
  }

  // Files is a snapshot of the three table files, each under its name. Comparing two snapshots
  // shows whether a refused or failed command changed any byte.
  std::string Files() {
    std::string All;
    for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName})
      All += std::string(Name) + "\n" + testkit::ReadFile(Dir + Name) + "\n";
    return All;
  }

  testkit::TempRoot Root;
  std::string Dir;
};

}  // namespace

// --help is not an error: it exits 0 and prints the usage text on standard output.
TEST_F(TorvaneConfigTest, HelpAndMissingDataDirectory) {
  auto R = RunTool({"--help"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_NE(R.Out.find("Usage: torvane-config [--datadir DIR] COMMAND"), std::string::npos);
  EXPECT_NE(R.Out.find("address delete KEY"), std::string::npos);

  // Each of these commands needs a data directory. With no --datadir and no stored value, each
  // exits 2, and the message names both ways to give one.
  for (const std::vector<std::string>& Args : {std::vector<std::string>{"show"}, {"init"}, {"datadir"},
                                                {"account", "add", "AccountName=x"}}) {
    R = RunTool(Args);
    EXPECT_EQ(R.Code, 2) << Args[0];
    EXPECT_NE(R.Err.find("--datadir DIR"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("torvane-config datadir DIR"), std::string::npos) << R.Err;
  }
  // The refused commands created nothing in the data directory.
  EXPECT_TRUE(fs::is_empty(Dir));

  // No command at all, and an unknown option before a command, are both usage errors with code 2.
  R = RunTool({});
  EXPECT_EQ(R.Code, 2);
  R = RunTool({"--verbose", "show"});
  EXPECT_EQ(R.Code, 2);
}

TEST_F(TorvaneConfigTest, DatadirStoresAndShowsTheRegistryValue) {
  // Dir always ends in '/', so Plain is the same folder given without it. The tool must add the
  // separator back when storing the value.
  const std::string Plain = Dir.substr(0, Dir.size() - 1);   // without the final '/'
  auto R = RunTool({"datadir", Plain});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out, "DATADIR=" + Dir + "\n");
  // GetDataDir reads the registry in this process. It sees the child's change because both use the
  // same machine root.
  EXPECT_EQ(GetDataDir(), Dir) << "stored with its final separator";
  R = RunTool({"datadir"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(R.Out, Dir + "\n");

  // A folder that does not exist is refused with 2, and the value stored before stays unchanged.
  R = RunTool({"datadir", Dir + "missing"});
  EXPECT_EQ(R.Code, 2);
  EXPECT_EQ(GetDataDir(), Dir);

  // Without --datadir the stored value is used.
  R = RunTool({"init"});
  // init has no --datadir here, so it can only have found the folder through the value stored
  // above.
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_TRUE(fs::exists(Dir + SettingsFileName));
}

// The first init creates each missing table file empty and names it in its output. A second run
// prints nothing and leaves every file byte for byte as it was.
TEST_F(TorvaneConfigTest, InitCreatesTheMissingTableFiles) {
  auto R = Tool({"init"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName}) {
    EXPECT_NE(R.Out.find(Name), std::string::npos);
    TMemTable T;
    T.LoadFromFile(Dir + Name);
    EXPECT_TRUE(T.IsEmpty());
  }
  const std::string Before = Files();
  R = Tool({"init"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(Files(), Before);
}

TEST_F(TorvaneConfigTest, AccountsAddressesAndSettingsEndToEnd) {
  // Field names match regardless of case, as pop3server and POP3USERNAME show. With Pop3Password=-
  // the password comes from the standard input line without its line end, keeping inner spaces:
  // "s3cr3t pass\n" is stored as "s3cr3t pass".
  auto R = Tool({"account", "add", "AccountName=Office", "pop3server=pop.example.net", "Pop3Port=995",
                 "POP3USERNAME=office", "Pop3Password=-", "Pop3KeepMessages=yes", "Pop3KeepTime=7",
                 "SMTPDomainName=corp.local", "ForwardMethod=1"},
                "s3cr3t pass\n");
  ASSERT_EQ(R.Code, 0) << R.Err;
  // A fresh settings row starts MaxAccountID at 1, as
  // SettingsSetOnAFreshConfigurationCreatesTheRow checks. The first added account therefore gets
  // 2, and the next one gets 3.
  EXPECT_EQ(R.Out, "2\n");
  R = Tool({"account", "add", "AccountName=Second"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out, "3\n");
  // Send-to address keys are counted separately, also starting at 2. After two addresses,
  // MaxSendAddressID is 3.
  R = Tool({"address", "add", "2", "alice@corp.local"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out, "2\n");
  R = Tool({"address", "add", "3", "bob"});
  EXPECT_EQ(R.Out, "3\n");
  // Booleans take forms such as true and yes, and lower-case field names are accepted here too.
  R = Tool({"settings", "set", "ExchangeServer=mail.corp.local", "smtpport=2525", "CheckSchedule=true",
            "RASConnection=Provider", "MaxMessageSize=50", "UnresolvedTo=postmaster", "smtpkeepconnection=yes"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  R = Tool({"account", "set", "3", "Pop3Server=pop2.example.net", "AccountName="});
  ASSERT_EQ(R.Code, 0) << R.Err;

  // What a scan run loads.
  TDmScan Scan;
  Scan.dbAccounts.LoadFromFile(Dir + AccountsFileName);
  Scan.dbSendAddresses.LoadFromFile(Dir + SendAddressesFileName);
  Scan.dbSystem.LoadFromFile(Dir + SettingsFileName);
  // FieldByName reads the current row. After loading, that is account 2 (Office); Next moves on to
  // account 3.
  ASSERT_EQ(Scan.dbAccounts.RecordCount(), 2);
  EXPECT_EQ(Scan.dbAccounts.FieldByName("Pop3Password").AsString(), "s3cr3t pass");
  EXPECT_EQ(Scan.dbAccounts.FieldByName("Pop3Port").AsInteger(), 995);
  EXPECT_TRUE(Scan.dbAccounts.FieldByName("Pop3KeepMessages").AsBoolean());
  EXPECT_EQ(Scan.dbAccounts.FieldByName("ForwardMethod").AsInteger(), 1);
  Scan.dbAccounts.Next();
  EXPECT_EQ(Scan.dbAccounts.FieldByName("Pop3Server").AsString(), "pop2.example.net");
  EXPECT_TRUE(Scan.dbAccounts.FieldByName("AccountName").IsNull());
  EXPECT_EQ(Scan.dbSendAddresses.RecordCount(), 2);
  EXPECT_EQ(Scan.dbSendAddresses.FieldByName("AccountID").AsInteger(), 2);
  EXPECT_EQ(Scan.dbSendAddresses.FieldByName("EmailAddress").AsString(), "alice@corp.local");
  EXPECT_EQ(Scan.dbSystem.RecordCount(), 1);
  // The settings command never set Schedule, so the fresh row's default of 5 is still there.
  EXPECT_EQ(Scan.dbSystem.FieldByName("Schedule").AsInteger(), 5) << "a fresh configuration gets 5 minutes";
  EXPECT_EQ(Scan.dbSystem.FieldByName("SMTPPort").AsInteger(), 2525);
  EXPECT_EQ(Scan.dbSystem.FieldByName("MaxMessageSize").AsInteger(), 50);
  EXPECT_EQ(Scan.dbSystem.FieldByName("UnresolvedTo").AsString(), "postmaster");
  EXPECT_TRUE(Scan.dbSystem.FieldByName("SMTPKeepConnection").AsBoolean());
  // Both counters hold the highest id handed out so far: accounts 2 and 3, address keys 2 and 3.
  EXPECT_EQ(Scan.dbSystem.FieldByName("MaxAccountID").AsInteger(), 3);
  EXPECT_EQ(Scan.dbSystem.FieldByName("MaxSendAddressID").AsInteger(), 3);
  EXPECT_EQ(testkit::ReadFile(Dir + AccountsFileName).find("s3cr3t"), std::string::npos);

  // show: everything but the password.
  R = Tool({"show"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out.find("s3cr3t"), std::string::npos);
  EXPECT_NE(R.Out.find("Pop3Password=(set)"), std::string::npos);
  EXPECT_NE(R.Out.find("[Account 2]"), std::string::npos);
  EXPECT_NE(R.Out.find("ExchangeServer=mail.corp.local"), std::string::npos);
  EXPECT_NE(R.Out.find("SMTPKeepConnection=True"), std::string::npos);
  EXPECT_NE(R.Out.find("EmailAddress=bob"), std::string::npos);
  // In JSON the password field is left out and replaced by a Pop3PasswordSet boolean. Account 3
  // never got a password, so its flag is false.
  R = Tool({"show", "--json"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out.find("s3cr3t"), std::string::npos);
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["datadir"], Dir);
  EXPECT_EQ(Doc["settings"]["SMTPPort"], 2525);
  EXPECT_EQ(Doc["settings"]["SMTPKeepConnection"], true);
  ASSERT_EQ(Doc["accounts"].size(), 2u);
  EXPECT_EQ(Doc["accounts"][0]["Pop3PasswordSet"], true);
  EXPECT_FALSE(Doc["accounts"][0].contains("Pop3Password"));
  EXPECT_EQ(Doc["accounts"][1]["Pop3PasswordSet"], false);
  // Index 1 is the second address, "bob", which belongs to account 3.
  EXPECT_EQ(Doc["addresses"][1]["AccountID"], 3);

  // Deleting an account leaves its addresses; addresses go by their key.
  R = Tool({"account", "delete", "3"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  R = Tool({"address", "delete", "2"});
  ASSERT_EQ(R.Code, 0) << R.Err;

  const auto After = nlohmann::json::parse(Tool({"show", "--json"}).Out);
  ASSERT_EQ(After["accounts"].size(), 1u);
  EXPECT_EQ(After["accounts"][0]["AccountID"], 2);
  ASSERT_EQ(After["addresses"].size(), 1u);
  // The only address left is key 3, even though its account 3 no longer exists.
  EXPECT_EQ(After["addresses"][0]["Key"], 3);

  // Ids are never handed out twice.
  R = Tool({"account", "add", "AccountName=Third"});
  EXPECT_EQ(R.Out, "4\n");
}

// An account's own files in the data directory (the sealed refresh token, the delivery
// ledger, the lock files) go with it; another account's stay.
TEST_F(TorvaneConfigTest, DeletingAnAccountRemovesItsFiles) {
  ASSERT_EQ(Tool({"account", "add", "AccountName=Gone"}).Code, 0);
  ASSERT_EQ(Tool({"account", "add", "AccountName=Stays"}).Code, 0);
  const char* Names[] = {"TVN_OAuth_{}.json", "TVN_OAuth_{}.lock", "TVN_Ledger_{}.db", "TVN_Account_{}.lock"};
  // NameFor works on its own copy and replaces the first "{}": "TVN_Ledger_{}.db" with Id 2
  // becomes "TVN_Ledger_2.db".
  auto NameFor = [](std::string Name, int Id) { return Name.replace(Name.find("{}"), 2, std::to_string(Id)); };
  for (const int Id : {2, 3})
    for (const char* Name : Names) Root.WriteFile("data/" + NameFor(Name, Id), "content of account " + std::to_string(Id));
  // This confirms "data/" under the root is Dir. Otherwise the checks after the delete would pass
  // without testing anything.
  ASSERT_TRUE(std::filesystem::exists(Dir + NameFor(Names[0], 2)));

  const auto R = Tool({"account", "delete", "2"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  for (const char* Name : Names) {
    EXPECT_FALSE(std::filesystem::exists(Dir + NameFor(Name, 2))) << NameFor(Name, 2);
    EXPECT_TRUE(std::filesystem::exists(Dir + NameFor(Name, 3))) << NameFor(Name, 3);
  }
  // An account without any such file is deleted as before.
  EXPECT_EQ(Tool({"account", "add", "AccountName=Plain"}).Out, "4\n");
  EXPECT_EQ(Tool({"account", "delete", "4"}).Code, 0);
}

// A row that names the mailbox of another (the host's case aside; another port is the
// same mailbox) is stored, with a warning naming both rows; a scan reads it once.
TEST_F(TorvaneConfigTest, ASecondRowForOneMailboxIsStoredWithAWarning) {
  // Two accounts on one server with different user names are separate mailboxes, so neither
  // command prints a warning.
  auto R = Tool({"account", "add", "AccountName=Office", "Pop3Server=pop.example.com", "Pop3UserName=office"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  R = Tool({"account", "add", "AccountName=Other", "Pop3Server=pop.example.com", "Pop3UserName=other"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  // Same user, host differing only in case, another port: this counts as the same mailbox. The row
  // is still stored with code 0, and the warning names the new row first and the existing row that
  // a scan keeps.
  R = Tool({"account", "add", "AccountName=Office again", "Pop3Server=POP.Example.com", "Pop3Port=995",
            "Pop3UserName=office"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out, "4\n");
  EXPECT_EQ(R.Err, "torvane-config: warning: Accounts \"Office again\" (ID 4) and \"Office\" (ID 2) name the same "
                   "mailbox (office on POP.Example.com): a scan reads it once, for \"Office\"; remove one of the two\n");
  // A change elsewhere repeats it while it stands; setting another user ends it.
  R = Tool({"account", "set", "3", "AccountName=Sales"});
  EXPECT_NE(R.Err.find("(ID 4)"), std::string::npos) << R.Err;
  // Giving account 4 another user name ends the duplicate, so no warning follows.
  R = Tool({"account", "set", "4", "Pop3UserName=office2"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
}

TEST_F(TorvaneConfigTest, TransportAndAuthSettings) {
  auto R = Tool({"account", "add", "AccountName=Secure", "Pop3Password=-", "Pop3Security=2", "Pop3Port=995",
                 "Pop3VerifyCert=no", "Pop3CAFile=/etc/torvane/ca.pem",
                 "Pop3CertSHA256=AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"},
                "pop-pass\n");
  ASSERT_EQ(R.Code, 0) << R.Err;
  // SMTPSecurity=1 is STARTTLS and "false" is a boolean here. Sixty-four 'F's come back as
  // sixty-four 'f's, and the SMTP password is read from standard input like the POP3 one.
  R = Tool({"settings", "set", "SMTPSecurity=1", "SMTPAuthUser=relay@corp.local", "SMTPAuthPassword=-",
            "SMTPVerifyCert=false", "SMTPCAFile=/etc/ssl/corp.pem", "SMTPCertSHA256=" + std::string(64, 'F')},
           "relay pass\n");
  ASSERT_EQ(R.Code, 0) << R.Err;

  TDmScan Scan;
  Scan.dbAccounts.LoadFromFile(Dir + AccountsFileName);
  Scan.dbSystem.LoadFromFile(Dir + SettingsFileName);
  // ReadTransportSettings reads the fields with the given prefix from the table's current row, the
  // only account here.
  const TTransportSettings Pop3 = ReadTransportSettings(Scan.dbAccounts, "Pop3");
  EXPECT_EQ(Pop3.Security, TTransportSecurity::ImplicitTls);
  EXPECT_FALSE(Pop3.VerifyCert);
  EXPECT_EQ(Pop3.CAFile, "/etc/torvane/ca.pem");
  EXPECT_EQ(Pop3.CertSHA256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(Scan.dbAccounts.FieldByName("Pop3Password").AsString(), "pop-pass");
  const TTransportSettings Smtp = ReadTransportSettings(Scan.dbSystem, "SMTP");
  EXPECT_EQ(Smtp.Security, TTransportSecurity::StartTls);
  EXPECT_FALSE(Smtp.VerifyCert);
  EXPECT_EQ(Smtp.CAFile, "/etc/ssl/corp.pem");
  EXPECT_EQ(Smtp.CertSHA256, std::string(64, 'f'));
  EXPECT_EQ(Scan.dbSystem.FieldByName("SMTPAuthUser").AsString(), "relay@corp.local");
  EXPECT_EQ(Scan.dbSystem.FieldByName("SMTPAuthPassword").AsString(), "relay pass");
  // As with the POP3 password, the file never holds the SMTP password in plain text.
  EXPECT_EQ(testkit::ReadFile(Dir + SettingsFileName).find("relay pass"), std::string::npos);

  R = Tool({"show"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out.find("relay pass"), std::string::npos);
  EXPECT_NE(R.Out.find("SMTPAuthPassword=(set)"), std::string::npos);
  EXPECT_NE(R.Out.find("SMTPSecurity=1"), std::string::npos);
  // The JSON form shows Pop3Security as a number and the SMTP password only as a flag.
  const auto Doc = nlohmann::json::parse(Tool({"show", "--json"}).Out);
  EXPECT_EQ(Doc["settings"]["SMTPAuthPasswordSet"], true);
  EXPECT_FALSE(Doc["settings"].contains("SMTPAuthPassword"));
  EXPECT_EQ(Doc["accounts"][0]["Pop3Security"], 2);
}

// A settings set with no settings file creates the row. Fields the command leaves out get
// defaults: SMTPPort 25, MaxAccountID 1, SMTPKeepConnection false.
TEST_F(TorvaneConfigTest, SettingsSetOnAFreshConfigurationCreatesTheRow) {
  auto R = Tool({"settings", "set", "Schedule=30", "CheckLog=1"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  TMemTable S;
  S.LoadFromFile(Dir + SettingsFileName);
  ASSERT_EQ(S.RecordCount(), 1);
  EXPECT_EQ(S.FieldByName("Schedule").AsInteger(), 30) << "an explicit schedule is kept";
  EXPECT_TRUE(S.FieldByName("CheckLog").AsBoolean());
  EXPECT_EQ(S.FieldByName("SMTPPort").AsInteger(), 25);
  EXPECT_EQ(S.FieldByName("MaxAccountID").AsInteger(), 1);
  EXPECT_FALSE(S.FieldByName("SMTPKeepConnection").AsBoolean()) << "one connection per message unless set";

  // With the file removed, the row is created again. Since this command gives no Schedule, the row
  // gets the default 5.
  fs::remove(Dir + SettingsFileName);
  R = Tool({"settings", "set", "CheckLog=no"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  S.LoadFromFile(Dir + SettingsFileName);
  EXPECT_EQ(S.FieldByName("Schedule").AsInteger(), 5);
}

// Every case must exit 2, name the problem, never echo the refused password, and leave the
// snapshot taken here byte for byte unchanged.
TEST_F(TorvaneConfigTest, BadInputExitsTwoAndChangesNothing) {
  ASSERT_EQ(Tool({"account", "add", "AccountName=Existing"}).Code, 0);
  ASSERT_EQ(Tool({"address", "add", "2", "someone"}).Code, 0);
  const std::string Before = Files();

  struct TCase {
    std::vector<std::string> Args;
    std::string Input;
    std::string Says;   // part of the message
  };
  // Long is 51 bytes, one more than the 50-byte limit the cases expect for names, passwords and
  // addresses.
  const std::string Long(51, 'x');
  const std::vector<TCase> Cases = {
      {{"account", "add", "Nope=1"}, "", "Unknown field 'Nope'"},
      {{"account", "add", "Pop3Port=70000"}, "", "'Pop3Port'. The allowed range is 1 to 65535"},
      {{"account", "add", "Pop3Port=abc"}, "", "not a valid integer"},
      {{"account", "add", "Pop3KeepTime=99999999999"}, "", "allowed range"},
      {{"account", "add", "AccountName=" + Long}, "", "at most 50 bytes"},
      {{"account", "add", "Pop3KeepMessages=maybe"}, "", "not a valid boolean"},
      {{"account", "add", "Pop3Password=hunter2"}, "", "never taken from the command line"},
      {{"account", "add", "Pop3Password=-"}, "", "standard input"},
      {{"account", "add", "Pop3Password=-"}, Long + "\n", "longer than 50 bytes"},
      {{"account", "add", "AccountID=9"}, "", "assigned by Torvane"},
      // Values the type holds but a run cannot act on: another forward method would
      // offer every address of a message, external ones too, to the internal server.
      {{"account", "add", "ForwardMethod=2"}, "", "'ForwardMethod'. The allowed range is 0 to 1"},
      {{"account", "add", "ForwardMethod=-1"}, "", "'ForwardMethod'. The allowed range is 0 to 1"},
      {{"account", "set", "2", "forwardmethod=7"}, "", "'ForwardMethod'. The allowed range is 0 to 1"},
      {{"account", "add", "Pop3Port=0"}, "", "'Pop3Port'. The allowed range is 1 to 65535"},
      {{"account", "set", "2", "Pop3Port="}, "", "'Pop3Port' must not be empty"},
      {{"account", "add", "Pop3KeepTime=32"}, "", "'Pop3KeepTime'. The allowed range is 0 to 31"},
      {{"account", "set", "2", "Pop3KeepTime=-1"}, "", "'Pop3KeepTime'. The allowed range is 0 to 31"},
      // A password line that is empty once its line end is gone would clear the password.
      {{"account", "set", "2", "Pop3Password=-"}, "\n", "password line on standard input is empty"},
      {{"account", "set", "2", "Pop3Password=-"}, "\r\n", "password line on standard input is empty"},
      {{"account", "add", "Pop3Server=pop\r\nRCPT TO:<x>"}, "", "control character"},
      {{"account", "add"}, "", "Nothing to change"},
      {{"account", "add", "NoEquals"}, "", "FIELD=VALUE"},
      {{"account", "set", "99", "AccountName=x"}, "", "No account has AccountID 99"},
      {{"account", "set", "two", "AccountName=x"}, "", "not a valid AccountID"},
      {{"account", "set", "2", "AccountName=ok", "Pop3Port=-5"}, "", "allowed range"},
      {{"account", "delete", "99"}, "", "No account has AccountID 99"},
      {{"account", "rename", "2"}, "", "Unknown command"},
      {{"address", "add", "99", "bob"}, "", "No account has AccountID 99"},
      {{"address", "add", "2", Long}, "", "at most 50 bytes"},
      {{"address", "add", "2", ""}, "", "must not be empty"},
      {{"address", "delete", "99"}, "", "No send-to address has Key 99"},
      {{"settings", "set", "Key=3"}, "", "assigned by Torvane"},
      {{"settings", "set", "MaxAccountID=1"}, "", "can only grow"},
      {{"settings", "set", "SMTPPort=-1"}, "", "'SMTPPort'. The allowed range is 1 to 65535"},
      // A port 0 makes every delivery fail; an empty one reads as 0.
      {{"settings", "set", "SMTPPort=0"}, "", "'SMTPPort'. The allowed range is 1 to 65535"},
      {{"settings", "set", "smtpport="}, "", "'SMTPPort' must not be empty"},
      {{"settings", "set", "SMTPPort=70000"}, "", "'SMTPPort'. The allowed range is 1 to 65535"},
      // The schedule editor offers 1 to 10080 minutes; the column is a 16-bit word.
      {{"settings", "set", "Schedule=10081"}, "", "'Schedule'. The allowed range is 0 to 10080"},
      {{"settings", "set", "schedule=65535"}, "", "'Schedule'. The allowed range is 0 to 10080"},
      {{"settings", "set", "Schedule=65536"}, "", "'Schedule'. The allowed range is 0 to 10080"},
      {{"settings", "set", "Schedule=-1"}, "", "'Schedule'. The allowed range is 0 to 10080"},
      {{"settings", "set", "CheckLog=yes", "Schedule=99999999999"}, "", "'Schedule'. The allowed range is 0 to 10080"},
      {{"settings", "set", "CheckSchedule=on", "Schedule=5"}, "", "not a valid boolean"},
      {{"settings", "set", "SMTPKeepConnection=sometimes"}, "", "not a valid boolean"},
      {{"settings", "set", "RASConnection=" + std::string(251, 'r')}, "", "at most 250 bytes"},
      // The fallback recipient: one address or a local user name, as the manager takes it.
      {{"settings", "set", "UnresolvedTo=a b"}, "", "'UnresolvedTo' takes a mail address"},
      {{"settings", "set", "UnresolvedTo=<postmaster@local.test>"}, "", "'UnresolvedTo' takes a mail address"},
      {{"settings", "set", "UnresolvedTo=a@b@c"}, "", "'UnresolvedTo' takes a mail address"},
      {{"settings", "set", "UnresolvedTo=postmaster@"}, "", "'UnresolvedTo' takes a mail address"},
      {{"settings", "clear"}, "", "Unknown command"},
      {{"account", "add", "Pop3Security=3"}, "", "'Pop3Security' takes 0 plain, 1 STLS, 2 implicit TLS"},
      {{"account", "add", "Pop3CertSHA256=12:34"}, "", "64 hex digits"},
      {{"settings", "set", "SMTPSecurity=tls"}, "", "'SMTPSecurity' takes 0 plain, 1 STARTTLS, 2 implicit TLS"},
      {{"settings", "set", "SMTPAuthPassword=hunter2"}, "", "give SMTPAuthPassword=- and type it"},
      {{"settings", "set", "SMTPAuthPassword=-"}, "", "SMTPAuthPassword=- expects the password"},
      {{"show", "--xml"}, "", "show [--json]"},
      {{"frobnicate"}, "", "Unknown command"},
  };
  // Shown joins the arguments only so a failing case can be told apart in the report.
  for (const auto& C : Cases) {
    const auto R = Tool(C.Args, C.Input);
    std::string Shown;
    for (const auto& A : C.Args) Shown += A + " ";
    EXPECT_EQ(R.Code, 2) << Shown << "\n" << R.Err;
    EXPECT_NE(R.Err.find(C.Says), std::string::npos) << Shown << "\n" << R.Err;
    EXPECT_EQ(R.Err.find("hunter2"), std::string::npos) << "a refused password is not echoed";
    EXPECT_EQ(Files(), Before) << Shown;
  }
}

// Something other than a regular file where Torvane reads one (a table file, the
// registry's key file, the machine identity) is an error that names the file and
// says why; the tool never waits on it.
TEST_F(TorvaneConfigTest, BrokenFilesAreErrorsWithTheirReasonNeverAWait) {
  // Storing the data directory in the registry lets each case run without --datadir, so the
  // registry key file itself is read and can be broken.
  ASSERT_EQ(Tool({"account", "add", "AccountName=Office", "Pop3Password=-"}, "pw\n").Code, 0);
  ASSERT_EQ(RunTool({"datadir", Dir}).Code, 0);
  // The registry key is kept as a file under the machine root; it is one of the files replaced by
  // a FIFO below.
  const std::string KeyFile = Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key").string();
  const std::string MachineId = Root.Path("etc/machine-id").string();
  struct TCase {
    std::string Fifo;                 // replaced by a FIFO for this case
    std::vector<std::string> Args;    // run without --datadir: the registry's value is used
    std::string Says;
  };
  const TCase Cases[] = {
      {Dir + AccountsFileName, {"show"}, "Cannot open file " + Dir + AccountsFileName + ": not a regular file"},
      {Dir + SettingsFileName, {"account", "add", "AccountName=x"},
       "Cannot open file " + Dir + SettingsFileName + ": not a regular file"},
      {Dir + SendAddressesFileName, {"init"}, "Cannot open file " + Dir + SendAddressesFileName + ": not a regular file"},
      {KeyFile, {"show"}, "Cannot read the registry key SOFTWARE\\HALLVIK\\TORVANE: The configuration registry key could not be read."},
      {KeyFile, {"datadir"}, "The configuration registry key could not be read."},
      {MachineId, {"show"},
       "Cannot open file " + Dir + AccountsFileName + ": Cannot read the machine identity " + MachineId + ": not a regular file"},
  };
  for (const auto& C : Cases) {
    // The file's contents are saved, then the file is replaced by a FIFO. Opening a FIFO for
    // reading blocks until a writer comes, so a tool that opens it instead of refusing would be
    // stopped by RunTool's ten-second limit. A refusal is code 1, not the usage code 2.
    const std::string Saved = testkit::ReadFile(C.Fifo);
    fs::remove(C.Fifo);
    ASSERT_EQ(mkfifo(C.Fifo.c_str(), 0600), 0);
    const auto R = RunTool(C.Args);
    EXPECT_EQ(R.Code, 1) << C.Fifo << "\n" << R.Err;
    EXPECT_NE(R.Err.find(C.Says), std::string::npos) << C.Fifo << "\n" << R.Err;
    // No "Creating" line: the tool did not go on to make a replacement table file.
    EXPECT_EQ(R.Out.find("Creating"), std::string::npos) << R.Out;
    fs::remove(C.Fifo);
    // Restoring the saved contents gives the next case a working configuration, which the final
    // show confirms.
    std::ofstream(C.Fifo, std::ios::binary) << Saved;
  }
  const auto After = RunTool({"show"});
  EXPECT_EQ(After.Code, 0) << "everything back in place: " << After.Err;
}

// A data directory the user may not enter is not an empty configuration: "show"
// fails with the reason instead of showing no settings, and nothing is written.
TEST_F(TorvaneConfigTest, ADataDirectoryWithoutPermissionIsAnErrorNotAnEmptyConfiguration) {
  ASSERT_EQ(Tool({"account", "add", "AccountName=Office"}).Code, 0);
  const std::string Before = Files();
  // The root is opened to 0755 so an ordinary user can reach the data directory's parent. The
  // directory itself is then closed to that user.
  fs::permissions(Root.Dir(), fs::perms(0755));
  chmod(Dir.c_str(), 0700);   // the owner's (root's) folder: an ordinary user may not enter
  // As a non-root owner the test runs the tool as itself, so only mode 0 locks the owner out.
  if (geteuid() != 0) chmod(Dir.c_str(), 0);
  const std::vector<std::vector<std::string>> Commands = {
      {"show"}, {"show", "--json"}, {"init"}, {"account", "add", "AccountName=x"}, {"settings", "set", "CheckLog=1"}};
  for (const auto& Args : Commands) {
    // Unprivileged makes the tool run as nobody when the tests run as root.
    const auto R = Tool(Args, "", true);
    EXPECT_EQ(R.Code, 1) << Args[0] << "\n" << R.Err;
    EXPECT_NE(R.Err.find("Cannot open file " + Dir + AccountsFileName + ": Permission denied"), std::string::npos)
        << Args[0] << "\n" << R.Err;
    // No "no settings row" line: a directory that cannot be entered is not read as an empty
    // configuration.
    EXPECT_EQ(R.Out.find("no settings row"), std::string::npos) << R.Out;
    EXPECT_EQ(R.Out.find("Creating"), std::string::npos) << R.Out;
  }
  // The permission is restored before Files reads the tables from the test process.
  chmod(Dir.c_str(), 0755);
  EXPECT_EQ(Files(), Before);
}

// On a full disk each change fails naming the file it could not write and the
// system's reason; an id is printed only once it is saved, and the failed changes
// hand out no id twice.
TEST_F(TorvaneConfigTest, AFullDiskNamesTheFileAndTheReasonAndPrintsNoId) {
  // SmallDisk mounts a 64 KiB file system at Dir; the test is skipped with the reason when that
  // cannot be done.
  testkit::SmallDisk Disk(Dir, 64 * 1024);
  if (!Disk.Mounted()) GTEST_SKIP() << Disk.Reason();
  ASSERT_EQ(Tool({"init"}).Code, 0);
  ASSERT_EQ(Tool({"account", "add", "AccountName=Office"}).Out, "2\n");
  // The tables and one account exist before the disk is filled, so each case below changes
  // existing data.
  ASSERT_TRUE(Disk.Fill());
  const std::string Before = Files();

  const std::string Full = ": No space left on device";
  struct TCase {
    std::vector<std::string> Args;
    std::string File;
  };
  // Each case names the file the error must report. Commands that take a new id or change the
  // settings row fail on the settings file; account set and delete fail on the accounts file.
  const TCase Cases[] = {
      {{"account", "add", "AccountName=New"}, SettingsFileName},
      {{"address", "add", "2", "bob"}, SettingsFileName},
      {{"settings", "set", "CheckLog=1"}, SettingsFileName},
      {{"account", "set", "2", "AccountName=Renamed"}, AccountsFileName},
      {{"account", "delete", "2"}, AccountsFileName},
  };
  for (const auto& C : Cases) {
    const auto R = Tool(C.Args);
    EXPECT_EQ(R.Code, 1) << C.Args[0] << " " << C.Args[1] << "\n" << R.Err;
    EXPECT_EQ(R.Out, "") << "no id for a change that was not saved";
    // The message is exact: the tool's prefix, the file's full path, and the system's reason.
    EXPECT_EQ(R.Err, "torvane-config: Cannot create file " + Dir + C.File + Full + "\n");
    EXPECT_EQ(Files(), Before);
  }
  Disk.Free();
  // After Free, the next account gets 3 and the next address key 2: none of the failed commands
  // used up an id.
  EXPECT_EQ(Tool({"account", "add", "AccountName=New"}).Out, "3\n");
  EXPECT_EQ(Tool({"address", "add", "3", "bob"}).Out, "2\n");
}

// The edges of the accepted values go through, and a password is cleared only when
// asked for in so many words.
TEST_F(TorvaneConfigTest, AcceptedEdgesAndClearingThePasswordOnPurpose) {
  // Upper edges: port 65535, keep time 31, forward method 1. account add also creates all three
  // files without an init.
  auto R = Tool({"account", "add", "Pop3Port=65535", "Pop3KeepTime=31", "ForwardMethod=1", "Pop3Password=-"}, "pw\n");
  ASSERT_EQ(R.Code, 0) << R.Err;
  for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName})
    EXPECT_TRUE(fs::exists(Dir + Name)) << Name << ": a scan needs all three files";
  // Lower edges. An empty ForwardMethod is stored empty and reads as 0.
  R = Tool({"account", "set", "2", "Pop3Port=1", "Pop3KeepTime=0", "ForwardMethod=", "Pop3KeepTime="});
  ASSERT_EQ(R.Code, 0) << R.Err;
  TMemTable A;
  SetupAccountsTable(A);
  A.LoadFromFile(Dir + AccountsFileName);
  EXPECT_EQ(A.FieldByName("Pop3Port").AsInteger(), 1);
  EXPECT_EQ(A.FieldByName("ForwardMethod").AsInteger(), 0) << "empty reads as 0: keep user names";
  EXPECT_EQ(A.FieldByName("Pop3Password").AsString(), "pw");

  // Only an explicit empty Pop3Password= clears the password. Pop3Password=- with an empty line is
  // refused in the bad-input cases.
  R = Tool({"account", "set", "2", "Pop3Password="});
  ASSERT_EQ(R.Code, 0) << R.Err;
  A.LoadFromFile(Dir + AccountsFileName);
  EXPECT_TRUE(A.FieldByName("Pop3Password").IsNull());

  // The settings' edges; an empty or 0 schedule is "not set" (both programs then scan
  // every 5 minutes) and is stored as given.
  struct TSettingCase {
    std::string Assignment;
    const char* Field;
    std::optional<std::int32_t> Stored;   // nullopt: stored empty
  };
  // A Stored of nullopt means the field must be null after loading.
  const TSettingCase Settings[] = {
      {"SMTPPort=1", "SMTPPort", 1},       {"SMTPPort=65535", "SMTPPort", 65535}, {"Schedule=1", "Schedule", 1},
      {"Schedule=10080", "Schedule", 10080}, {"Schedule=0", "Schedule", 0},      {"Schedule=", "Schedule", std::nullopt},
  };
  // The assignments run one after another against the same settings file, each checked right after
  // its own command.
  for (const auto& C : Settings) {
    R = Tool({"settings", "set", C.Assignment});
    ASSERT_EQ(R.Code, 0) << C.Assignment << "\n" << R.Err;
    TMemTable S;
    SetupSettingsTable(S);
    S.LoadFromFile(Dir + SettingsFileName);
    if (C.Stored) EXPECT_EQ(S.FieldByName(C.Field).AsInteger(), *C.Stored) << C.Assignment;
    else EXPECT_TRUE(S.FieldByName(C.Field).IsNull()) << C.Assignment;
  }
}

// "account detect" prints the settings and where they came from, and changes nothing.
// Only addresses that need no network: a provider of the built-in table, and texts
// that are no address at all.
TEST_F(TorvaneConfigTest, AccountDetectPrintsTheFindingsAndWhereTheyCameFrom) {
  // A domain found in the built-in provider table is resolved without the network. Each expected
  // line is searched for anywhere in the output.
  const TResult Found = Tool({"account", "detect", "office@gmail.com"});
  EXPECT_EQ(Found.Code, 0) << Found.Err;
  for (const char* Line : {"Server: pop.gmail.com:995, TLS\n", "User name: office@gmail.com\n",
                           "Sign-in: OAuth2 (Google)\n", "Found in: Torvane's table of providers (Gmail)\n",
                           "  Built-in table: gmail.com is served by Gmail\n"})
    EXPECT_NE(Found.Out.find(Line), std::string::npos) << Found.Out;
  // detect writes nothing, so no accounts file appears even though --datadir was given.
  EXPECT_FALSE(fs::exists(Dir + AccountsFileName));  // nothing stored, no data directory needed

  // A text without '@', one with two '@' and no domain, and no argument at all each exit 2 with
  // nothing on standard output.
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"account", "detect", "office"}, {"account", "detect", "a@b@"},
        {"account", "detect"}}) {
    const TResult Bad = Tool(Args);
    EXPECT_EQ(Bad.Code, 2) << Bad.Out;
    EXPECT_TRUE(Bad.Out.empty()) << Bad.Out;
  }
}
