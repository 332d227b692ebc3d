// POP3 pipelining through real scan runs: commands go out ahead of their answers only
// when the server's CAPA lists PIPELINING, never more than the window; what a refused
// message and a cut connection in the middle of a window leave behind; and the same
// mail flow against Dovecot, which offers PIPELINING. Every case runs with the test
// server offering PIPELINING and not, and must give the same deliveries, deletions and
// log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/pop3/Pop3Client.h"
#include "mailflow/EndToEndFixture.h"
#include "mailflow/PipelineWindow.h"
#include "support/Dovecot.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;

// Message I of a mailbox, with Filler octets of body (its subject is "m<I>").
std::string Numbered(int I, std::size_t Filler = 0) {
  std::string M = SimpleMessage("u" + std::to_string(I) + "@remote.org", "m" + std::to_string(I));
  for (std::size_t L = 0; L * 78 < Filler; ++L) M += std::string(76, static_cast<char>('a' + L % 26)) + "\r\n";
  return M;
}

class PipeliningTest : public MailboxFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool Offered() const { return GetParam(); }
  void SetUp() override {
    MailboxFixture::SetUp();
    Pop3.SetPipelining(Offered());
  }
  // Fills the mailbox (with messages 1 to Count, numbered, or with Messages); the sizes
  // the server announces, by message number.
  std::map<int, std::size_t> Fill(int Count, std::size_t Filler = 0) {
    std::vector<std::string> Messages;
    for (int I = 1; I <= Count; ++I) Messages.push_back(Numbered(I, Filler));
    return Fill(Messages);
  }
  std::map<int, std::size_t> Fill(const std::vector<std::string>& Messages) {
    Pop3.SetMessages(Messages);
    std::map<int, std::size_t> Sizes;
    for (std::size_t I = 0; I < Messages.size(); ++I) Sizes[static_cast<int>(I + 1)] = Messages[I].size();
    return Sizes;
  }
};

INSTANTIATE_TEST_SUITE_P(Offered, PipeliningTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& P) { return P.param ? "Pipelining" : "NoPipelining"; });

// Two mailboxes: many small messages (the command bound decides the window) and a few
// large ones (the octet bound does). Commands are batched only when the server offers
// PIPELINING, never beyond the window; the mail flow is the same either way.
TEST_P(PipeliningTest, CommandsAreBatchedOnlyWhenOfferedAndNeverBeyondTheWindow) {
  struct TCase {
    const char* Name;
    int Count;
    std::size_t Filler;
  };
  Configure({AccountOn(Pop3)});
  for (const TCase& C : {TCase{"300 small", 300, 0}, TCase{"12 of 700 KB", 12, 700 * 1024}}) {
    SCOPED_TRACE(C.Name);
    const auto Sizes = Fill(C.Count, C.Filler);
    Pop3.ClearCommands();
    const std::size_t Before = Smtp.MessageCount();
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: " + std::to_string(C.Count) +
                                      " Accounts checked: 1"}));
    EXPECT_EQ(Pop3.MessageCount(), 0u);
    // Delivered highest number first, each once.
    const auto Got = Smtp.Messages();
    ASSERT_EQ(Got.size() - Before, static_cast<std::size_t>(C.Count));
    for (int I = 0; I < C.Count; ++I) EXPECT_EQ(SubjectOf(Got[Before + I].Data), "m" + std::to_string(C.Count - I));

    const Lines Commands = Pop3.Commands();
    const TWindowSeen Seen = WindowsOf(Commands, Pop3.Backlog(), [&](int K) { return Sizes.at(K); });
    if (Offered()) {
      EXPECT_GT(Seen.MostOut, 1u) << "nothing was pipelined";
      EXPECT_TRUE(Seen.WithinWindow) << Seen.Where;
    } else {
      EXPECT_EQ(Seen.MostOut, 1u) << "commands went out without waiting for their answers";
    }
    // Each message retrieved once and deleted once, in the unpipelined order.
    Lines Retrieved, Deleted;
    for (const auto& L : Commands) {
      if (L.rfind("RETR ", 0) == 0) Retrieved.push_back(L.substr(5));
      if (L.rfind("DELE ", 0) == 0) Deleted.push_back(L.substr(5));
    }
    ASSERT_EQ(Retrieved.size(), static_cast<std::size_t>(C.Count));
    for (int I = 0; I < C.Count; ++I) EXPECT_EQ(Retrieved[I], std::to_string(C.Count - I));
    EXPECT_EQ(Deleted, Retrieved);
    EXPECT_EQ(Commands.back(), "QUIT");
  }
}

