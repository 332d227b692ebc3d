// The delivery ledger's file: what a session records survives a reopen, the rewrite
// drops ids no longer on the server, and a file that cannot be trusted is never
// overwritten (the account fails instead, with the reason). A ledger of the former
// format is adopted; ids up to MaxIdLength are kept; a ledger that cannot be written
// says so before anything is delivered.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/scan/DeliveryLedger.h"
#include "support/TempRoot.h"

namespace {

class DeliveryLedgerTest : public ::testing::Test {
 protected:
  std::string Path() const { return Root.Path("TVN_Ledger_2.db").string(); }
  std::string Key = TDeliveryLedger::MailboxKey("pop.example", "office");
  std::string FormerKey = TDeliveryLedger::FormerMailboxKey("pop.example", 110, "office");
  std::string Header() const { return "Torvane delivery ledger 2\nmailbox " + Key + "\n"; }
  void Open(TDeliveryLedger& L) const { L.Open(Path(), Key, FormerKey); }
  testkit::TempRoot Root;
};

TEST_F(DeliveryLedgerTest, RecordsSurviveAReopenAndTheRewriteKeepsOnlyWhatIsOnTheServer) {
  {
    TDeliveryLedger L;
    Open(L);
    EXPECT_EQ(L.Find("uid-1"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(Path())) << "nothing is written before the first record";
    L.Record("uid-1", 1200, 1700000000);
    L.Record("uid-2", 0, std::nullopt);
    L.Record("uid-3", 99, -86400);
    // Not synced yet, but written: another reader sees the records.
    EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-1 1200 1700000000\nuid-2 0 -\nuid-3 99 -86400\n");
    EXPECT_EQ(L.Appends(), 3u);
  }
  TDeliveryLedger L;
  Open(L);
  ASSERT_NE(L.Find("uid-1"), nullptr);
  EXPECT_EQ(L.Find("uid-1")->Date, std::optional<std::time_t>(1700000000));
  EXPECT_EQ(L.Find("uid-1")->Size, std::optional<std::uint64_t>(1200));
  ASSERT_NE(L.Find("uid-2"), nullptr);
  EXPECT_FALSE(L.Find("uid-2")->Date.has_value());
  EXPECT_EQ(L.Find("uid-3")->Date, std::optional<std::time_t>(-86400));

  L.Commit({"uid-1", "uid-2", "uid-3"});
  EXPECT_EQ(L.Syncs(), 0u) << "nothing appended, nothing dropped: nothing to write";
  L.Commit({"uid-2", "uid-9"});
  EXPECT_EQ(L.Syncs(), 1u);
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-2 0 -\n");
  struct stat St {};
  ASSERT_EQ(::stat(Path().c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  // Appends go on into the rewritten file; with nothing to drop they are only synced.
  L.Record("uid-4", 40, 5);
  L.Commit({"uid-2", "uid-4"});
  EXPECT_EQ(L.Syncs(), 2u);
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-2 0 -\nuid-4 40 5\n");
}

// What a one-message session in delete mode syncs: the record (and, the first time, the
// new file's name) before QUIT, nothing after it; the ids that left the server go by
// cutting the file back to its header.
TEST_F(DeliveryLedgerTest, ASessionThatMovesMailSyncsOnceAndTheFirstOnAMailboxTwice) {
  for (const int Session : {1, 2, 3}) {
    SCOPED_TRACE("session " + std::to_string(Session));
    TDeliveryLedger L;
    Open(L);
    L.CheckWritable();
    L.Reserve(1);
    const std::string Id = "uid-" + std::to_string(Session);
    L.Record(Id, 100, 5);
    L.Flush();
    EXPECT_EQ(L.Syncs(), Session == 1 ? 2u : 1u);
    EXPECT_EQ(testkit::ReadFile(Path()), Header() + Id + " 100 5\n");
    L.Commit({});  // QUIT took the message away
    EXPECT_EQ(L.Syncs(), Session == 1 ? 2u : 1u) << "nothing left to keep needs no sync";
    EXPECT_EQ(testkit::ReadFile(Path()), Header());
    EXPECT_EQ(L.Size(), 0u);
  }
  // A session without mail syncs nothing.
  TDeliveryLedger L;
  Open(L);
  L.Flush();
  L.Commit({});
  EXPECT_EQ(L.Syncs(), 0u);
}

TEST_F(DeliveryLedgerTest, ARecordCutOffByACrashIsIgnoredAndLaterFieldsAreTolerated) {
  Root.WriteFile("TVN_Ledger_2.db", Header() + "uid-1 7 100 later-field\nuid-2 8 20");
  TDeliveryLedger L;
  Open(L);
  ASSERT_NE(L.Find("uid-1"), nullptr);
  EXPECT_EQ(L.Find("uid-1")->Date, std::optional<std::time_t>(100));
  EXPECT_EQ(L.Find("uid-2"), nullptr);
}

// The header mark travels with its record, survives a rewrite, and a withdrawn record
// is gone from the file at once; reserved room leaves the file's content as it was.
TEST_F(DeliveryLedgerTest, MarksAreKeptAndAWithdrawnRecordIsGoneFromTheFile) {
  const std::string Mark(32, 'a');
  {
    TDeliveryLedger L;
    Open(L);
    L.Reserve(3);
    L.Record("uid-1", 10, 100, Mark);
    L.Record("uid-2", 20, 200, Mark);
    L.Record("uid-3", 30, std::nullopt);
    EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-1 10 100 " + Mark + "\nuid-2 20 200 " + Mark + "\nuid-3 30 -\n");
    L.Withdraw("uid-2");
    EXPECT_EQ(L.Find("uid-2"), nullptr);
    L.Record("uid-4", 40, 400, Mark);
  }
  TDeliveryLedger L;
  Open(L);
  EXPECT_EQ(L.Find("uid-2"), nullptr);
  ASSERT_NE(L.Find("uid-1"), nullptr);
  EXPECT_EQ(L.Find("uid-1")->Mark, std::optional<std::string>(Mark));
  ASSERT_NE(L.Find("uid-3"), nullptr);
  EXPECT_EQ(L.Find("uid-3")->Mark, std::nullopt);
  ASSERT_NE(L.Find("uid-4"), nullptr);
  EXPECT_EQ(L.Find("uid-4")->Mark, std::optional<std::string>(Mark));
  L.Commit({"uid-1", "uid-4"});
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-1 10 100 " + Mark + "\nuid-4 40 400 " + Mark + "\n");
}

// The next session's first record must not be glued to the cut-off one: that made a
// damaged line, and the account failed at every later scan.
TEST_F(DeliveryLedgerTest, ARecordAfterACutOffOneStartsALineOfItsOwn) {
  for (const std::string Tail : {"uid-2 5 20", "uid-2 5", "uid-2", "uid-2 "}) {
    SCOPED_TRACE(Tail);
    Root.WriteFile("TVN_Ledger_2.db", Header() + "uid-1 10 100\n" + Tail);
    {
      TDeliveryLedger L;
      Open(L);
      L.Record("uid-3", 3, 30);
      L.Commit({"uid-1", "uid-3"});
    }
    EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-1 10 100\nuid-3 3 30\n");
    TDeliveryLedger L;
    ASSERT_NO_THROW(Open(L));
    ASSERT_NE(L.Find("uid-1"), nullptr);
    ASSERT_NE(L.Find("uid-3"), nullptr);
    EXPECT_EQ(L.Find("uid-3")->Date, std::optional<std::time_t>(30));
    EXPECT_EQ(L.Find("uid-2"), nullptr);
    EXPECT_EQ(L.Size(), 2u);
  }
}

TEST_F(DeliveryLedgerTest, ALedgerOfAnotherMailboxCountsAsEmptyAndIsReplaced) {
  const std::string Other = "Torvane delivery ledger 2\nmailbox " +
                            TDeliveryLedger::MailboxKey("pop.example", "someone-else") + "\nuid-1 1 100\n";
  Root.WriteFile("TVN_Ledger_2.db", Other);
  TDeliveryLedger L;
  Open(L);
  EXPECT_EQ(L.Find("uid-1"), nullptr);
  L.Commit({"uid-1"});
  EXPECT_EQ(testkit::ReadFile(Path()), Other) << "nothing recorded: left alone";
  L.Record("uid-7", 70, 7);
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-7 70 7\n");
}

// The mailbox is its host (any case) and user: the port, the transport and the way the
// host is written do not make it another mailbox.
TEST_F(DeliveryLedgerTest, TheMailboxIsTheHostInAnyCaseAndTheUserWithoutThePort) {
  EXPECT_EQ(TDeliveryLedger::MailboxKey("POP.Example", "office"), Key);
  EXPECT_NE(TDeliveryLedger::MailboxKey("pop.example", "Office"), Key) << "user names may differ in case";
  EXPECT_NE(TDeliveryLedger::MailboxKey("pop.example.org", "office"), Key);
  EXPECT_NE(TDeliveryLedger::MailboxKey("pop.exampleoffice", ""), Key);
}

// A ledger of format 1 (ids and dates, keyed by host, port and user) is adopted by the
// first session: its ids count, without a size, and the first write turns the file into
// format 2 under the new key. One of another mailbox is not adopted.
TEST_F(DeliveryLedgerTest, ALedgerOfTheFormerFormatIsAdoptedAndRewrittenInTheNewOne) {
  const std::string Former = "Torvane delivery ledger 1\nmailbox " + FormerKey + "\nuid-1 100\nuid-2 - later\n";
  Root.WriteFile("TVN_Ledger_2.db", Former);
  {
    TDeliveryLedger L;
    Open(L);
    ASSERT_NE(L.Find("uid-1"), nullptr);
    EXPECT_EQ(L.Find("uid-1")->Date, std::optional<std::time_t>(100));
    EXPECT_FALSE(L.Find("uid-1")->Size.has_value()) << "format 1 kept no size";
    ASSERT_NE(L.Find("uid-2"), nullptr);
    EXPECT_EQ(testkit::ReadFile(Path()), Former) << "read only";
    L.Record("uid-1", 111, 100);  // the session learnt its size
    // The first record rewrites the file in format 2 (sorted by id), never appends to format 1.
    EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-1 - 100\nuid-2 - -\nuid-1 111 100\n");
    L.Commit({"uid-1", "uid-2"});
  }
  TDeliveryLedger L;
  Open(L);
  ASSERT_NE(L.Find("uid-1"), nullptr);
  EXPECT_EQ(L.Find("uid-1")->Size, std::optional<std::uint64_t>(111));
  ASSERT_NE(L.Find("uid-2"), nullptr);
  EXPECT_FALSE(L.Find("uid-2")->Size.has_value());

  // Adopted by a commit alone too (a session that recorded nothing).
  Root.WriteFile("TVN_Ledger_2.db", Former);
  {
    TDeliveryLedger M;
    Open(M);
    M.Commit({"uid-2"});
  }
  EXPECT_EQ(testkit::ReadFile(Path()), Header() + "uid-2 - -\n");

  // Format 1 of another port or user: another mailbox as far as it can tell.
  Root.WriteFile("TVN_Ledger_2.db", "Torvane delivery ledger 1\nmailbox " +
                                        TDeliveryLedger::FormerMailboxKey("pop.example", 995, "office") +
                                        "\nuid-1 100\n");
  TDeliveryLedger N;
  Open(N);
  EXPECT_EQ(N.Find("uid-1"), nullptr);
}

// RFC 1939 allows ids of 1 to 70 characters; servers send longer ones. Up to
// MaxIdLength octets are kept; a longer id is not recorded (the session warns).
TEST_F(DeliveryLedgerTest, LongUniqueIdsAreKeptUpToTheBound) {
  const std::string Long(TDeliveryLedger::MaxIdLength, 'x');
  const std::string TooLong(TDeliveryLedger::MaxIdLength + 1, 'y');
  EXPECT_TRUE(TDeliveryLedger::Trackable(Long));
  EXPECT_FALSE(TDeliveryLedger::Trackable(TooLong));
  EXPECT_FALSE(TDeliveryLedger::Trackable(""));
  EXPECT_FALSE(TDeliveryLedger::Trackable("a b"));
  {
    TDeliveryLedger L;
    Open(L);
    L.Record(Long, 5, 5);
    L.Record(TooLong, 6, 6);
    L.Commit({Long, TooLong});
  }
  TDeliveryLedger L;
  Open(L);
  EXPECT_NE(L.Find(Long), nullptr);
  EXPECT_EQ(L.Find(TooLong), nullptr);
  EXPECT_EQ(L.Size(), 1u);
}

// Whether the ledger can take a record is known before anything is delivered: a ledger
// that is a symbolic link (never written through) or sits on a full disk fails the check
// with the path and the system's reason.
TEST_F(DeliveryLedgerTest, TheWriteCheckNamesTheLedgerAndTheReason) {
  {
    TDeliveryLedger L;
    Open(L);
    EXPECT_NO_THROW(L.CheckWritable()) << "a missing ledger in a writable folder";
    L.Record("uid-1", 1, 1);
    EXPECT_NO_THROW(L.CheckWritable());
  }
  const std::string Target = Root.Path("elsewhere.db").string();
  std::filesystem::rename(Path(), Target);
  std::filesystem::create_symlink(Target, Path());
  TDeliveryLedger L;
  Open(L);
  ASSERT_NE(L.Find("uid-1"), nullptr) << "read through the link";
  try {
    L.CheckWritable();
    ADD_FAILURE() << "a symbolic link passed the check";
  } catch (const ELedgerError& E) {
    const std::string What = E.what();
    EXPECT_NE(What.find(Path()), std::string::npos) << What;
    EXPECT_NE(What.find("a symbolic link, not a regular file"), std::string::npos) << What;
  }
}

// A FIFO (or device) where the ledger belongs is refused without waiting, with the
// reason a user can act on.
TEST_F(DeliveryLedgerTest, AFifoInPlaceOfTheLedgerIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  TDeliveryLedger L;
  try {
    Open(L);
    ADD_FAILURE() << "opened";
  } catch (const ELedgerError& E) {
    const std::string What = E.what();
    EXPECT_NE(What.find(Path() + ": not a regular file"), std::string::npos) << What;
    EXPECT_EQ(What.find("Unknown error"), std::string::npos) << What;
  }
}

TEST_F(DeliveryLedgerTest, AnUntrustworthyFileRaisesWithItsReasonAndIsLeftAsItIs) {
  struct TCase {
    const char* Name;
    std::string Content;
    const char* Reason;
  };
  const TCase Cases[] = {
      {"not a ledger", "hello\n", "line 1: not a delivery ledger"},
      {"later version", "Torvane delivery ledger 3\nmailbox x\n", "later version of Torvane (format 3)"},
      {"unknown format", "Torvane delivery ledger one\n", "line 1: unknown format"},
      {"header cut short", "Torvane delivery ledger 2\nmailb", "the header is incomplete"},
      {"no mailbox line", "Torvane delivery ledger 2\nuid-1 1 100\n", "line 2: no mailbox line"},
      {"record without a size", Header() + "uid-1\n", "line 3: no size"},
      {"size not a number", Header() + "uid-1 big 100\n", "line 3: not a size"},
      {"record without a date", Header() + "uid-1 10\n", "line 3: no date"},
      {"date not a number", Header() + "uid-1 10 yesterday\n", "line 3: not a date"},
      {"id with a control character", Header() + "uid\x01 1 100\n", "line 3: not a unique id"},
      {"format 1 record without a date", "Torvane delivery ledger 1\nmailbox " + FormerKey + "\nuid-1\n",
       "line 3: no date"},
      {"empty file", "", "the header is incomplete"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Root.WriteFile("TVN_Ledger_2.db", C.Content);
    TDeliveryLedger L;
    try {
      Open(L);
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
  EXPECT_THROW(Open(L), ELedgerError);
}

}  // namespace
