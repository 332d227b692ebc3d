// MailboxSession through real scan runs over loopback POP3 and SMTP servers: command
// order, retention by age, what a failure leaves on the server, one log line per failed
// account, forward methods as seen in the envelope, and servers that stop answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/scan/DeliveryLedger.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;

class MailboxSessionTest : public MailboxFixture {
 protected:
  static bool Contains(const Lines& L, const std::string& S) { return std::find(L.begin(), L.end(), S) != L.end(); }
};

TEST_F(MailboxSessionTest, ThreeMessagesAreFetchedHighestFirstAndEachDeletedAfterDelivery) {
  Pop3.SetMessages({SimpleMessage("a@remote.org", "m1"), SimpleMessage("b@remote.org", "m2"),
                    SimpleMessage("c@remote.org", "m3")});
  Configure({AccountOn(Pop3)});
  const auto R = Scan();
  EXPECT_EQ(Pop3.Commands(),
            (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 3", "DELE 3", "RETR 2", "DELE 2", "RETR 1",
                   "DELE 1", "QUIT"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  EXPECT_EQ(R.NewMessages, 3);
  EXPECT_EQ(R.AccountsChecked, 1);
  EXPECT_EQ(R.Log, (Lines{"Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
  // Each message on its own SMTP connection, in the order fetched.
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 3u);
  for (int I = 0; I < 3; ++I) EXPECT_EQ(Got[I].Connection, I + 1);
  EXPECT_EQ(Got[0].RcptTo, (Lines{"c@remote.org"}));
  EXPECT_EQ(Got[2].RcptTo, (Lines{"a@remote.org"}));
  // QUIT is sent without waiting for its answer: the server may still be reading it.
  ASSERT_TRUE(Smtp.WaitConnectionsEnded(3, 10s));
  for (const auto& C : Smtp.Connections()) {
    EXPECT_TRUE(C.Quit);
    ASSERT_FALSE(C.Commands.empty());
    EXPECT_EQ(C.Commands.front().rfind("EHLO ", 0), 0u);
  }
}

TEST_F(MailboxSessionTest, EmptyMailboxConnectsReadsTheCountAndQuits) {
  Configure({AccountOn(Pop3)});
  const auto R = Scan();
  EXPECT_EQ(Pop3.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "QUIT"}));
  EXPECT_EQ(R.NewMessages, 0);
  EXPECT_TRUE(Smtp.Connections().empty());
}

// Retention: which messages stay on the server after one scan.
struct TKeepCase {
  const char* Name;
  bool KeepMessages;
  int KeepTime;
  std::optional<long long> Age;  // seconds; nullopt: no Date field
  bool Deleted;
};

TEST_F(MailboxSessionTest, RetentionDeletesByWholeDaysOfAge) {
  const TKeepCase Cases[] = {
      {"not kept", false, 7, 30 * Day, true},
      {"not kept, new", false, 7, 60, true},
      {"keep 7, 7d23h old", true, 7, 7 * Day + 23 * Hour, false},
      {"keep 7, 8d old", true, 7, 8 * Day, true},
      {"keep 1, 1d23h old", true, 1, 1 * Day + 23 * Hour, false},
      {"keep 1, 2d old", true, 1, 2 * Day, true},
      {"keep 1, dated in the future", true, 1, -5 * Day, false},
      {"keep 1, no Date", true, 1, std::nullopt, true},
      {"keep 0 (unlimited), 900d old", true, 0, 900 * Day, false},
      {"keep -1, 900d old", true, -1, 900 * Day, false},
      {"keep 0, no Date", true, 0, std::nullopt, false},
  };
  // One mailbox and one account per case, all checked in one run.
  std::vector<std::unique_ptr<Pop3TestServer>> Servers;
  std::vector<TAccount> Accounts;
  for (const auto& C : Cases) {
    // A user of its own: one host and one user are one mailbox, whatever the port.
    Servers.push_back(std::make_unique<Pop3TestServer>("case" + std::to_string(Servers.size()), "secret"));
    Servers.back()->SetMessages({SimpleMessage("x@remote.org", "keep", C.Age ? DateAgo(*C.Age) : "")});
    TAccount A = AccountOn(*Servers.back(), C.Name);
    A.KeepMessages = C.KeepMessages;
    A.KeepTime = C.KeepTime;
    Accounts.push_back(A);
  }
  Configure(Accounts);
  const auto R = Scan();
  EXPECT_EQ(R.AccountsChecked, static_cast<int>(std::size(Cases)));
  EXPECT_EQ(Smtp.MessageCount(), std::size(Cases));
  for (std::size_t I = 0; I < std::size(Cases); ++I) {
    EXPECT_EQ(Servers[I]->MessageCount(), Cases[I].Deleted ? 0u : 1u) << Cases[I].Name;
    EXPECT_EQ(Servers[I]->Commands().back(), "QUIT") << Cases[I].Name;
  }
}

TEST_F(MailboxSessionTest, UnreadableDateCountsAsOlderThanAnyKeepTime) {
  Pop3.SetMessages({SimpleMessage("x@remote.org", "garbled", "the day after yesterday")});
  TAccount A = AccountOn(Pop3);
  A.KeepMessages = true;
  A.KeepTime = 100000;
  Configure({A});
  Scan();
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

TEST_F(MailboxSessionTest, TemporaryDeliveryFailureOnTheSecondMessageLeavesBothOnTheServer) {
  const std::string M1 = SimpleMessage("refused@remote.org", "m1");
  const std::string M2 = SimpleMessage("ok@remote.org", "m2");
  Pop3.SetMessages({M1, M2});
  Configure({AccountOn(Pop3)});
  Smtp.Script("RCPT", SmtpAction::Reply("450 mailbox busy"), "refused@");
  const auto R = Scan();
  EXPECT_EQ(Pop3.Commands(),
            (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 2", "DELE 2", "RETR 1"}));
  EXPECT_EQ(Pop3.Messages(), (Lines{M1, M2}));
  EXPECT_EQ(R.NewMessages, 2);
  EXPECT_EQ(R.Log, (Lines{"Error while connecting to Account", "Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
  ASSERT_EQ(Smtp.MessageCount(), 1u);

  // Next run, with the server willing: message 2 is known from the delivery ledger and
  // only deleted; message 1 is delivered; both go.
  Smtp.ClearScript();
  Pop3.ClearCommands();
  Scan();
  EXPECT_EQ(Pop3.Commands(),
            (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "TOP 2 0", "DELE 2", "RETR 1", "DELE 1",
                   "QUIT"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[1].RcptTo, (Lines{"refused@remote.org"}));
}

// A message the internal server refuses for good stays on the POP3 server, one line
// names it, and the session goes on: the messages above and below it are delivered
// once and deleted, and the session ends with QUIT. A temporary refusal (4xx) ends
// the session as before, deleting nothing.
struct TRefusalCase {
  const char* Name;
  const char* Command;  // the SMTP command answered with Reply for the second message fetched
  const char* Reply;
  const char* Step;     // how the refusal names the command
  bool ForGood;
};

TEST_F(MailboxSessionTest, PermanentRefusalSkipsOnlyThatMessage) {
  const TRefusalCase Cases[] = {
      {"MAIL 550", "MAIL", "550 5.7.1 sender rejected", "MAIL FROM", true},
      {"RCPT 550", "RCPT", "550 5.1.1 no such user", "RCPT TO", true},
      {"DATA 554", "DATA", "554 5.3.0 no thanks", "DATA", true},
      {"end of data 552", ".", "552 5.3.4 message too big", "end of data", true},
      {"RCPT 450", "RCPT", "450 4.2.1 mailbox busy", "RCPT TO", false},
      {"end of data 451", ".", "451 4.3.0 try later", "end of data", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Pop3TestServer Server;
    const std::string M1 = SimpleMessage("a@remote.org", "m1"), M2 = SimpleMessage("b@remote.org", "m2"),
                      M3 = SimpleMessage("c@remote.org", "m3");
    Server.SetMessages({M1, M2, M3});
    Configure({AccountOn(Server, "Office")});
    // Rules added later win: message 3 gets the server's own answer, message 2 the refusal.
    Smtp.ClearScript();
    Smtp.Script(C.Command, SmtpAction::Reply(C.Reply), "", 1);
    Smtp.Script(C.Command, SmtpAction::Reply(C.Command == std::string("DATA") ? "354 go ahead" : "250 ok"), "", 1);
    const std::size_t Before = Smtp.MessageCount();
    const auto R = Scan();
    const auto Got = Smtp.Messages();
    if (C.ForGood) {
      EXPECT_EQ(LastScan(R.Log), (Lines{"Message <m2@remote.org> of Office refused: SMTP server refused " +
                                            std::string(C.Step) + ": " + C.Reply,
                                        "Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
      EXPECT_EQ(Server.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 3", "DELE 3",
                                          "RETR 2", "RETR 1", "DELE 1", "QUIT"}));
      EXPECT_EQ(Server.Messages(), (Lines{M2}));
      ASSERT_EQ(Got.size() - Before, 2u);
      EXPECT_EQ(Got[Before].RcptTo, (Lines{"c@remote.org"}));
      EXPECT_EQ(Got[Before + 1].RcptTo, (Lines{"a@remote.org"}));
      // The refusing connection was ended in order.
      const auto Conns = Smtp.Connections();
      ASSERT_GE(Conns.size(), 2u);
      EXPECT_TRUE(Conns[Conns.size() - 2].Quit);
    } else {
      EXPECT_EQ(LastScan(R.Log), (Lines{"Error while connecting to Office",
                                        "Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
      EXPECT_FALSE(Contains(Server.Commands(), "QUIT"));
      EXPECT_EQ(Server.MessageCount(), 3u);
      EXPECT_EQ(Got.size() - Before, 1u);
    }
  }
}

TEST_F(MailboxSessionTest, RefusedMessageIsOfferedAgainAtTheNextScan) {
  const std::string M1 = SimpleMessage("a@remote.org", "m1");
  const std::string NoId = "From: x@remote.org\r\nTo: nobody@remote.org\r\nSubject: no id\r\n\r\nbody\r\n";
  Pop3.SetMessages({M1, NoId});
  Configure({AccountOn(Pop3, "Office")});
  Smtp.Script("RCPT", SmtpAction::Reply("550 5.1.1 unknown"), "nobody@");
  const auto R = Scan();
  // Without a Message-ID the message is named by its number.
  EXPECT_EQ(R.Log, (Lines{"Message number 2 of Office refused: SMTP server refused RCPT TO: 550 5.1.1 unknown",
                          "Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
  EXPECT_EQ(Pop3.Messages(), (Lines{NoId}));

  // The refusal mended (the user was created): the next scan delivers it.
  Smtp.ClearScript();
  Pop3.ClearCommands();
  const auto Again = Scan();
  EXPECT_EQ(LastScan(Again.Log), (Lines{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
  EXPECT_EQ(Pop3.Commands(), (Lines{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 1", "DELE 1", "QUIT"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[1].RcptTo, (Lines{"nobody@remote.org"}));
}

TEST_F(MailboxSessionTest, Any2xxReplyToTheEndOfTheDataIsAcceptance) {
  for (const char* Reply : {"250 2.0.0 queued", "251 2.1.5 forwarded", "252 2.1.5 cannot verify, accepted"}) {
    SCOPED_TRACE(Reply);
    Pop3TestServer Server;
    Server.SetMessages({SimpleMessage("a@remote.org", "m1")});
    Configure({AccountOn(Server)});
    Smtp.ClearScript();
    Smtp.Script(".", SmtpAction::Reply(Reply));
    const std::size_t Before = Smtp.MessageCount();
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
    EXPECT_EQ(Server.MessageCount(), 0u);
    EXPECT_EQ(Smtp.MessageCount() - Before, 1u);
  }
}

TEST_F(MailboxSessionTest, RefusedRetrOrDeleIsAnErrorAndNothingIsDeleted) {
  for (const char* Refused : {"RETR 1", "DELE 1"}) {
    SCOPED_TRACE(Refused);
    Pop3TestServer Server;
    Server.SetMessages({SimpleMessage("a@remote.org", "one"), SimpleMessage("b@remote.org", "two")});
    Server.Script(Refused, Pop3Action::Reply("-ERR not now"));
    // Each round's server is a new mailbox under the same host and user: the ledger of
    // the round before must not speak for it.
    std::filesystem::remove(DataDir + TDeliveryLedger::FileName(1));
    Configure({AccountOn(Server)});
    const std::size_t Before = Smtp.MessageCount();
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log), (Lines{"Error while connecting to Account",
                                      "Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
    EXPECT_EQ(Server.MessageCount(), 2u);
    EXPECT_FALSE(Contains(Server.Commands(), "QUIT"));
    // A refused RETR forwards nothing more; a refused DELE comes after its delivery.
    EXPECT_EQ(Smtp.MessageCount() - Before, std::string(Refused) == "RETR 1" ? 1u : 2u);
  }
}

TEST_F(MailboxSessionTest, AFailedAccountDoesNotStopTheNextOne) {
  Pop3TestServer Second("second", "pw2");
  Second.SetMessages({SimpleMessage("a@remote.org", "s1"), SimpleMessage("b@remote.org", "s2")});
  Pop3.SetMessages({SimpleMessage("c@remote.org", "p1")});
  TAccount Bad = AccountOn(Pop3, "First");
  Bad.Password = "wrong";
  Configure({Bad, AccountOn(Second, "Second")});
  const auto R = Scan();
  // Login refused: exactly one line for it, and no "Unable to connect to".
  EXPECT_EQ(R.Log, (Lines{"Error while connecting to First", "Scan Done. Results: New Messages: 2 Accounts checked: 2"}));
  // The host learns which account failed, and why.
  ASSERT_EQ(R.AccountFailures.size(), 1u);
  EXPECT_EQ(R.AccountFailures[0].AccountName, "First");
  EXPECT_NE(R.AccountFailures[0].Reason.find("POP3 server refused PASS: -ERR [AUTH] Authentication failed."),
            std::string::npos)
      << R.AccountFailures[0].Reason;
  EXPECT_EQ(Pop3.MessageCount(), 1u);
  EXPECT_EQ(Second.MessageCount(), 0u);
  EXPECT_EQ(Smtp.MessageCount(), 2u);
}

TEST_F(MailboxSessionTest, UnreachableServersGiveOneLineEach) {
  std::uint16_t Closed;
  {
    Pop3TestServer Gone;
    Closed = Gone.Port();
  }
  // Each a mailbox of its own (one host and one user are one mailbox, whatever the port).
  TAccount Refused = AccountOn(Pop3, "Refused");
  Refused.Port = Closed;
  Refused.User = "refused";
  // No name lookups in tests (they would leave the machine): an empty server name
  // stands for one that does not resolve.
  TAccount Unknown = AccountOn(Pop3, "Unknown");
  Unknown.Host = "";
  TAccount BadPort = AccountOn(Pop3, "BadPort");
  BadPort.Port = 0;
  BadPort.User = "badport";
  Pop3.SetMessages({SimpleMessage("a@remote.org", "ok")});
  Configure({Refused, Unknown, BadPort, AccountOn(Pop3, "Good")});
  const auto R = Scan();
  EXPECT_EQ(R.Log, (Lines{"Error while connecting to Refused", "Error while connecting to Unknown",
                          "Error while connecting to BadPort", "Scan Done. Results: New Messages: 1 Accounts checked: 4"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

// A connector header alone, in any case, is anybody's: the message is delivered (its
// stamp not doubled) and deleted. Only this installation's own mark skips delivery
// (LoopGuardTest).
TEST_F(MailboxSessionTest, ConnectorHeaderInAnyCaseIsDeliveredWithoutASecondStamp) {
  const std::string M = SimpleMessage("a@remote.org", "stamped", DateAgo(60), "x-pop3-connector: something else\r\n");
  Pop3.SetMessages({M});
  Configure({AccountOn(Pop3)});
  const auto R = Scan();
  ASSERT_EQ(Smtp.MessageCount(), 1u);
  EXPECT_EQ(Smtp.Messages()[0].Data.find("X-POP3-Connector: Torvane V1.0"), std::string::npos);
  for (const char* Field : {"\r\nx-pop3-connector: something else\r\n", "\r\nX-Torvane-Mark: v1; "})
    EXPECT_NE(Smtp.Messages()[0].Data.find(Field), std::string::npos) << Field;
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  EXPECT_EQ(R.NewMessages, 1);
  EXPECT_EQ(R.Log.size(), 1u);
}

// Without UIDL there is no telling a kept message from a new one.
TEST_F(MailboxSessionTest, WithoutUidlAKeptMessageIsForwardedAgainAndTheServerCopyStaysUnstamped) {
  const std::string M = SimpleMessage("a@remote.org", "again");
  Pop3.SetMessages({M});
  Pop3.Script("UIDL", Pop3Action::Reply("-ERR no UIDL here"));
  TAccount A = AccountOn(Pop3);
  A.KeepMessages = true;
  Configure({A});
  Scan();
  Scan();
  EXPECT_EQ(Pop3.Messages(), (Lines{M}));
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0].Data, Delivered(M));
  EXPECT_EQ(Got[1].Data, Delivered(M));
}

TEST_F(MailboxSessionTest, SendToListBecomesTheEnvelopeInTableOrderAndNamedInNoHeader) {
  Pop3.SetMessages({SimpleMessage("\"Info Desk\" <info@example.com>", "list")});
  TAccount A = AccountOn(Pop3);
  A.ForwardMethod = 1;
  A.Pop3Domain = "example.com";
  A.SmtpDomain = "local.test";
  A.SendTo = {"zoe", "adam@local.test", "mia@elsewhere.test"};
  Configure({A});
  Scan();
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].RcptTo, (Lines{"zoe@local.test", "adam@local.test", "mia@elsewhere.test"}));
  const std::string Header = Got[0].Header();
  EXPECT_EQ(Header.find("\r\nTo:"), std::string::npos) << Header;
  for (const char* Name : {"zoe", "adam@", "mia@", "Bcc:"}) EXPECT_EQ(Header.find(Name), std::string::npos) << Name;
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

// A forward method other than 0 and 1 (a hand-edited table file) is an error of
// that account: nothing is fetched, nothing reaches the internal server, the mail
// stays; the next account goes on.
TEST_F(MailboxSessionTest, AnUnknownForwardMethodIsAnErrorOfThatAccount) {
  for (const int Method : {2, -1, 7}) {
    SCOPED_TRACE("method " + std::to_string(Method));
    Pop3TestServer Odd("odd", "secret");
    Odd.SetMessages({SimpleMessage("outsider@elsewhere.test", "odd", DateAgo(60), "Cc: a@remote.org\r\n")});
    TAccount Refused = AccountOn(Odd, "Odd");
    Refused.ForwardMethod = Method;
    Pop3.SetMessages({SimpleMessage("a@remote.org", "fine")});
    Configure({Refused, AccountOn(Pop3, "Good")});
    const std::size_t Before = Smtp.MessageCount();
    const auto R = Scan();
    EXPECT_TRUE(Contains(R.Log, "Error while connecting to Odd"));
    EXPECT_TRUE(Odd.Commands().empty()) << "nothing was fetched";
    EXPECT_EQ(Odd.MessageCount(), 1u);
    ASSERT_EQ(Smtp.MessageCount(), Before + 1) << "only the good account's message";
    EXPECT_EQ(Smtp.Messages().back().RcptTo, (Lines{"a@remote.org"}));
    EXPECT_EQ(Pop3.MessageCount(), 0u);
  }
}

TEST_F(MailboxSessionTest, KeepUsernameRewritesToBeforeCcInTheEnvelope) {
  Pop3.SetMessages({SimpleMessage("Ann <ann@example.com>", "rewrite", DateAgo(60), "Cc: bob@example.com\r\n")});
  TAccount A = AccountOn(Pop3);
  A.ForwardMethod = 0;
  A.Pop3Domain = "example.com";
  A.SmtpDomain = "local.test";
  Configure({A});
  Scan();
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].RcptTo, (Lines{"ann@local.test", "bob@local.test"}));
  EXPECT_NE(Got[0].Header().find("ann@local.test"), std::string::npos);
  EXPECT_EQ(Got[0].Header().find("ann@example.com"), std::string::npos);
}

// A server that stops answering at any command ends only that account's session,
// within the (short) limits, and deletes nothing of it.
struct TSilenceCase {
  const char* Name;
  const char* Pop3Command;  // nullptr: the SMTP server is the silent one
  const char* SmtpCommand;
  bool Fails;               // the first account's session ends with an error
  int NewMessages;
};

void PrintTo(const TSilenceCase& C, std::ostream* Os) { *Os << C.Name; }

const TSilenceCase SilenceCases[] = {
    {"Pop3Greeting", "GREETING", nullptr, true, 1}, {"Pop3User", "USER", nullptr, true, 1},
    {"Pop3Pass", "PASS", nullptr, true, 1},         {"Pop3Stat", "STAT", nullptr, true, 1},
    {"Pop3Uidl", "UIDL", nullptr, true, 1},
    {"Pop3List", "LIST", nullptr, true, 1},       {"Pop3Retr", "RETR 1", nullptr, true, 2},
    {"Pop3Dele", "DELE 1", nullptr, true, 2},       {"Pop3Quit", "QUIT", nullptr, true, 2},
    {"SmtpGreeting", nullptr, "GREETING", true, 2}, {"SmtpEhlo", nullptr, "EHLO", true, 2},
    {"SmtpRset", nullptr, "RSET", true, 2},         {"SmtpMail", nullptr, "MAIL", true, 2},
    {"SmtpRcpt", nullptr, "RCPT", true, 2},         {"SmtpData", nullptr, "DATA", true, 2},
    {"SmtpFinalDot", nullptr, ".", true, 2},        {"SmtpQuit", nullptr, "QUIT", false, 2},
};

class SilentServerTest : public MailboxSessionTest, public ::testing::WithParamInterface<TSilenceCase> {};

TEST_P(SilentServerTest, EndsOnlyThatAccountsSessionWithinTheLimits) {
  const TSilenceCase& C = GetParam();
  // Short limits; the servers that do answer answer at once on loopback.
  Limits.emplace(timeouts::Uniform(800ms));
  Pop3TestServer& First = Pop3;
  Pop3TestServer Second("second", "secret");
  First.SetMessages({SimpleMessage("a@remote.org", "first")});
  Second.SetMessages({SimpleMessage("b@remote.org", "second")});
  if (C.Pop3Command) First.Script(C.Pop3Command, Pop3Action::Silence());
  if (C.SmtpCommand) Smtp.Script(C.SmtpCommand, SmtpAction::Silence(), "", 1);
  Configure({AccountOn(First, "First"), AccountOn(Second, "Second")});
  const auto R = Scan();
  Lines Expected;
  if (C.Fails) Expected.push_back("Error while connecting to First");
  Expected.push_back("Scan Done. Results: New Messages: " + std::to_string(C.NewMessages) + " Accounts checked: 2");
  EXPECT_EQ(R.Log, Expected);
  // QUIT is not awaited: the servers may still be ending their sessions.
  ASSERT_TRUE(First.WaitSessionsEnded(1, 10s));
  ASSERT_TRUE(Second.WaitSessionsEnded(1, 10s));
  // A server that never took the QUIT removes nothing either.
  const bool FirstKept = C.Fails || (C.Pop3Command && std::string(C.Pop3Command) == "QUIT");
  EXPECT_EQ(First.MessageCount(), FirstKept ? 1u : 0u);
  EXPECT_EQ(Second.MessageCount(), 0u);
  // Only a silent DELE or QUIT comes after the first account's delivery (a QUIT without
  // an answer fails the session: whether the server removed anything is not known).
  const bool FirstDelivered =
      !C.Fails || (C.Pop3Command && (std::string(C.Pop3Command) == "DELE 1" || std::string(C.Pop3Command) == "QUIT"));
  EXPECT_EQ(Smtp.MessageCount(), FirstDelivered ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(AtEveryCommand, SilentServerTest, ::testing::ValuesIn(SilenceCases),
                         [](const ::testing::TestParamInfo<TSilenceCase>& I) { return std::string(I.param.Name); });

}  // namespace