// The internal server refuses one message in the middle of a window: it stays on the
// POP3 server (no DELE), its neighbours are delivered and deleted, one log line names it.
TEST_P(PipeliningTest, RefusedMessageInTheMiddleOfAWindowStaysAndItsNeighboursGo) {
  std::vector<std::string> Messages;
  for (int I = 1; I <= 9; ++I) Messages.push_back(Numbered(I));
  Messages[4] = SimpleMessage("refused@remote.org", "m5");
  Fill(Messages);
  Configure({AccountOn(Pop3, "Office")});
  Smtp.Script("RCPT", SmtpAction::Reply("550 5.1.1 unknown"), "refused@");
  const auto R = Scan();
  EXPECT_EQ(R.Log, (Lines{"Message <m5@remote.org> of Office refused: SMTP server refused RCPT TO: 550 5.1.1 unknown",
                          "Scan Done. Results: New Messages: 9 Accounts checked: 1"}));
  EXPECT_EQ(Pop3.Messages(), (Lines{Messages[4]}));
  const Lines Commands = Pop3.Commands();
  EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "DELE 5"), 0);
  for (int K : {9, 6, 4, 1}) EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "DELE " + std::to_string(K)), 1);
  EXPECT_EQ(Smtp.MessageCount(), 8u);
}

