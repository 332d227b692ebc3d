// SMTPKeepConnection through real scan runs: on, a mailbox session hands all its
// messages over one SMTP connection (each delivered once, one QUIT at the end); off,
// one connection per message. A busy internal server (a 4xx greeting) fails no
// account: the message in hand and the ones after it stay on the POP3 server, what was
// delivered is deleted, and the next scan delivers the rest.
#include <gtest/gtest.h>

#include <algorithm>

#include "mailflow/EndToEndFixture.h"
#include "support/ConfigFiles.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;

class KeptConnectionScanTest : public MailboxFixture {
 protected:
  void ConfigureKeeping(const std::vector<TAccount>& Accounts, bool Keep) {
    testkit::WriteConfiguration(DataDir, Accounts, "127.0.0.1", Smtp.Port(),
                                {{"SMTPKeepConnection", Keep ? "true" : "false"}});
  }
  // The recipient of every accepted message with the connection it came on.
  std::vector<std::pair<std::string, int>> Arrivals() const {
    std::vector<std::pair<std::string, int>> Out;
    for (const auto& M : Smtp.Messages()) Out.emplace_back(M.RcptTo.at(0), M.Connection);
    return Out;
  }
};

using TArrivals = std::vector<std::pair<std::string, int>>;

TEST_F(KeptConnectionScanTest, OnOneConnectionPerSessionOffOnePerMessage) {
  for (const bool Keep : {true, false}) {
    SCOPED_TRACE(Keep ? "on" : "off");
    testkit::SmtpTestServer Internal;
    Pop3TestServer First("first", "secret"), Second("second", "secret");
    First.SetMessages({SimpleMessage("a@remote.org", "a"), SimpleMessage("b@remote.org", "b"),
                       SimpleMessage("c@remote.org", "c")});
    Second.SetMessages({SimpleMessage("d@remote.org", "d"), SimpleMessage("e@remote.org", "e")});
    testkit::WriteConfiguration(DataDir, {AccountOn(First, "First"), AccountOn(Second, "Second")}, "127.0.0.1",
                                Internal.Port(), {{"SMTPKeepConnection", Keep ? "yes" : "no"}});
    const auto R = ScanFixture::Scan();
    ASSERT_TRUE(First.WaitIdle(10s));
    ASSERT_TRUE(Second.WaitIdle(10s));
    EXPECT_EQ(R.NewMessages, 5);
    EXPECT_EQ(R.FailedAccounts, 0);
    EXPECT_EQ(First.MessageCount() + Second.MessageCount(), 0u);
    TArrivals Got;
    for (const auto& M : Internal.Messages()) Got.emplace_back(M.RcptTo.at(0), M.Connection);
    // Highest number first; kept: one connection per mailbox session.
    EXPECT_EQ(Got, Keep ? (TArrivals{{"c@remote.org", 1}, {"b@remote.org", 1}, {"a@remote.org", 1},
                                     {"e@remote.org", 2}, {"d@remote.org", 2}})
                        : (TArrivals{{"c@remote.org", 1}, {"b@remote.org", 2}, {"a@remote.org", 3},
                                     {"e@remote.org", 4}, {"d@remote.org", 5}}));
    const int Connections = Keep ? 2 : 5;
    ASSERT_TRUE(Internal.WaitConnectionsEnded(Connections, 10s));
    const auto Conns = Internal.Connections();
    ASSERT_EQ(Conns.size(), static_cast<std::size_t>(Connections));
    for (const auto& C : Conns) {
      EXPECT_TRUE(C.Quit);
      EXPECT_EQ(std::count(C.Commands.begin(), C.Commands.end(), "RSET"), Keep ? (&C == &Conns[0] ? 3 : 2) : 1);
    }
  }
}

// The internal server turns the second connection away with 421 (with the setting on,
// after it dropped the kept connection at RSET): the first message is delivered and
// deleted, the second is named in one line and stays with the ones after it, the
// session ends with QUIT, and the account has not failed. The next scan delivers them.
TEST_F(KeptConnectionScanTest, BusyServerDefersTheRestOfTheSessionWithoutFailingTheAccount) {
  for (const bool Keep : {false, true}) {
    SCOPED_TRACE(Keep ? "on" : "off");
    testkit::SmtpTestServer Internal;
    Pop3TestServer Server;
    const std::string M1 = SimpleMessage("a@remote.org", "m1"), M2 = SimpleMessage("b@remote.org", "m2"),
                      M3 = SimpleMessage("c@remote.org", "m3");
    Server.SetMessages({M1, M2, M3});
    testkit::WriteConfiguration(DataDir, {AccountOn(Server, "Office")}, "127.0.0.1", Internal.Port(),
                                {{"SMTPKeepConnection", Keep ? "1" : "0"}});
    // Rules added later win while they last: the first connection is greeted, the
    // second turned away.
    Internal.Script("GREETING", SmtpAction::Reply("421 4.3.2 too many connections"), "", 1);
    Internal.Script("GREETING", SmtpAction::Reply("220 ready"), "", 1);
    if (Keep) {
      Internal.Script("RSET", SmtpAction::DropConnection(), "", 1);
      Internal.Script("RSET", SmtpAction::Reply("250 ok"), "", 1);
    }
    const auto R = ScanFixture::Scan();
    ASSERT_TRUE(Server.WaitIdle(10s));
    EXPECT_EQ(R.FailedAccounts, 0);
    EXPECT_TRUE(R.AccountFailures.empty());
    EXPECT_EQ(LastScan(R.Log),
              (Lines{"Message <m2@remote.org> of Office deferred, the internal mail server is busy: SMTP server "
                     "turned the connection away: 421 4.3.2 too many connections",
                     "Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
    EXPECT_EQ(Server.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 3",
                                        "DELE 3", "RETR 2", "QUIT"}));
    EXPECT_EQ(Server.Messages(), (Lines{M1, M2}));
    ASSERT_EQ(Internal.MessageCount(), 1u);
    EXPECT_EQ(Internal.Messages()[0].RcptTo, (Lines{"c@remote.org"}));

    Server.ClearCommands();
    const auto Again = ScanFixture::Scan();
    ASSERT_TRUE(Server.WaitIdle(10s));
    EXPECT_EQ(LastScan(Again.Log), (Lines{"Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
    EXPECT_EQ(Server.MessageCount(), 0u);
    const auto Got = Internal.Messages();
    ASSERT_EQ(Got.size(), 3u);
    EXPECT_EQ(Got[1].RcptTo, (Lines{"b@remote.org"}));
    EXPECT_EQ(Got[2].RcptTo, (Lines{"a@remote.org"}));
  }
}

}  // namespace
