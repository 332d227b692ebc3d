// Two torvane-scan programs started together on one account (the service's scan while
// someone runs torvane-scan, say) against Dovecot, which lets two sessions read one
// maildrop at once: every message arrives once, in delete mode and in keep mode. The
// account's lock lets one of them read the mailbox; the other leaves the account alone
// with one line on standard error and exits 4 (nothing failed, but it did not read
// every account).
//
// Whether the two runs overlap depends on the machine's timing: with 200 messages the
// first one is still busy when the second starts, but the test does not insist on it.
// It prints how many runs skipped the account.
#include <gtest/gtest.h>

#include <map>

#include "mailflow/EndToEndFixture.h"
#include "support/Dovecot.h"
#include "support/ToolProcess.h"

namespace {

using namespace e2e;

class ConcurrentScanTest : public ScanFixture {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_DOVECOT();
    ScanFixture::SetUp();
  }
};

TEST_F(ConcurrentScanTest, TwoScansStartedTogetherDeliverEachMessageOnce) {
  constexpr int Messages = 200;
  int Skipped = 0;
  for (const bool Keep : {false, true}) {
    SCOPED_TRACE(Keep ? "keep mode" : "delete mode");
    testkit::Dovecot Server("mailuser", "pop-secret");
    for (int I = 1; I <= Messages; ++I)
      Server.AddMessage(testkit::Dovecot::Stored(SimpleMessage("ann@example.com", "msg" + std::to_string(I))));
    TAccount A;
    A.Name = "Shared";
    A.Host = Server.Host();
    A.Port = Server.Port();
    A.User = "mailuser";
    A.Password = "pop-secret";
    A.KeepMessages = Keep;
    Configure({A});
    const std::size_t Before = Smtp.MessageCount();

    testkit::ToolProcess First("torvane-scan", {"--datadir", DataDir});
    testkit::ToolProcess Second("torvane-scan", {"--datadir", DataDir});
    const int FirstCode = First.Wait(120s), SecondCode = Second.Wait(120s);
    for (const auto* P : {&First, &Second}) {
      const bool Skip = P->Err().find("Shared: skipped: another scan is reading this account") != std::string::npos;
      EXPECT_EQ(P == &First ? FirstCode : SecondCode, Skip ? 4 : 0) << P->Err();
      Skipped += Skip ? 1 : 0;
    }
    EXPECT_LE(static_cast<int>(FirstCode == 4) + static_cast<int>(SecondCode == 4), 1);

    const std::map<std::string, int> Arrived = ArrivalsBySubject(Smtp, Before);
    EXPECT_EQ(Arrived.size(), static_cast<std::size_t>(Messages));
    for (const auto& [Subject, Times] : Arrived) EXPECT_EQ(Times, 1) << Subject;
    EXPECT_TRUE(Server.WaitMessageCount(Keep ? Messages : 0, 20s));
  }
  std::printf("[ ConcurrentScanTest ] %d of 4 runs found the account being read and skipped it\n", Skipped);
}

}  // namespace
