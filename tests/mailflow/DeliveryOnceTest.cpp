// Every message is delivered once: the delivery ledger across scans, over loopback
// POP3 and SMTP servers. A kept message costs one RETR in its life and is deleted by
// the date kept in the ledger; a session that ends early does not make the messages
// it delivered arrive again; a server without UIDL works as before; a ledger that
// cannot be trusted fails the account instead of risking mail.
//
// Never lost: a server that gives a new message the id of one deleted before gets it
// delivered (an id counts as known only with its size, and the ids of a session's
// deletions leave the ledger once QUIT is answered); a ledger that cannot be written
// stops the account before anything is delivered; a scan never reads an account that
// another scan is reading.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/scan/AccountFiles.h"
#include "engine/scan/DeliveryLedger.h"
#include "engine/message/HeaderMark.h"
#include "mailflow/EndToEndFixture.h"
#include "platform/FileLock.h"
#include "support/Pop3TestServer.h"
#include "support/SmallDisk.h"

namespace {

using namespace e2e;

class DeliveryOnceTest : public MailboxFixture {
 protected:
  // The account's ledger file (the test kit numbers its accounts from 1).
  std::string LedgerPath(int AccountID = 1) const { return DataDir + TDeliveryLedger::FileName(AccountID); }
  // The ledger's header for the test server's mailbox.
  std::string LedgerHeader() const {
    return "Torvane delivery ledger 2\nmailbox " + TDeliveryLedger::MailboxKey("127.0.0.1", Pop3.User()) + "\n";
  }
};

TEST_F(DeliveryOnceTest, KeptMessageIsDeliveredOnceOverThreeScansAndDeletedWhenItsKeepTimeHasPassed) {
  const std::string Old = SimpleMessage("ann@remote.org", "old", DateAgo(3 * Day));
  const std::string Fresh = SimpleMessage("bob@remote.org", "fresh", DateAgo(60));
  Pop3.SetMessages({Old, Fresh});
  TAccount A = AccountOn(Pop3, "Office");
  A.KeepMessages = true;
  A.KeepTime = 7;
  Configure({A});

  const auto First = Scan();
  EXPECT_EQ(First.NewMessages, 2);
  EXPECT_EQ(Pop3.Commands(),
            (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 2", "RETR 1", "QUIT"}));
  for (int Again = 0; Again < 2; ++Again) {
    Pop3.ClearCommands();
    const auto R = Scan();
    // Known from the ledger: no RETR, not counted as new.
    EXPECT_EQ(Pop3.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "QUIT"}));
    EXPECT_EQ(R.NewMessages, 0);
    EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 0 Accounts checked: 1"}));
  }
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  EXPECT_EQ(Pop3.Messages(), (Lines{Old, Fresh}));

  // Two days later (for the old message) its keep time of 2 days has passed: it is
  // deleted by the date in the ledger, still without a RETR (TOP shows it is the message
  // recorded); the fresh one stays.
  A.KeepTime = 2;
  Configure({A});
  Pop3.ClearCommands();
  Scan();
  EXPECT_EQ(Pop3.Commands(),
            (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "TOP 1 0", "DELE 1", "QUIT"}));
  EXPECT_EQ(Pop3.Messages(), (Lines{Fresh}));
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  // The session that deleted it drops its id from the ledger once QUIT is answered.
  const std::string Ledger = testkit::ReadFile(LedgerPath());
  EXPECT_EQ(Ledger.find("uid-1 "), std::string::npos) << Ledger;
  EXPECT_NE(Ledger.find("uid-2 "), std::string::npos) << Ledger;
}

