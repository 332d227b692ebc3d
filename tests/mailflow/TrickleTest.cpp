// A POP3 server that trickles (a byte now and then, never letting one wait expire)
// cannot hold a session beyond the step bound: the reply limit plus the bytes moved at
// the floor rate. Its account fails with a reason that says so; the next account is
// served as usual.
#include <gtest/gtest.h>

#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;
using testkit::Pop3Action;
using testkit::Pop3TestServer;

TEST(TrickleBound, GrowsWithTheBytesMovedAtTheFloorRate) {
  EXPECT_EQ(timeouts::StepLimit(10s, 0), 10s);
  EXPECT_EQ(timeouts::StepLimit(10s, timeouts::FloorRate), 11s);
  EXPECT_EQ(timeouts::StepLimit(10s, timeouts::FloorRate / 2), 10500ms);
  // A 50 MB message at the floor rate, on top of the RETR's reply limit.
  EXPECT_EQ(timeouts::StepLimit(timeouts::TPop3Timeouts{}.Reply, 50ull * 1024 * 1024),
            10min + std::chrono::milliseconds(50ull * 1024 * 1024 * 1000 / timeouts::FloorRate));
}

class TrickleTest : public ScanFixture {};

TEST_F(TrickleTest, ATricklingServerIsCutOffByTheStepBound) {
  // Every wait is 1 s; the servers send a byte every 100 ms, so no single wait expires.
  // A 2000-byte answer at that pace would take 200 s; the step bound ends it after
  // about 1 s (plus 2000 bytes at the floor rate, a quarter of a second).
  Limits.emplace(timeouts::Uniform(1s));
  const std::string Slow(2000, 'x');
  struct TCase {
    const char* Name;
    const char* Command;
    std::string Answer;
  };
  const TCase Cases[] = {
      {"greeting", "GREETING", "+OK " + Slow},
      {"message content", "RETR 1", "+OK\r\nSubject: slow\r\n\r\n" + Slow + "\r\n.\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Pop3TestServer Trickler, Next("next", "secret");
    Trickler.SetMessages({SimpleMessage("a@remote.org", "slow")});
    Trickler.Script(C.Command, Pop3Action::Trickle(C.Answer, 100ms));
    Next.SetMessages({SimpleMessage("b@remote.org", "next")});
    Configure({AccountOn(Trickler, "Slow"), AccountOn(Next, "Next")});
    const std::size_t Before = Smtp.MessageCount();
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log).front(), "Error while connecting to Slow");
    EXPECT_EQ(Trickler.MessageCount(), 1u);
    EXPECT_EQ(Next.MessageCount(), 0u);
    EXPECT_EQ(Smtp.MessageCount() - Before, 1u);
    const std::string Journal = JournalText();
    EXPECT_NE(Journal.rfind("Error while connecting to Slow: POP3 server"), std::string::npos) << Journal;
    EXPECT_NE(Journal.find("the server is slower than 8 KiB/s"), std::string::npos) << Journal;
  }
}

}  // namespace