// The connection breaks in the middle of a window (the server drops it halfway through
// a message it was streaming): nothing is deleted, since no QUIT reached the server, and
// the next scan delivers only what had not arrived, nothing twice.
TEST_P(PipeliningTest, ConnectionCutInTheMiddleOfAWindowDeletesNothingAndRepeatsNothing) {
  Fill(10, 20 * 1024);
  Configure({AccountOn(Pop3, "Office")});
  Pop3.Script("RETR 4", Pop3Action::SendThenDrop("+OK 20000 octets\r\nFrom: half@remote.org\r\nSubj"));
  const auto R = Scan();
  // Unpipelined, messages 10 to 5 arrive before the cut; pipelined, the client may learn
  // of it sooner (writing a DELE into the closed connection).
  ASSERT_EQ(R.Log.size(), 2u);
  EXPECT_EQ(R.Log[0], "Error while connecting to Office");
  EXPECT_EQ(Pop3.MessageCount(), 10u) << "a deletion took effect without QUIT";
  const std::size_t Arrived = Smtp.MessageCount();
  if (Offered()) {
    EXPECT_LE(Arrived, 6u);
  } else {
    EXPECT_EQ(Arrived, 6u);
  }

  Pop3.ClearScript();
  const auto Again = Scan();
  EXPECT_EQ(LastScan(Again.Log), (Lines{"Scan Done. Results: New Messages: " + std::to_string(10 - Arrived) +
                                        " Accounts checked: 1"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  const std::map<std::string, int> Times = ArrivalsBySubject(Smtp);
  EXPECT_EQ(Times.size(), 10u);
  for (const auto& [Subject, N] : Times) EXPECT_EQ(N, 1) << Subject << " delivered " << N << " times";
}

// The round trips around the retrievals: with PIPELINING in the CAPA answer before the
// sign-in, USER and PASS go out together, then STAT, UIDL and LIST (nothing follows PASS
// before its answer), and the last DELE goes out with QUIT. Without it, every command waits for the answer before it.
TEST_P(PipeliningTest, SignInListingAndQuitShareTheirRoundTripsOnlyWhenOffered) {
  Fill(3);
  Configure({AccountOn(Pop3)});
  Trace.clear();
  const auto R = Scan();
  EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  // The client's lines written between two server lines: one flight each.
  std::vector<Lines> Flights(1);
  for (const auto& Line : Trace) {
    if (Line.find("POP3 ") == std::string::npos) continue;  // the SMTP side
    const std::size_t C = Line.find("C: "), S = Line.find("S: ");
    if (C != std::string::npos && (S == std::string::npos || C < S)) {
      Flights.back().push_back(Line.substr(C + 3));
    } else if (S != std::string::npos && !Flights.back().empty()) {
      Flights.emplace_back();
    }
  }
  if (Flights.back().empty()) Flights.pop_back();
  const Lines SignIn{"USER user", "PASS ********"};
  const Lines Listing{"STAT", "UIDL", "LIST"};
  const Lines Ending{"DELE 1", "QUIT"};
  if (Offered()) {
    EXPECT_EQ(Flights.front(), Lines{"CAPA"});
    const auto SignInFlight = std::find(Flights.begin(), Flights.end(), SignIn);
    ASSERT_NE(SignInFlight, Flights.end()) << "USER and PASS apart, or more behind PASS";
    ASSERT_NE(SignInFlight + 1, Flights.end());
    EXPECT_EQ(*(SignInFlight + 1), Listing) << "the listing is not one flight after the sign-in";
    EXPECT_EQ(Flights.back(), Ending);
    const Lines Commands = Pop3.Commands();
    EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "CAPA"), 1) << "CAPA asked again";
  } else {
    for (const auto& F : Flights) EXPECT_EQ(F.size(), 1u) << F.front() << " went out with another command";
  }
}

// A server seen before that listed PIPELINING: CAPA, USER and PASS go out in one flight,
// then STAT, UIDL and LIST; an empty mailbox's QUIT is not awaited (2.5 round trips
// after the connection, the greeting's half included), a one-message mailbox takes
// 4.5 (RETR with the NOOP behind it, then DELE with QUIT). A server that never listed
// it is never sent anything ahead.
TEST_P(PipeliningTest, AServerSeenBeforeSignsInInOneFlight) {
  Configure({AccountOn(Pop3)});
  Scan();  // the first meeting: the server's CAPA answer is remembered
  const auto Flights = [this] {
    std::vector<Lines> Out(1);
    for (const auto& Line : Trace) {
      if (Line.find("POP3 ") == std::string::npos) continue;
      const std::size_t C = Line.find("C: "), S = Line.find("S: ");
      if (C != std::string::npos && (S == std::string::npos || C < S)) Out.back().push_back(Line.substr(C + 3));
      else if (S != std::string::npos && !Out.back().empty()) Out.emplace_back();
    }
    if (Out.back().empty()) Out.pop_back();
    return Out;
  };
  for (const int Messages : {0, 1}) {
    SCOPED_TRACE(std::to_string(Messages) + " messages");
    Fill(Messages);
    Trace.clear();
    const auto R = Scan();
    EXPECT_EQ(R.FailedAccounts, 0);
    EXPECT_EQ(Pop3.MessageCount(), 0u);
    const std::vector<Lines> Got = Flights();
    if (!Offered()) {
      for (const auto& F : Got) EXPECT_EQ(F.size(), 1u) << F.front() << " went out with another command";
      continue;
    }
    std::vector<Lines> Want{{"CAPA", "USER user", "PASS ********"}, {"STAT", "UIDL", "LIST"}};
    if (Messages == 1) {
      Want.push_back({"RETR 1", "NOOP"});
      Want.push_back({"DELE 1", "QUIT"});
    } else {
      Want.push_back({"QUIT"});
    }
    EXPECT_EQ(Got, Want);
    // QUIT's answer is read only when it commits a deletion.
    std::size_t QuitAnswers = 0;
    for (const auto& Line : Trace) QuitAnswers += Line.find("POP3 S: +OK bye") != std::string::npos;
    EXPECT_EQ(QuitAnswers, Messages == 1 ? 1u : 0u);
  }
}

// The last DELE refused, or the connection dropped while its answer is due (pipelined,
// it went out with QUIT): the session fails with one error line, as it does unpipelined.
// Refused, the message stays on the server and in the delivery ledger while the other
// deletions stand (pipelined; unpipelined the refusal comes before QUIT, so nothing of
// that session is deleted). Dropped, nothing is deleted. Either way the next scan deletes
// what is left unseen, and every message is delivered exactly once.
TEST_P(PipeliningTest, ALastDeleRefusedOrDroppedFailsTheSessionAndNothingIsFetchedAgain) {
  struct TCase {
    const char* Name;
    Pop3Action Action;
    std::size_t Left;
  };
  const TCase Cases[] = {
      {"refused", Pop3Action::Reply("-ERR not now"), Offered() ? 1u : 4u},
      {"dropped", Pop3Action::DropConnection(), 4u},
  };
  Pop3.SetNumberIds(true);
  Configure({AccountOn(Pop3, "Office")});
  std::size_t Seen = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Fill(4);
    Pop3.Script("DELE 1", C.Action);
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log), (Lines{"Error while connecting to Office",
                                      "Scan Done. Results: New Messages: 4 Accounts checked: 1"}));
    EXPECT_EQ(Pop3.MessageCount(), C.Left);
    Pop3.ClearScript();
    Pop3.ClearCommands();
    const auto Again = Scan();
    EXPECT_EQ(LastScan(Again.Log), (Lines{"Scan Done. Results: New Messages: 0 Accounts checked: 1"}));
    EXPECT_EQ(Pop3.MessageCount(), 0u);
    const Lines Commands = Pop3.Commands();
    EXPECT_EQ(std::count_if(Commands.begin(), Commands.end(), [](const std::string& L) { return L.rfind("RETR", 0) == 0; }),
              0)
        << "a message was fetched again";
    const std::map<std::string, int> Times = ArrivalsBySubject(Smtp, Seen);
    Seen = Smtp.Messages().size();
    EXPECT_EQ(Times.size(), 4u);
    for (const auto& [Subject, N] : Times) EXPECT_EQ(N, 1) << Subject << " delivered " << N << " times";
  }
}