TEST_F(DeliveryOnceTest, MessagesDeliveredBeforeASessionEndedEarlyAreNotDeliveredAgain) {
  const std::string M1 = SimpleMessage("later@remote.org", "m1"), M2 = SimpleMessage("ok@remote.org", "m2"),
                    M3 = SimpleMessage("ok@remote.org", "m3");
  Pop3.SetMessages({M1, M2, M3});
  Configure({AccountOn(Pop3, "Office")});
  Smtp.Script("RCPT", SmtpAction::Reply("451 4.3.0 try later"), "later@");
  const auto R = Scan();
  EXPECT_EQ(LastScan(R.Log), (Lines{"Error while connecting to Office",
                                    "Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
  EXPECT_EQ(Pop3.MessageCount(), 3u);  // no QUIT: nothing was removed
  ASSERT_EQ(Smtp.MessageCount(), 2u);

  Smtp.ClearScript();
  Pop3.ClearCommands();
  const auto Again = Scan();
  EXPECT_EQ(Again.NewMessages, 1);
  EXPECT_EQ(Pop3.Commands(),
            (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "TOP 3 0", "TOP 2 0", "DELE 3",
                   "DELE 2", "RETR 1", "DELE 1", "QUIT"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 3u) << "m3 and m2 once, then m1";
  EXPECT_EQ(Got[2].RcptTo, (Lines{"later@remote.org"}));
}

TEST_F(DeliveryOnceTest, ServerWithoutUidlKeepsTheOldBehaviourAndTheJournalSaysWhy) {
  const std::string M = SimpleMessage("ann@remote.org", "kept");
  Pop3.SetMessages({M});
  Pop3.Script("UIDL", Pop3Action::Reply("-ERR unknown command"));
  TAccount A = AccountOn(Pop3, "Office");
  A.KeepMessages = true;
  Configure({A});
  Scan();
  Scan();
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  EXPECT_EQ(CountOf(Pop3.Commands(), "RETR 1"), 2);
  EXPECT_EQ(Pop3.Messages(), (Lines{M}));
  EXPECT_FALSE(std::filesystem::exists(LedgerPath()));
  const std::string Journal = JournalText();
  EXPECT_NE(Journal.find(": Warning: Office: POP3 server 127.0.0.1:" + std::to_string(Pop3.Port()) +
                         " does not offer UIDL"),
            std::string::npos)
      << Journal;
}

TEST_F(DeliveryOnceTest, DamagedLedgerFailsTheAccountWithItsReasonAndIsLeftForInspection) {
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m1")});
  Pop3TestServer Other("other", "pw");
  Other.SetMessages({SimpleMessage("bob@remote.org", "m2")});
  Configure({AccountOn(Pop3, "Office"), AccountOn(Other, "Other")});
  const std::string Damaged = "Torvane delivery ledger 2\nmailbox 00\nuid-1 10\n";
  std::ofstream(LedgerPath(), std::ios::binary) << Damaged;
  const auto R = Scan();
  EXPECT_EQ(R.Log, (Lines{"Error while connecting to Office", "Scan Done. Results: New Messages: 1 Accounts checked: 2"}));
  EXPECT_EQ(testkit::ReadFile(LedgerPath()), Damaged);
  EXPECT_EQ(CountOf(Pop3.Commands(), "RETR"), 0);
  EXPECT_EQ(Pop3.MessageCount(), 1u);
  EXPECT_EQ(Other.MessageCount(), 0u);
  const std::string Journal = JournalText();
  EXPECT_NE(Journal.find("Error while connecting to Office: The delivery ledger " + LedgerPath() +
                         " is damaged (line 3: no date)"),
            std::string::npos)
      << Journal;
}

TEST_F(DeliveryOnceTest, RefusedMessageIsNotRecordedAndComesBackUntilAccepted) {
  const std::string M1 = SimpleMessage("ann@remote.org", "m1"), M2 = SimpleMessage("nobody@remote.org", "m2");
  Pop3.SetMessages({M1, M2});
  TAccount A = AccountOn(Pop3, "Office");
  A.KeepMessages = true;
  Configure({A});
  Smtp.Script("RCPT", SmtpAction::Reply("550 5.1.1 unknown"), "nobody@");
  Scan();
  Pop3.ClearCommands();
  Scan();
  // m1 is known; m2 was refused, so it is offered again.
  EXPECT_EQ(Pop3.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 2", "QUIT"}));
  Smtp.ClearScript();
  Scan();
  Pop3.ClearCommands();
  Scan();
  EXPECT_EQ(Pop3.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "QUIT"}));
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[1].RcptTo, (Lines{"nobody@remote.org"}));
}

// A server whose ids are message numbers gives a new message the id of one deleted in
// the session before. It is fetched and delivered: the deleted ids left the ledger when
// the server answered QUIT.
TEST_F(DeliveryOnceTest, AnIdThatComesBackForANewMessageAfterADeletionIsDelivered) {
  Pop3.SetNumberIds(true);
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m1"), SimpleMessage("bob@remote.org", "m2")});
  Configure({AccountOn(Pop3, "Office")});
  EXPECT_EQ(Scan().NewMessages, 2);
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  EXPECT_EQ(Smtp.MessageCount(), 2u);

  const std::string M3 = SimpleMessage("cid@remote.org", "m3");
  Pop3.AddMessage(M3);
  Pop3.ClearCommands();
  const auto R = Scan();
  EXPECT_EQ(R.NewMessages, 1);
  EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
  EXPECT_EQ(Pop3.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 1", "DELE 1", "QUIT"}));
  ASSERT_EQ(Smtp.MessageCount(), 3u);
  EXPECT_EQ(Smtp.Messages()[2].Data, Delivered(M3));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

// A known id stands for the message it was recorded for only with the size and the
// header mark recorded beside it. A message the session does not fetch is deleted only
// once TOP shows the recorded mark; another mark is a new message. A record without a
// mark (an earlier version's, or the former format's) is trusted to skip a kept message,
// which learns its mark, but a message the retention rule would delete is fetched
// rather than deleted unseen. A kept message whose size changed but whose mark did not
// (a store that rewrote a header) stays known under its new size.
TEST_F(DeliveryOnceTest, AKnownIdCountsOnlyWithItsSizeAndItsMark) {
  const std::string M = SimpleMessage("ann@remote.org", "m1");
  const std::string Size = std::to_string(M.size());
  THeaderMark Of;
  Of.Put(M.data(), M.size());
  const std::string Mark = Of.Result(), Other(32, '0');
  const std::string FormerHeader =
      "Torvane delivery ledger 1\nmailbox " + TDeliveryLedger::FormerMailboxKey("127.0.0.1", Pop3.Port(), "user") + "\n";
  struct TCase {
    const char* Name;
    std::string Ledger;
    bool Keep;
    Lines Commands;  // after USER, PASS, STAT, UIDL, LIST
    std::size_t Delivered;
  };
  const TCase Cases[] = {
      {"same id, size and mark, deleted unseen", LedgerHeader() + "1 " + Size + " - " + Mark + "\n", false,
       {"CAPA", "TOP 1 0", "DELE 1", "QUIT"}, 0},
      {"same id and size, another mark", LedgerHeader() + "1 " + Size + " - " + Other + "\n", false,
       {"CAPA", "TOP 1 0", "RETR 1", "DELE 1", "QUIT"}, 1},
      {"same id and size, no mark, to be deleted", LedgerHeader() + "1 " + Size + " -\n", false,
       {"CAPA", "RETR 1", "DELE 1", "QUIT"}, 1},
      {"same id, size and mark, kept", LedgerHeader() + "1 " + Size + " - " + Mark + "\n", true, {"QUIT"}, 0},
      {"same id and size, no mark, kept", LedgerHeader() + "1 " + Size + " -\n", true, {"CAPA", "TOP 1 0", "QUIT"}, 0},
      {"same id, other size, no mark", LedgerHeader() + "1 " + std::to_string(M.size() + 1) + " -\n", false,
       {"CAPA", "RETR 1", "DELE 1", "QUIT"}, 1},
      {"same id, other size, no mark, kept", LedgerHeader() + "1 7 -\n", true, {"CAPA", "RETR 1", "QUIT"}, 1},
      {"same id and mark, other size, kept", LedgerHeader() + "1 7 - " + Mark + "\n", true,
       {"CAPA", "TOP 1 0", "QUIT"}, 0},
      {"former format, to be deleted", FormerHeader + "1 -\n", false, {"CAPA", "RETR 1", "DELE 1", "QUIT"}, 1},
      {"former format, kept", FormerHeader + "1 -\n", true, {"CAPA", "TOP 1 0", "QUIT"}, 0},
  };
  Pop3.SetNumberIds(true);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Pop3.SetMessages({M});
    TAccount A = AccountOn(Pop3, "Office");
    A.KeepMessages = C.Keep;
    Configure({A});
    std::ofstream(LedgerPath(), std::ios::binary | std::ios::trunc) << C.Ledger;
    const std::size_t Before = Smtp.MessageCount();
    Pop3.ClearCommands();
    Scan();
    Lines Expected{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST"};
    Expected.insert(Expected.end(), C.Commands.begin(), C.Commands.end());
    EXPECT_EQ(Pop3.Commands(), Expected);
    EXPECT_EQ(Smtp.MessageCount() - Before, C.Delivered);
    // The file is in format 2 now; what stays on the server is known with its size and
    // mark, what left it is gone from the ledger.
    const std::string Ledger = testkit::ReadFile(LedgerPath());
    EXPECT_EQ(Ledger.rfind(LedgerHeader(), 0), 0u) << Ledger;
    TDeliveryLedger Now;
    Now.Open(LedgerPath(), TDeliveryLedger::MailboxKey("127.0.0.1", "user"), "");
    if (C.Keep) {
      ASSERT_NE(Now.Find("1"), nullptr) << Ledger;
      EXPECT_EQ(Now.Find("1")->Size, std::optional<std::uint64_t>(M.size())) << Ledger;
      EXPECT_EQ(Now.Find("1")->Mark, std::optional<std::string>(Mark)) << Ledger;
    } else {
      EXPECT_EQ(Now.Size(), 0u) << Ledger;
    }
  }
}

// Without a "+OK" to QUIT the client cannot know whether the server removed what it
// marked: the ids stay in the ledger, and the next session deletes those messages
// (same id, same size, and TOP shows the same header) without delivering them again.
TEST_F(DeliveryOnceTest, DeletedIdsStayInTheLedgerUntilQuitIsAnswered) {
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m1"), SimpleMessage("bob@remote.org", "m2")});
  Configure({AccountOn(Pop3, "Office")});
  Pop3.Script("QUIT", Pop3Action::Reply("-ERR cannot remove the messages now"));
  Scan();
  EXPECT_EQ(Pop3.MessageCount(), 2u);
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  const std::string Ledger = testkit::ReadFile(LedgerPath());
  EXPECT_NE(Ledger.find("uid-1 "), std::string::npos) << Ledger;
  EXPECT_NE(Ledger.find("uid-2 "), std::string::npos) << Ledger;

  Pop3.ClearScript();
  Pop3.ClearCommands();
  Scan();
  EXPECT_EQ(Pop3.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "TOP 2 0",
                                    "TOP 1 0", "DELE 2", "DELE 1", "QUIT"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  EXPECT_EQ(testkit::ReadFile(LedgerPath()), LedgerHeader());
}

// A ledger that cannot take a record (here a symbolic link, which is never written
// through) is found before the first SMTP transaction: nothing is delivered, so nothing
// is delivered again at the next scan; the reason names the ledger.
TEST_F(DeliveryOnceTest, ALedgerThatCannotBeWrittenStopsTheAccountBeforeAnythingIsDelivered) {
  const std::string M = SimpleMessage("ann@remote.org", "m1");
  Pop3.SetMessages({M});
  Configure({AccountOn(Pop3, "Office")});
  const std::string Target = Root.Path("elsewhere.db").string();
  std::ofstream(Target, std::ios::binary) << LedgerHeader();
  std::filesystem::create_symlink(Target, LedgerPath());
  for (int Round = 0; Round < 2; ++Round) {
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log), (Lines{"Error while connecting to Office",
                                      "Scan Done. Results: New Messages: 0 Accounts checked: 1"}));
  }
  EXPECT_EQ(Smtp.MessageCount(), 0u);
  EXPECT_EQ(CountOf(Pop3.Commands(), "RETR"), 0);
  EXPECT_EQ(Pop3.Messages(), (Lines{M}));
  EXPECT_NE(JournalText().find("Error while connecting to Office: The delivery ledger " + LedgerPath() +
                           " cannot be written: a symbolic link, not a regular file"),
            std::string::npos)
      << JournalText();
}

// The disk fills up in the middle of a session, after its first message went out: the
// ledger reserved the room of the session's records before the first SMTP transaction,
// so no record is cut short after the internal server accepted its message. Kept or
// deleted, each message arrives once, and the next scan fetches nothing again.
TEST_F(DeliveryOnceTest, ADiskThatFillsDuringASessionCannotCutARecordShort) {
  for (const bool Keep : {true, false}) {
    SCOPED_TRACE(Keep ? "keep mode" : "delete mode");
    testkit::SmallDisk Disk(DataDir, 512 * 1024);
    if (!Disk.Mounted()) GTEST_SKIP() << "no small disk: " << Disk.Reason();
    PutFixtureKey();  // the small disk hides the one the fixture wrote
    const std::string M1 = SimpleMessage("ann@remote.org", "m1"), M2 = SimpleMessage("bob@remote.org", "m2");
    Pop3.SetMessages({M1, M2});
    TAccount A = AccountOn(Pop3, "Office");
    A.KeepMessages = Keep;
    Configure({A});
    const std::size_t Before = Smtp.MessageCount();
    Pop3.SetCommandHook([&](const std::string& Line, std::size_t) {
      if (Line == "RETR 1") {
        EXPECT_TRUE(Disk.Fill());
      } else if (Line == "QUIT") {
        Disk.Free();  // room for the log lines again
      }
    });
    const auto R = Scan();
    Pop3.SetCommandHook(nullptr);
    EXPECT_EQ(R.FailedAccounts, 0) << JournalText();
    EXPECT_EQ(Pop3.MessageCount(), Keep ? 2u : 0u);
    Pop3.ClearCommands();
    const auto Again = Scan();
    EXPECT_EQ(Again.NewMessages, 0);
    EXPECT_EQ(CountOf(Pop3.Commands(), "RETR"), 0);
    const auto Got = Smtp.Messages();
    ASSERT_EQ(Got.size(), Before + 2);
    EXPECT_EQ(Got[Before].Data, Delivered(M2));
    EXPECT_EQ(Got[Before + 1].Data, Delivered(M1));
    Pop3.SetMessages({});
  }
}

// The disk is full before the scan, or fills while the account signs in: nothing is
// handed over, nothing deleted, and the journal names the file that could not be
// written first, the delivery ledger, ahead of the activity log whose line failed
// next. Once there is room again, every message arrives once.
TEST_F(DeliveryOnceTest, ADiskFullBeforeTheFirstMessageDeliversNothingAndTheJournalNamesTheFile) {
  struct TCase {
    const char* Name;
    const char* FillAt;  // the command at which the disk fills; null: before the scan
    std::string Named;
  };
  const TCase Cases[] = {
      {"full before the scan", nullptr, "The delivery ledger " + LedgerPath() + " cannot be written: No space left on device"},
      {"full at the sign-in", "USER", "The delivery ledger " + LedgerPath() + " cannot be written: No space left on device"},
  };
  const std::string M1 = SimpleMessage("ann@remote.org", "m1"), M2 = SimpleMessage("bob@remote.org", "m2");
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    testkit::SmallDisk Disk(DataDir, 512 * 1024);
    if (!Disk.Mounted()) GTEST_SKIP() << "no small disk: " << Disk.Reason();
    PutFixtureKey();  // the small disk hides the one the fixture wrote
    Pop3.SetMessages({M1, M2});
    TAccount A = AccountOn(Pop3, "Office");
    A.KeepMessages = true;
    Configure({A});
    const std::size_t Before = Smtp.MessageCount();
    if (C.FillAt) {
      Pop3.SetCommandHook([&](const std::string& Line, std::size_t) {
        if (Line.rfind(C.FillAt, 0) == 0) {
          EXPECT_TRUE(Disk.Fill());
        }
      });
    } else {
      ASSERT_TRUE(Disk.Fill());
    }
    Pop3.ClearCommands();
    const auto R = Scan();
    Pop3.SetCommandHook(nullptr);
    EXPECT_EQ(R.FailedAccounts, 1);
    EXPECT_EQ(Smtp.MessageCount(), Before);
    EXPECT_EQ(CountOf(Pop3.Commands(), "RETR"), 0);
    const std::string Journal = JournalText();
    const std::size_t Named = Journal.find(C.Named);
    ASSERT_NE(Named, std::string::npos) << Journal;
    const std::string Full = "No space left on device";
    EXPECT_EQ(Journal.find(Full), Named + C.Named.find(Full)) << "another file is named first: " << Journal;
    Disk.Free();
    const auto Again = Scan();
    EXPECT_EQ(Again.FailedAccounts, 0) << JournalText();
    EXPECT_EQ(Smtp.MessageCount(), Before + 2);
    EXPECT_EQ(Pop3.MessageCount(), 2u);
  }
}

// Ids of up to a thousand octets are kept; a longer one cannot be, and the journal says
// that such a kept message comes again at every scan.
TEST_F(DeliveryOnceTest, LongIdsAreTrackedAndOnesBeyondTheBoundAreWarnedAbout) {
  const std::string Long(TDeliveryLedger::MaxIdLength, 'L'), TooLong(TDeliveryLedger::MaxIdLength + 1, 'T');
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m1"), SimpleMessage("bob@remote.org", "m2")});
  Pop3.Script("UIDL", Pop3Action::Reply("+OK\r\n1 " + Long + "\r\n2 " + TooLong + "\r\n."));
  TAccount A = AccountOn(Pop3, "Office");
  A.KeepMessages = true;
  Configure({A});
  Scan();
  Scan();
  EXPECT_EQ(CountOf(Pop3.Commands(), "RETR 1"), 1);
  EXPECT_EQ(CountOf(Pop3.Commands(), "RETR 2"), 2);
  EXPECT_EQ(Smtp.MessageCount(), 3u);
  EXPECT_NE(testkit::ReadFile(LedgerPath()).find(Long + " "), std::string::npos);
  EXPECT_NE(JournalText().find(": Warning: Office: POP3 server 127.0.0.1:" + std::to_string(Pop3.Port()) +
                           " gives 1 message no usable unique id"),
            std::string::npos)
      << JournalText();
}

// Another scan of the account holds its lock: this one leaves the account alone, with
// one journal line, and the next account is read as usual.
TEST_F(DeliveryOnceTest, AnAccountAnotherScanIsReadingIsSkipped) {
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m1")});
  Pop3TestServer Other("other", "pw");
  Other.SetMessages({SimpleMessage("bob@remote.org", "m2")});
  Configure({AccountOn(Pop3, "Office"), AccountOn(Other, "Other")});
  {
    platform::TFileLock Held(DataDir + MailboxLockFileName("127.0.0.1", Pop3.User()));
    const auto R = Scan();
    EXPECT_EQ(R.SkippedAccounts, 1);
    EXPECT_EQ(R.FailedAccounts, 0);
    EXPECT_EQ(R.NewMessages, 1);
  }
  EXPECT_TRUE(Other.WaitIdle(10s));
  EXPECT_TRUE(Pop3.Commands().empty()) << "not even connected";
  EXPECT_EQ(Pop3.MessageCount(), 1u);
  EXPECT_EQ(Other.MessageCount(), 0u);
  EXPECT_EQ(LogMessages(testkit::ReadFile(DataDir + "TVN.log")),
            (Lines{"Scan Done. Results: New Messages: 1 Accounts checked: 2"}));
  EXPECT_NE(JournalText().find("Office: skipped: another scan is reading this account"), std::string::npos) << JournalText();
  // Once the other scan is done, the account is read again.
  Scan();
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

}  // namespace
