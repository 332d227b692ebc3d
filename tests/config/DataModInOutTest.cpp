// The editing model: first start, id assignment from the settings counters,
// SaveTables with filters and pending edits, and the data directory fallback.
#include "config/DataModInOut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "config/TableSchemas.h"
#include "config/etc.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

class DataModInOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Password sealing in the table files reads its key from this file, as the password tests show
    // by swapping it, so the fixture writes one before any table is saved.
    Root.WriteFile("etc/machine-id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
    // Dir is joined to file names by plain concatenation, so it ends with its separator.
    Dir = Root.DataDir();
  }

  // Append fills AccountID from the settings counter, so the id can be read back after Post; the
  // cursor stays on the new row, which later steps rely on.
  std::int32_t AddAccount(TDmInOut& M, const std::string& Name) {
    M.dbAccounts.Append();
    M.dbAccounts.FieldByName("AccountName").SetAsString(Name);
    M.dbAccounts.Post();
    return M.dbAccounts.FieldByName("AccountID").AsInteger();
  }

  // All settings live in one row, so the first row holds the current counters.
  std::int32_t Setting(TDmInOut& M, const char* Name) {
    M.dbSystem.First();
    return M.dbSystem.FieldByName(Name).AsInteger();
  }

  testkit::TempRoot Root;
  std::string Dir;
};

}  // namespace

TEST_F(DataModInOutTest, FirstStartCreatesThreeEmptyTableFiles) {
  // The default constructor finds the data directory through the registry value written here.
  SetDataDir(Dir);
  TDmInOut M;
  EXPECT_EQ(M.DataDir, Dir);
  for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName}) {
    ASSERT_TRUE(fs::exists(Dir + Name)) << Name;
    TMemTable T;
    T.LoadFromFile(Dir + Name);
    EXPECT_TRUE(T.IsEmpty()) << Name;
    EXPECT_FALSE(T.FieldDefs().empty()) << Name;
  }
  // No settings row exists yet; it is made only when an id is first handed out, as the next test
  // shows.
  EXPECT_TRUE(M.dbSystem.IsEmpty());
  EXPECT_EQ(M.dbAccounts.State(), TDataSetState::dsBrowse);

  // A second start loads what is there and creates nothing new.
  AddAccount(M, "kept");
  // The constructor given an explicit directory loads the three files the first start created.
  M.SaveTables();
  TDmInOut Again(Dir);
  EXPECT_EQ(Again.dbAccounts.RecordCount(), 1);
  EXPECT_EQ(Again.dbAccounts.FieldByName("AccountName").AsString(), "kept");
}

TEST_F(DataModInOutTest, IdsComeFromTheSettingsCounters) {
  TDmInOut M(Dir);
  const auto First = AddAccount(M, "first");
  // MaxAccountID defaults to 1 in the schema; the next id is the counter plus one, 2, and that
  // value is written back as the counter.
  EXPECT_EQ(First, 2);
  EXPECT_EQ(Setting(M, "MaxAccountID"), 2);
  EXPECT_EQ(M.dbSystem.RecordCount(), 1) << "the settings row is created with its defaults";
  EXPECT_EQ(Setting(M, "SMTPPort"), 25);

  // A send-to address takes the current account's id and the next key.
  M.dbSendAddresses.Append();
  // Append fills AccountID from the account under the cursor, here the one just added, and Key
  // from MaxSendAddressID, whose default of 1 gives 2.
  EXPECT_EQ(M.dbSendAddresses.FieldByName("AccountID").AsInteger(), First);
  EXPECT_EQ(M.dbSendAddresses.FieldByName("Key").AsInteger(), 2);
  M.dbSendAddresses.FieldByName("EmailAddress").SetAsString("bob");
  M.dbSendAddresses.Post();
  EXPECT_EQ(Setting(M, "MaxSendAddressID"), 2);

  // A cancelled account uses up its id: the next is two above the old counter.
  M.dbAccounts.Append();
  // The counter moves on Append, not on Post, so the cancelled row still spends 3 and the next
  // account gets 4.
  EXPECT_EQ(M.dbAccounts.FieldByName("AccountID").AsInteger(), 3);
  M.dbAccounts.Cancel();
  EXPECT_EQ(AddAccount(M, "second"), 4);

  // Deleting the highest id never gives it out again.
  ASSERT_EQ(M.dbAccounts.FieldByName("AccountID").AsInteger(), 4);
  // Delete leaves MaxAccountID at 4, so the next account gets 5.
  M.dbAccounts.Delete();
  EXPECT_EQ(AddAccount(M, "third"), 5);

  // The counters reach the file with the next save, and a new start continues them.
  M.SaveTables();
  TDmInOut Later(Dir);
  // The saved counters are 5 for accounts and 2 for send addresses, so the reloaded module
  // continues with 6 and 3.
  EXPECT_EQ(AddAccount(Later, "fourth"), 6);
  // The first row is account 2, the first one added, so the new address takes that id.
  Later.dbAccounts.First();
  Later.dbSendAddresses.Append();
  EXPECT_EQ(Later.dbSendAddresses.FieldByName("Key").AsInteger(), 3);
  EXPECT_EQ(Later.dbSendAddresses.FieldByName("AccountID").AsInteger(), 2);
  Later.dbSendAddresses.Cancel();
}

