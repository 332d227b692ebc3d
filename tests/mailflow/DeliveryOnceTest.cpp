// Every message is delivered once: the delivery ledger across scans, over loopback
// POP3 and SMTP servers. A kept message costs one RETR in its life and is deleted by
// the date kept in the ledger; a session that ends early does not make the messages
// it delivered arrive again; a server without UIDL works as before; a ledger that
// cannot be trusted fails the account instead of risking mail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/scan/DeliveryLedger.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;

class DeliveryOnceTest : public MailboxFixture {
 protected:
  // The account's ledger file (the test kit numbers its accounts from 1).
  std::string LedgerPath(int AccountID = 1) const { return DataDir + TDeliveryLedger::FileName(AccountID); }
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
            (Lines{"USER user", "PASS secret", "STAT", "UIDL", "LIST 2", "RETR 2", "LIST 1", "RETR 1", "QUIT"}));
  for (int Again = 0; Again < 2; ++Again) {
    Pop3.ClearCommands();
    const auto R = Scan();
    // Known from the ledger: no RETR, not counted as new.
    EXPECT_EQ(Pop3.Commands(), (Lines{"USER user", "PASS secret", "STAT", "UIDL", "QUIT"}));
    EXPECT_EQ(R.NewMessages, 0);
    EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 0 Accounts checked: 1"}));
  }
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  EXPECT_EQ(Pop3.Messages(), (Lines{Old, Fresh}));

  // Two days later (for the old message) its keep time of 2 days has passed: it is
  // deleted by the date in the ledger, still without a RETR; the fresh one stays.
  A.KeepTime = 2;
  Configure({A});
  Pop3.ClearCommands();
  Scan();
  EXPECT_EQ(Pop3.Commands(), (Lines{"USER user", "PASS secret", "STAT", "UIDL", "DELE 1", "QUIT"}));
  EXPECT_EQ(Pop3.Messages(), (Lines{Fresh}));
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  // The next session drops the deleted message's id from the ledger.
  Scan();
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
            (Lines{"USER user", "PASS secret", "STAT", "UIDL", "DELE 3", "DELE 2", "LIST 1", "RETR 1", "DELE 1", "QUIT"}));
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
  const std::string Journal = testkit::ReadFile(Root.Path("var/log/torvane/eventlog"));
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
  const std::string Damaged = "Torvane delivery ledger 1\nmailbox 00\nuid-1\n";
  std::ofstream(LedgerPath(), std::ios::binary) << Damaged;
  const auto R = Scan();
  EXPECT_EQ(R.Log, (Lines{"Error while connecting to Office", "Scan Done. Results: New Messages: 1 Accounts checked: 2"}));
  EXPECT_EQ(testkit::ReadFile(LedgerPath()), Damaged);
  EXPECT_EQ(CountOf(Pop3.Commands(), "RETR"), 0);
  EXPECT_EQ(Pop3.MessageCount(), 1u);
  EXPECT_EQ(Other.MessageCount(), 0u);
  const std::string Journal = testkit::ReadFile(Root.Path("var/log/torvane/eventlog"));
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
  EXPECT_EQ(Pop3.Commands(), (Lines{"USER user", "PASS secret", "STAT", "UIDL", "LIST 2", "RETR 2", "QUIT"}));
  Smtp.ClearScript();
  Scan();
  Pop3.ClearCommands();
  Scan();
  EXPECT_EQ(Pop3.Commands(), (Lines{"USER user", "PASS secret", "STAT", "UIDL", "QUIT"}));
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[1].RcptTo, (Lines{"nobody@remote.org"}));
}

}  // namespace