// A "-ERR" to a command that went out ahead fails the session as it does unpipelined:
// one error line, nothing deleted.
TEST_P(PipeliningTest, ARefusalOfAPipelinedCommandFailsTheSession) {
  Fill(6);
  Configure({AccountOn(Pop3, "Office")});
  for (const char* Refused : {"RETR 3", "DELE 5"}) {
    SCOPED_TRACE(Refused);
    Pop3.ClearScript();
    Pop3.Script(Refused, Pop3Action::Reply("-ERR not now"));
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log)[0], "Error while connecting to Office");
    EXPECT_EQ(Pop3.MessageCount(), 6u);
  }
  Pop3.ClearScript();
  Scan();
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  const std::map<std::string, int> Times = ArrivalsBySubject(Smtp);
  EXPECT_EQ(Times.size(), 6u);
  for (const auto& [Subject, N] : Times) EXPECT_EQ(N, 1) << Subject << " delivered " << N << " times";
}

// Dovecot offers PIPELINING: a mailbox of small and large messages arrives whole, in
// order, and the trace shows RETR commands written ahead of their answers.
class PipeliningDovecotTest : public ScanFixture {};

TEST_F(PipeliningDovecotTest, DovecotMailboxArrivesWholeThroughThePipeline) {
  TORVANE_REQUIRE_DOVECOT();
  testkit::Dovecot Server("mailuser", "pop-secret");
  std::vector<std::string> Messages;
  for (int I = 1; I <= 40; ++I) Messages.push_back(Numbered(I, I % 10 == 0 ? 900 * 1024 : 0));
  for (const auto& M : Messages) Server.AddMessage(testkit::Dovecot::Stored(M));
  TAccount A;
  A.Name = "Dovecot";
  A.Port = Server.Port();
  A.User = Server.User();
  A.Password = Server.Password();
  A.Pop3Domain = A.SmtpDomain = "remote.org";
  Configure({A});
  const auto R = Scan();
  EXPECT_EQ(R.Log, (Lines{"Scan Done. Results: New Messages: 40 Accounts checked: 1"})) << Server.Log();
  EXPECT_TRUE(Server.WaitMessageCount(0, 10s));
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 40u);
  for (int I = 0; I < 40; ++I) EXPECT_EQ(Got[I].Data, Delivered(Messages[39 - I]));
  // Two RETR lines in a row in the trace: the second went out before the first's answer.
  bool Ahead = false;
  for (std::size_t I = 1; I < Trace.size(); ++I)
    Ahead = Ahead || (Trace[I - 1].find("C: RETR ") != std::string::npos && Trace[I].find("C: RETR ") != std::string::npos);
  EXPECT_TRUE(Ahead) << "no RETR went out ahead";
}

}  // namespace
