// The delivery ledger's file: what a session records survives a reopen, the rewrite
// drops ids no longer on the server, and a file that cannot be trusted is never
// overwritten (the account fails instead, with the reason).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "engine/scan/DeliveryLedger.h"
#include "support/TempRoot.h"

namespace {

class DeliveryLedgerTest : public ::testing::Test {
 protected:
  std::string Path() const { return Root.Path("TVN_Ledger_2.db").string(); }
  std::string Key = TDeliveryLedger::MailboxKey("pop.example", 110, "office");
  std::string Header() const { return "Torvane delivery ledger 1\nmailbox " + Key + "\n"; }
  testkit::TempRoot Root;
};

TEST_F(DeliveryLedgerTest, RecordsSurviveAReopenAndTheRewriteKeepsOnlyWhatIsOnTheServer) {
  {
    TDeliveryLedger L;
    L.Open(Path(), Key);
    EXPECT_EQ(L.Find("uid-1"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(Path())) << "nothing is written before the first record";
    L.Record("uid-1", 1700000000);
    L.Record("uid-2", std::nullopt);
    L.Record("uid-3", -86400);
    // Not synced yet, but written: another reader sees the records.
    EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-1 1700000000\nuid-2 -\nuid-3 -86400\n");
    EXPECT_EQ(L.Appends(), 3u);
  }
  TDeliveryLedger L;
  L.Open(Path(), Key);
  ASSERT_NE(L.Find("uid-1"), nullptr);
  EXPECT_EQ(L.Find("uid-1")->Date, std::optional<std::time_t>(1700000000));
  ASSERT_NE(L.Find("uid-2"), nullptr);
  EXPECT_FALSE(L.Find("uid-2")->Date.has_value());
  EXPECT_EQ(L.Find("uid-3")->Date, std::optional<std::time_t>(-86400));

  L.Commit({"uid-1", "uid-2", "uid-3"});
  EXPECT_EQ(L.Syncs(), 0u) << "nothing appended, nothing dropped: nothing to write";
  L.Commit({"uid-2", "uid-9"});
  EXPECT_EQ(L.Syncs(), 1u);
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-2 -\n");
  struct stat St {};
  ASSERT_EQ(::stat(Path().c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  // Appends go on into the rewritten file; with nothing to drop they are only synced.
  L.Record("uid-4", 5);
  L.Commit({"uid-2", "uid-4"});
  EXPECT_EQ(L.Syncs(), 2u);
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-2 -\nuid-4 5\n");
}

TEST_F(DeliveryLedgerTest, ARecordCutOffByACrashIsIgnoredAndLaterFieldsAreTolerated) {
  Root.WriteFile("TVN_Ledger_2.db", Header() + "uid-1 100 later-field\nuid-2 20");
  TDeliveryLedger L;
  L.Open(Path(), Key);
  ASSERT_NE(L.Find("uid-1"), nullptr);
  EXPECT_EQ(L.Find("uid-1")->Date, std::optional<std::time_t>(100));
  EXPECT_EQ(L.Find("uid-2"), nullptr);
}

// The next session's first record must not be glued to the cut-off one: that made a
// damaged line, and the account failed at every later scan.
TEST_F(DeliveryLedgerTest, ARecordAfterACutOffOneStartsALineOfItsOwn) {
  for (const std::string Tail : {"uid-2 20", "uid-2", "uid-2 "}) {
    SCOPED_TRACE(Tail);
    Root.WriteFile("TVN_Ledger_2.db", Header() + "uid-1 100\n" + Tail);
    {
      TDeliveryLedger L;
      L.Open(Path(), Key);
      L.Record("uid-3", 30);
      L.Commit({"uid-1", "uid-3"});
    }
    EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-1 100\nuid-3 30\n");
    TDeliveryLedger L;
    ASSERT_NO_THROW(L.Open(Path(), Key));
    ASSERT_NE(L.Find("uid-1"), nullptr);
    ASSERT_NE(L.Find("uid-3"), nullptr);
    EXPECT_EQ(L.Find("uid-3")->Date, std::optional<std::time_t>(30));
    EXPECT_EQ(L.Find("uid-2"), nullptr);
    EXPECT_EQ(L.Size(), 2u);
  }
}

TEST_F(DeliveryLedgerTest, ALedgerOfAnotherMailboxCountsAsEmptyAndIsReplaced) {
  const std::string Other = "Torvane delivery ledger 1\nmailbox " +
                            TDeliveryLedger::MailboxKey("pop.example", 110, "someone-else") + "\nuid-1 100\n";
  Root.WriteFile("TVN_Ledger_2.db", Other);
  TDeliveryLedger L;
  L.Open(Path(), Key);
  EXPECT_EQ(L.Find("uid-1"), nullptr);
  L.Commit({"uid-1"});
  EXPECT_EQ(testkit::ReadFile(Path()), Other) << "nothing recorded: left alone";
  L.Record("uid-7", 7);
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-7 7\n");
}

TEST_F(DeliveryLedgerTest, AnUntrustworthyFileRaisesWithItsReasonAndIsLeftAsItIs) {
  struct TCase {
    const char* Name;
    std::string Content;
    const char* Reason;
  };
  const TCase Cases[] = {
      {"not a ledger", "hello\n", "line 1: not a delivery ledger"},
      {"later version", "Torvane delivery ledger 2\nmailbox x\n", "later version of Torvane (format 2)"},
      {"unknown format", "Torvane delivery ledger one\n", "line 1: unknown format"},
      {"header cut short", "Torvane delivery ledger 1\nmailb", "the header is incomplete"},
      {"no mailbox line", "Torvane delivery ledger 1\nuid-1 100\n", "line 2: no mailbox line"},
      {"record without a date", Header() + "uid-1\n", "line 3: no date"},
      {"date not a number", Header() + "uid-1 yesterday\n", "line 3: not a date"},
      {"id with a control character", Header() + "uid\x01 100\n", "line 3: not a unique id"},
      {"empty file", "", "the header is incomplete"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Root.WriteFile("TVN_Ledger_2.db", C.Content);
    TDeliveryLedger L;
    try {
      L.Open(Path(), Key);
      ADD_FAILURE() << "opened";
    } catch (const ELedgerError& E) {
      const std::string What = E.what();
      EXPECT_NE(What.find(C.Reason), std::string::npos) << What;
      EXPECT_NE(What.find(Path()), std::string::npos) << What;
    }
    EXPECT_EQ(testkit::ReadFile(Path()), C.Content);
  }
  // A file that cannot be read at all.
  std::filesystem::remove(Path());
  std::filesystem::create_directory(Path());
  TDeliveryLedger L;
  EXPECT_THROW(L.Open(Path(), Key), ELedgerError);
}

}  // namespace
