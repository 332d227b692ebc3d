// The loop guard through real scan runs: a message this installation delivered that
// comes back to a polled mailbox is skipped (one activity-log line, one journal line)
// and left to the retention rule; every other stamped message is delivered, be it
// stamped by another installation, by a sender, or carrying a mark copied from one of
// ours; without a usable key everything is delivered and the journal says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/scan/InstallationKey.h"
#include "mailflow/EndToEndFixture.h"

namespace {

using namespace e2e;

class LoopGuardTest : public MailboxFixture {
 protected:
  // The header fields of a delivered message called Name (the text before its colon).
  static Lines FieldsNamed(const testkit::SmtpMessage& M, const std::string& Name) {
    Lines Out;
    const std::string Header = M.Header();
    for (std::size_t P = 0; P < Header.size();) {
      const auto End = Header.find("\r\n", P);
      const std::string Line = Header.substr(P, End - P);
      if (Line.rfind(Name + ":", 0) == 0) Out.push_back(Line);
      P = End + 2;
    }
    return Out;
  }

  // The one delivered message with this subject.
  testkit::SmtpMessage Arrived(const std::string& Subject) const {
    for (const auto& M : Smtp.Messages())
      if (SubjectOf(M.Data) == Subject) return M;
    ADD_FAILURE() << Subject << " did not arrive";
    return {};
  }

  // The activity-log line of a message that came back, named Which.
  static std::string Returned(const std::string& Which) {
    return "Message " + Which +
           " of Account not delivered again: this Torvane delivered it before, and it came back to the mailbox";
  }
};

// "noid" has no Message-ID: the log names it by its number in the mailbox.
const std::string NoId =
    "From: Sender <sender@remote.org>\r\nTo: a@remote.org\r\nSubject: noid\r\nDate: " + DateAgo(60) +
    "\r\n\r\nBody of noid\r\n";

}  // namespace

