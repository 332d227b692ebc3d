// Progress of a scan run as a host sees it: per account the message count after STAT,
// the index of the message being handled, and the bytes retrieved in the run so far,
// also while one large message is still arriving; and a run stopped in the middle.
#include <gtest/gtest.h>

#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;

class ProgressTest : public ScanFixture {};

// An account named Name on Server, with the test kit's defaults otherwise.
TAccount Named(const testkit::Pop3TestServer& Server, const std::string& Name) {
  TAccount A;
  A.Name = Name;
  A.Port = Server.Port();
  A.User = Server.User();
  return A;
}

TEST_F(ProgressTest, ReportsCountIndexAndBytesAcrossAccounts) {
  testkit::Pop3TestServer First("first", "secret"), Second("second", "secret");
  std::string Big = SimpleMessage("big@example.com", "big");
  for (int L = 0; L < 40000; ++L) Big += std::string(76, 'b') + "\r\n";  // about 3 MiB
  First.SetMessages({SimpleMessage("a@example.com", "a1"), Big, SimpleMessage("c@example.com", "a3")});
  Second.SetMessages({SimpleMessage("d@example.com", "b1")});
  std::uint64_t Total = 0;
  for (const auto& M : First.Messages()) Total += M.size();
  for (const auto& M : Second.Messages()) Total += M.size();

  Configure({Named(First, "First"), Named(Second, "Second")});

  std::vector<TScanProgress> Seen;
  const auto R = Scan([&](const TScanProgress& P) { Seen.push_back(P); });
  ASSERT_EQ(R.NewMessages, 4);
  ASSERT_FALSE(Seen.empty());

  std::uint64_t LastBytes = 0;
  int LastIndex = 0;
  std::string LastAccount;
  int ReportsWhileBig = 0;
  for (const auto& P : Seen) {
    EXPECT_GE(P.BytesSoFar, LastBytes) << "bytes went back";
    if (P.AccountName != LastAccount) {
      LastAccount = P.AccountName;
      LastIndex = 0;
    }
    EXPECT_GE(P.MessageIndex, LastIndex) << "index went back in " << P.AccountName;
    EXPECT_LE(P.MessageIndex, P.MessageCount);
    if (P.AccountName == "First" && P.MessageIndex == 2 && P.BytesSoFar > LastBytes) ++ReportsWhileBig;
    LastBytes = P.BytesSoFar;
    LastIndex = P.MessageIndex;
  }
  // Every message index of each account shows up, in order.
  for (const auto& [Name, Count] : std::vector<std::pair<std::string, int>>{{"First", 3}, {"Second", 1}}) {
    std::vector<int> Indexes;
    for (const auto& P : Seen)
      if (P.AccountName == Name && P.MessageIndex > 0 && (Indexes.empty() || Indexes.back() != P.MessageIndex))
        Indexes.push_back(P.MessageIndex);
    std::vector<int> Want;
    for (int I = 1; I <= Count; ++I) Want.push_back(I);
    EXPECT_EQ(Indexes, Want) << Name;
    bool CountShown = false;
    for (const auto& P : Seen) CountShown = CountShown || (P.AccountName == Name && P.MessageCount == Count);
    EXPECT_TRUE(CountShown) << Name;
  }
  // The large message (number 2 of First, handled second) reports while it arrives.
  EXPECT_GE(ReportsWhileBig, 3);
  EXPECT_GE(Seen.back().BytesSoFar, Total);
  EXPECT_EQ(Seen.back().AccountName, "Second");
  // The whole run at its end: both accounts done, every message fetched and listed.
  EXPECT_EQ(Seen.back().AccountsDone, 2);
  EXPECT_EQ(Seen.back().MessagesDone, 4);
  EXPECT_EQ(Seen.back().MessagesListed, 4);
}

// Stop in the middle of a mailbox, pipelined or not: the message being handed over is
// delivered and deleted (the session ends with QUIT), the rest stays on the server for
// the next scan, the next account is not read, and nothing is delivered twice.
TEST_F(ProgressTest, StopEndsAfterTheMessageHandedOverAndLosesNothing) {
  for (const bool Pipelining : {false, true}) {
    SCOPED_TRACE(Pipelining ? "pipelining" : "no pipelining");
    testkit::Pop3TestServer First("first", "secret"), Second("second", "secret");
    First.SetPipelining(Pipelining);
    std::vector<std::string> Mail;
    for (int I = 1; I <= 6; ++I) Mail.push_back(SimpleMessage("a@example.com", "m" + std::to_string(I)));
    First.SetMessages(Mail);
    Second.SetMessages({SimpleMessage("d@example.com", "b1")});
    Configure({Named(First, "First"), Named(Second, "Second")});
    const std::size_t Before = Smtp.MessageCount();

    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->DataDir = DataDir;
    Run->Sessions = 1;  // one after another: the next account is still to come at Stop
    TThreadScanMailBoxes* Self = Run.get();
    // Asked while the third message (number 4) is being handled.
    Run->OnProgress = [Self](const TScanProgress& P) {
      if (P.AccountName == "First" && P.MessageIndex == 3) Self->Stop();
    };
    Run->Start();
    Run->WaitFor();
    EXPECT_TRUE(Run->Stopped());
    EXPECT_EQ(Run->NewMessages(), 3);
    EXPECT_EQ(Run->FailedAccounts(), 0);
    ASSERT_TRUE(First.WaitIdle(10s));
    EXPECT_EQ(Smtp.MessageCount() - Before, 3u);
    EXPECT_EQ(First.MessageCount(), 3u);
    EXPECT_EQ(Second.MessageCount(), 1u) << "the next account was read";
    const auto Commands = First.Commands();
    EXPECT_EQ(Commands.back(), "QUIT");

    // The next scan takes the rest, each once.
    Scan();
    ASSERT_TRUE(First.WaitIdle(10s));
    EXPECT_EQ(First.MessageCount(), 0u);
    EXPECT_EQ(Second.MessageCount(), 0u);
    std::map<std::string, int> Times = ArrivalsBySubject(Smtp, Before);
    EXPECT_EQ(Times.size(), 7u);
    for (const auto& [Subject, N] : Times) EXPECT_EQ(N, 1) << Subject;
  }
}

}  // namespace