TEST_F(DataModInOutTest, NextIdPostsAPendingSettingsChange) {
  TDmInOut M(Dir);
  M.dbSystem.Edit();
  M.dbSystem.FieldByName("ExchangeServer").SetAsString("mail.local");
  // The counter lives in the same row as the pending edit, so NextAccountID posts that edit first;
  // the typed server name survives and the table is back in browse.
  EXPECT_EQ(M.NextAccountID(), 2);
  EXPECT_EQ(M.dbSystem.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(M.dbSystem.FieldByName("ExchangeServer").AsString(), "mail.local");
  EXPECT_EQ(M.NextAccountID(), 3);
  // The send-address counter is separate and still at its default, so it yields 2.
  EXPECT_EQ(M.NextSendAddressID(), 2);
}

TEST_F(DataModInOutTest, SaveTablesPostsPendingRowsAndWritesAllRowsWhileFiltered) {
  TDmInOut M(Dir);
  const auto A = AddAccount(M, "a");
  const auto B = AddAccount(M, "b");
  for (const auto Id : {A, B, A}) {
    // Moving the accounts cursor to the wanted id sets the AccountID the next address Append
    // takes: A gets two addresses and B gets one.
    M.dbAccounts.First();
    while (M.dbAccounts.FieldByName("AccountID").AsInteger() != Id) M.dbAccounts.Next();
    M.dbSendAddresses.Append();
    M.dbSendAddresses.FieldByName("EmailAddress").SetAsString("to" + std::to_string(Id));
    M.dbSendAddresses.Post();
  }
  // The account dialog: one account open for editing, its addresses filtered.
  M.dbAccounts.SetRecNo(2);
  // Record 2 is B, the second account added; this edit, the filter and the settings edit together
  // stand for the dialog's state at save time.
  M.dbAccounts.Edit();
  M.dbAccounts.FieldByName("Pop3Server").SetAsString("pop.b.example");
  M.dbSendAddresses.SetFilter("AccountID=" + std::to_string(B));
  M.dbSendAddresses.SetFiltered(true);
  M.dbSystem.Edit();
  M.dbSystem.FieldByName("Schedule").SetAsInteger(15);

  // SaveTables posts both pending edits and writes all three address rows despite the filter; the
  // filter stays on, so one row is still visible.
  M.SaveTables();
  EXPECT_EQ(M.dbAccounts.State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(M.dbSendAddresses.Filtered());
  EXPECT_EQ(M.dbSendAddresses.RecordCount(), 1);

  TDmInOut Read(Dir);
  EXPECT_EQ(Read.dbSendAddresses.RecordCount(), 3);
  Read.dbAccounts.SetRecNo(2);
  EXPECT_EQ(Read.dbAccounts.FieldByName("Pop3Server").AsString(), "pop.b.example");
  EXPECT_EQ(Setting(Read, "Schedule"), 15);
}

TEST_F(DataModInOutTest, AFailingWriteStopsSaveTablesAtThatFile) {
  TDmInOut M(Dir);
  AddAccount(M, "a");
  const std::string SettingsBefore = testkit::ReadFile(Dir + SettingsFileName);
  // A directory with content in place of the address file cannot be replaced by a file, so writing
  // that file fails.
  fs::remove(Dir + SendAddressesFileName);
  fs::create_directories(Dir + SendAddressesFileName + "/blocked");
  try {
    M.SaveTables();
    ADD_FAILURE() << "the save went through";
  } catch (const EDatabaseError& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot create file " + Dir + SendAddressesFileName + ": Is a directory");
  }
  // Files are saved in the order accounts, send addresses, settings. The new account reached the
  // first file, but the settings file kept its old content even though AddAccount changed its
  // counter.
  TMemTable Accounts;
  Accounts.LoadFromFile(Dir + AccountsFileName);
  EXPECT_EQ(Accounts.RecordCount(), 1) << "the file before the failing one was written";
  EXPECT_EQ(testkit::ReadFile(Dir + SettingsFileName), SettingsBefore) << "the file after it was not";
}

TEST_F(DataModInOutTest, WithoutDataDirTheProgramFolderIsStored) {
  const std::string Folder = TDmInOut::ProgramFolder();
  ASSERT_FALSE(Folder.empty());
  EXPECT_EQ(Folder.back(), '/');
  EXPECT_TRUE(fs::exists(Folder + "test_config"));

  // The program folder lies outside the TempRoot, so the test notes which table files it will
  // create and removes only those afterwards.
  std::vector<std::string> Created;
  for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName})
    if (!fs::exists(Folder + Name)) Created.push_back(Folder + Name);
  {
    // With a fresh root there is no registry value, so the constructor falls back to the program
    // folder and stores it, as GetDataDir then shows; the block ends the module before the files
    // are checked.
    TDmInOut M;
    EXPECT_EQ(M.DataDir, Folder);
    EXPECT_EQ(GetDataDir(), Folder);
  }
  for (const char* Name : {AccountsFileName, SendAddressesFileName, SettingsFileName})
    EXPECT_TRUE(fs::exists(Folder + Name)) << Name;
  for (const auto& P : Created) fs::remove(P);
}