TEST_F(LoopGuardTest, WhatThisInstallationDeliveredIsSkippedWhenItComesBackAndDeletedByRetention) {
  Pop3.SetMessages({SimpleMessage("a@remote.org", "loop"), NoId});
  Configure({AccountOn(Pop3)});
  Scan();
  ASSERT_EQ(Smtp.MessageCount(), 2u);

  // Both come back, as a forwarding rule of the internal server would send them, with a
  // new message between them.
  Pop3.SetMessages({Arrived("loop").Data, SimpleMessage("a@remote.org", "fresh"), Arrived("noid").Data});
  const auto R = Scan();
  EXPECT_EQ(LastScan(R.Log), (Lines{Returned("number 3"), Returned("<loop@remote.org>"),
                                    "Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
  EXPECT_EQ(R.FailedAccounts, 0);
  EXPECT_EQ(ArrivalsBySubject(Smtp, 2), (std::map<std::string, int>{{"fresh", 1}}));
  EXPECT_EQ(Pop3.MessageCount(), 0u) << "the retention rule deletes them all the same";
  const std::string Journal = JournalText();
  for (const char* Which : {"Message number 3 of Account carries this installation's own mark",
                            "Message <loop@remote.org> of Account carries this installation's own mark"})
    EXPECT_NE(Journal.find(Which), std::string::npos) << Journal;
}

// Kept on the server, a message that came back is skipped once: the delivery ledger
// knows it afterwards, so later scans neither fetch it nor log it again.
TEST_F(LoopGuardTest, AReturnedMessageKeptOnTheServerIsReportedOnce) {
  Pop3.SetMessages({SimpleMessage("a@remote.org", "loop")});
  TAccount A = AccountOn(Pop3);
  A.KeepMessages = true;
  Configure({A});
  Scan();
  Pop3.SetMessages({Arrived("loop").Data});
  EXPECT_EQ(CountOf(LastScan(Scan().Log), "Message <loop@remote.org>"), 1);
  EXPECT_EQ(CountOf(LastScan(Scan().Log), "Message <loop@remote.org>"), 0);
  EXPECT_EQ(Smtp.MessageCount(), 1u);
  EXPECT_EQ(Pop3.MessageCount(), 1u);
}

// Another installation's stamp and mark, and a mark of ours copied onto a message it was
// not made for, are no reason to skip: the message is delivered with its stamp line as
// it stands (not a second one) and this installation's mark added.
TEST_F(LoopGuardTest, StampsAndMarksNotMadeHereForThisMessageAreDelivered) {
  Pop3.SetMessages({SimpleMessage("a@remote.org", "ours")});
  Configure({AccountOn(Pop3)});
  Scan();
  const Lines OurMark = FieldsNamed(Arrived("ours"), "X-Torvane-Mark");
  ASSERT_EQ(OurMark.size(), 1u);

  TMailMessage Source;
  LoadInto(Source, SimpleMessage("a@remote.org", "elsewhere"));
  const std::string ForeignMark = MarkLine(Source, TMarkKey(std::string(TMarkKey::Size, 'x')));
  const std::string Stamp = "X-POP3-Connector: Torvane V1.0\r\n";
  Pop3.SetMessages({
      SimpleMessage("a@remote.org", "elsewhere", DateAgo(60), Stamp + ForeignMark + "\r\n"),
      SimpleMessage("a@remote.org", "copied", DateAgo(60), Stamp + OurMark[0] + "\r\n"),
      SimpleMessage("a@remote.org", "byhand", DateAgo(60), "x-pop3-connector: anything\r\n"),
  });
  const auto R = Scan();
  EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
  struct TCase {
    const char* Subject;
    Lines Stamps;
    Lines MarksBefore;  // the marks it came with, ours follows them
  };
  const TCase Cases[] = {
      {"elsewhere", {Stamp.substr(0, Stamp.size() - 2)}, {ForeignMark}},
      {"copied", {Stamp.substr(0, Stamp.size() - 2)}, OurMark},
      {"byhand", {}, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Subject);
    const auto M = Arrived(C.Subject);
    EXPECT_EQ(FieldsNamed(M, "X-POP3-Connector"), C.Stamps);
    const Lines Marks = FieldsNamed(M, "X-Torvane-Mark");
    ASSERT_EQ(Marks.size(), C.MarksBefore.size() + 1);
    EXPECT_EQ(Lines(Marks.begin(), Marks.end() - 1), C.MarksBefore);
    EXPECT_NE(Marks.back(), OurMark[0]);
  }
  EXPECT_NE(Arrived("byhand").Header().find("\r\nx-pop3-connector: anything\r\n"), std::string::npos)
      << "a stamp of any spelling counts as the stamp: none is added";
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

// Another data directory is another installation: it delivers what the first one
// stamped (its key is made by its first scan), and each skips only its own.
TEST_F(LoopGuardTest, ASecondInstallationDeliversWhatTheFirstStamped) {
  const std::string First = DataDir;
  const std::string Second = Root.DataDir("second");
  testkit::WriteConfiguration(Second, {AccountOn(Pop3)}, "127.0.0.1", Smtp.Port());
  Pop3.SetMessages({SimpleMessage("a@remote.org", "travels")});
  Configure({AccountOn(Pop3)});
  Scan();
  ASSERT_EQ(Smtp.MessageCount(), 1u);

  Pop3.SetMessages({Smtp.Messages()[0].Data});
  DataDir = Second;
  EXPECT_EQ(LastScan(Scan().Log), (Lines{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
  ASSERT_EQ(Smtp.MessageCount(), 2u);
  const auto Again = Smtp.Messages()[1];
  EXPECT_EQ(FieldsNamed(Again, "X-POP3-Connector").size(), 1u);
  EXPECT_EQ(FieldsNamed(Again, "X-Torvane-Mark").size(), 2u);
  EXPECT_TRUE(std::filesystem::is_regular_file(Second + InstallationKeyFileName));

  // Back to either installation, the copy that carries both marks is skipped.
  for (const std::string& Dir : {First, Second}) {
    SCOPED_TRACE(Dir);
    Pop3.SetMessages({Again.Data});
    DataDir = Dir;
    EXPECT_EQ(CountOf(LastScan(Scan().Log), Returned("<travels@remote.org>")), 1);
  }
  EXPECT_EQ(Smtp.MessageCount(), 2u);
}

// A key that cannot be read costs the guard, never mail: every message is delivered,
// unmarked, and the journal says why, once per run, and names each stamped message
// that went through unchecked.
TEST_F(LoopGuardTest, WithoutAUsableKeyEverythingIsDeliveredAndTheJournalSaysWhy) {
  const std::string KeyPath = DataDir + InstallationKeyFileName;
  std::filesystem::remove(KeyPath);
  std::filesystem::create_directory(KeyPath);
  const std::string Ours = Delivered(SimpleMessage("a@remote.org", "returned"));
  Pop3.SetMessages({Ours, SimpleMessage("a@remote.org", "plain")});
  Configure({AccountOn(Pop3)});
  const auto R = Scan();
  EXPECT_EQ(R.Log, (Lines{"Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
  EXPECT_EQ(R.FailedAccounts, 0);
  EXPECT_EQ(Smtp.MessageCount(), 2u);
  EXPECT_EQ(FieldsNamed(Arrived("returned"), "X-Torvane-Mark").size(), 1u) << "the mark it came with, no new one";
  EXPECT_EQ(FieldsNamed(Arrived("plain"), "X-Torvane-Mark").size(), 0u);
  EXPECT_EQ(FieldsNamed(Arrived("plain"), "X-POP3-Connector").size(), 1u);
  const std::string Journal = JournalText();
  const std::string Why = "No installation key: Cannot read the installation key " + KeyPath + ": Is a directory";
  EXPECT_NE(Journal.find(Why), std::string::npos) << Journal;
  EXPECT_EQ(Journal.find(Why), Journal.rfind(Why)) << "once per run";
  EXPECT_NE(Journal.find("Message <returned@remote.org> of Account carries a connector stamp; without the "
                         "installation key"),
            std::string::npos)
      << Journal;
  EXPECT_EQ(Journal.find("<plain@remote.org>"), std::string::npos) << Journal;
}