TEST_F(DataModInOutTest, DeferredModuleCanLoadWithoutCreatingFiles) {
  // TDeferLoad skips loading in the constructor, so LoadTables can choose the directory and
  // whether missing files are created.
  TDmInOut M{TDmInOut::TDeferLoad{}};
  EXPECT_FALSE(M.dbAccounts.Active());
  // With CreateMissing false, the missing files load as empty active tables and nothing is
  // written, so Dir stays empty.
  M.LoadTables(Dir, false);
  EXPECT_TRUE(M.dbAccounts.Active());
  EXPECT_TRUE(fs::is_empty(Dir));
}

// Only a file that is not there is missing. A data directory that may not be
// entered, or a path through a file, is an error with its reason, never a fresh
// empty configuration (which would then be saved over the real one).
TEST_F(DataModInOutTest, AFolderThatCannotBeEnteredIsAnErrorNotAMissingFile) {
  { TDmInOut Create(Dir); }
  // The root must stay traversable for the child after it gives up its rights; Dir itself gets no
  // permissions at all.
  fs::permissions(Root.Dir(), fs::perms(0755));
  chmod(Dir.c_str(), 0);
  // The child process changes its ids, so the test process keeps its own.
  const pid_t Pid = fork();
  if (Pid == 0) {
    // Root ignores file modes, so a child running as root switches to other ids; exit code 100
    // means the switch failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    // Both CreateMissing values must fail on the accounts file, the first one read, with the
    // system's reason. Exit code 2 means a load succeeded and 1 means the message text differed.
    for (bool CreateMissing : {false, true}) {
      TDmInOut M{TDmInOut::TDeferLoad{}};
      try {
        M.LoadTables(Dir, CreateMissing);
        _exit(2);
      } catch (const EDatabaseError& E) {
        if (std::string(E.what()) != "Cannot open file " + Dir + AccountsFileName + ": Permission denied") _exit(1);
      }
    }
    _exit(0);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  // Permissions are restored before any assertion so the TempRoot can remove the folder.
  chmod(Dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);

  Root.WriteFile("plain-file", "x");
  TDmInOut M{TDmInOut::TDeferLoad{}};
  try {
    // Even with CreateMissing true, a path that runs through a plain file does not count as a
    // missing file.
    M.LoadTables(Root.Path("plain-file").string() + "/", true);
    ADD_FAILURE() << "a path through a file was read as an empty configuration";
  } catch (const EDatabaseError& E) {
    EXPECT_EQ(std::string(E.what()),
              "Cannot open file " + Root.Path("plain-file").string() + "/" + AccountsFileName + ": Not a directory");
  }
}
