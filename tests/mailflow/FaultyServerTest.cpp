// Faulty POP3 servers met in the field, through real scan runs: one table of cases over
// the test server's fault switches, each run with PIPELINING offered and not. For every
// case: what the first scan delivered, what it left on the server and whether the
// account failed (torvane-scan's exit code 3), then the same for the next scan, which
// meets the server as it then is. Whatever the fault, no message is lost: each one
// reaches the internal server whole at least once, and a message is delivered more
// than once only where the case says why.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/scan/PipeliningMemory.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;
using testkit::Pop3Faults;

// Message "m<I>" of a mailbox; Body replaces its one body line.
std::string Message(int I, const std::string& Body = "") {
  std::string M = SimpleMessage("u" + std::to_string(I) + "@remote.org", "m" + std::to_string(I));
  if (!Body.empty()) M = M.substr(0, M.find("\r\n\r\n") + 4) + Body;
  return M;
}

// A body whose "." line a server that does not dot-stuff sends as the end of the
// message, with this much text after it.
std::string BodyWithDotLine(std::size_t Before, std::size_t After) {
  return std::string(Before, 'b') + "\r\n.\r\n" + std::string(After, 'a') + "\r\n";
}

using Arrivals = std::map<std::string, int>;  // subject -> arrivals

struct TScanOutcome {
  bool Failed;
  Arrivals Delivered;  // in that scan
  std::size_t Left;                      // messages on the server afterwards
};

struct TCase {
  const char* Name;
  Pop3Faults Faults;
  bool Keep;                          // keep mode (Pop3KeepMessages, unlimited)
  std::vector<std::string> Mailbox;   // messages 1..n
  bool FaultsInSecondScan;            // the server stays faulty (else it is mended)
  // What the second scan meets in addition (a new message, added before it).
  std::string Added;
  TScanOutcome First;
  TScanOutcome Second;
};

class FaultyServerTest : public MailboxFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool Offered() const { return GetParam(); }
  void SetUp() override {
    MailboxFixture::SetUp();
    // A flight whose replies stop after the first is given up on after 2 s (10 s in
    // production) and read again without pipelining.
    auto Limits20 = timeouts::Uniform(20s);
    Limits20.Pop3.PipelineStall = 2s;
    Limits.emplace(Limits20);
    Pop3.SetPipelining(Offered());
  }

  TScanOutcome Run(std::size_t& Seen) {
    const auto R = Scan();
    TScanOutcome O{R.FailedAccounts > 0, ArrivalsBySubject(Smtp, Seen), Pop3.MessageCount()};
    Seen = Smtp.Messages().size();
    return O;
  }
};

INSTANTIATE_TEST_SUITE_P(Offered, FaultyServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& P) { return P.param ? "Pipelining" : "NoPipelining"; });

std::string Describe(const TScanOutcome& O) {
  std::ostringstream S;
  S << "exit " << (O.Failed ? 3 : 0) << ", delivered {";
  bool First = true;
  for (const auto& [Subject, N] : O.Delivered) {
    S << (First ? "" : ", ") << Subject << (N > 1 ? " x" + std::to_string(N) : "");
    First = false;
  }
  S << "}, left " << O.Left;
  return S.str();
}

TEST_P(FaultyServerTest, NothingIsLostWhateverTheServerGetsWrong) {
  const std::string Cut = BodyWithDotLine(40, 10);        // cut near its end: the length looks right
  const std::string CutEarly = BodyWithDotLine(10, 4000);  // cut far from its end: too short
  // "x1" is as long as "m1": the same size under a reused id.
  const std::string Stranger = SimpleMessage("u1@remote.org", "x1");
  Pop3Faults ExtraAnswer, NoStuffing, QuitRefused, QuitUnanswered, ReuseAfterUnanswered, StatusRewrite, Discard;
  ExtraAnswer.ExtraAnswer = true;
  NoStuffing.NoDotStuffing = true;
  QuitRefused.QuitRefused = true;
  QuitUnanswered.QuitUnanswered = true;
  ReuseAfterUnanswered.QuitUnanswered = ReuseAfterUnanswered.ReuseIds = true;
  StatusRewrite.StatusRewrite = true;
  Discard.DiscardPipelined = true;
  const std::vector<TCase> Cases = {
      // The extra answer is taken for message 3 and found far too short: nothing is
      // delivered while the server answers out of step; mended, everything arrives once.
      {"extra answer", ExtraAnswer, false, {Message(1), Message(2), Message(3)}, false, "",
       {true, {}, 3}, {false, {{"m1", 1}, {"m2", 1}, {"m3", 1}}, 0}},
      // m2 ends at its "." line 10 octets early. Unpipelined it goes out cut; the next
      // reply is body text, so m2 leaves the ledger and comes again whole. Pipelined, the
      // next answer's first line is read before m2 is handed over, and shows the cut: no
      // cut copy goes out. m1 is far too short.
      {"no dot-stuffing", NoStuffing, false, {Message(1, CutEarly), Message(2, Cut), Message(3)}, false, "",
       {true, Offered() ? Arrivals{{"m3", 1}} : Arrivals{{"m2", 1}, {"m3", 1}}, 3},
       {false, {{"m1", 1}, {"m2", 1}}, 0}},
      // QUIT refused: nothing was removed; the next scan deletes the recorded messages
      // unread once TOP shows they are the ones delivered.
      {"QUIT refused", QuitRefused, false, {Message(1), Message(2), Message(3)}, false, "",
       {true, {{"m1", 1}, {"m2", 1}, {"m3", 1}}, 3}, {false, {}, 0}},
      {"QUIT unanswered", QuitUnanswered, false, {Message(1), Message(2)}, false, "",
       {true, {{"m1", 1}, {"m2", 1}}, 0}, {false, {}, 0}},
      // The server gives the new x1 the id of the deleted m1, at the same size: its
      // header mark tells it apart, and it is delivered.
      {"id reused after QUIT unanswered", ReuseAfterUnanswered, false, {Message(1), Message(2)}, true, Stranger,
       {true, {{"m1", 1}, {"m2", 1}}, 0}, {true, {{"x1", 1}}, 0}},
      // Keep mode on a store that adds "Status: RO" once a message is read: the size
      // changes, the mark does not, and nothing arrives again.
      {"Status header rewritten, keep", StatusRewrite, true, {Message(1), Message(2)}, true, "",
       {false, {{"m1", 1}, {"m2", 1}}, 2}, {false, {}, 2}},
      // Pipelined input thrown away: the flight stalls, the session is read again at
      // once without pipelining, and the account is not pipelined again.
      {"pipelined input discarded", Discard, false, {Message(1), Message(2)}, true, Message(3),
       {false, {{"m1", 1}, {"m2", 1}}, 0}, {false, {{"m3", 1}}, 0}},
  };
  std::ostringstream Table;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TAccount A = AccountOn(Pop3, "Office");
    A.KeepMessages = C.Keep;
    Configure({A});
    std::remove((DataDir + "TVN_Ledger_1.db").c_str());
    std::remove((DataDir + PipeliningMemoryFileName(1)).c_str());
    Pop3.SetFaults({});
    Pop3.SetMessages(C.Mailbox);
    Pop3.SetFaults(C.Faults);
    std::size_t Seen = Smtp.Messages().size();
    const TScanOutcome First = Run(Seen);
    if (!C.FaultsInSecondScan) Pop3.SetFaults({});
    if (!C.Added.empty()) Pop3.AddMessage(C.Added);
    const TScanOutcome Second = Run(Seen);
    Pop3.SetFaults({});
    Table << C.Name << (Offered() ? ", pipelining" : "") << ": first scan " << Describe(First) << "; next scan "
          << Describe(Second) << "\n";
    EXPECT_EQ(First.Failed, C.First.Failed);
    EXPECT_EQ(First.Delivered, C.First.Delivered);
    EXPECT_EQ(First.Left, C.First.Left);
    EXPECT_EQ(Second.Failed, C.Second.Failed);
    EXPECT_EQ(Second.Delivered, C.Second.Delivered);
    EXPECT_EQ(Second.Left, C.Second.Left);
  }
  std::cout << Table.str();
}

// A message cut short at an unstuffed "." line arrives whole in the end. Without
// pipelining the cut copy has gone out when the next answer shows the cut, so its record
// is withdrawn; pipelined, the answer behind it (here the NOOP behind the last RETR)
// shows it before delivery.
TEST_P(FaultyServerTest, AMessageCutAtAnUnstuffedDotLineArrivesWholeAtTheNextScan) {
  const std::string Whole = Message(1, BodyWithDotLine(40, 10));
  Configure({AccountOn(Pop3, "Office")});
  Pop3.SetMessages({Whole});
  Pop3.SetFaults([] {
    Pop3Faults F;
    F.NoDotStuffing = true;
    return F;
  }());
  const auto R = Scan();
  EXPECT_EQ(R.FailedAccounts, 1);
  EXPECT_EQ(Smtp.Messages().size(), Offered() ? 0u : 1u);
  if (!Offered()) {
    EXPECT_NE(JournalText().find("is fetched again at the next scan"), std::string::npos) << JournalText();
  }
  Pop3.SetFaults({});
  Scan();
  const auto Got = Smtp.Messages();
  ASSERT_FALSE(Got.empty());
  EXPECT_EQ(Got.back().Data, Delivered(Whole));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

// A server that discards pipelined input: one journal line, the account remembered,
// and the next scan sends every command on its own.
TEST_P(FaultyServerTest, AServerThatDiscardsPipelinedInputIsNoLongerPipelined) {
  if (!Offered()) GTEST_SKIP() << "only a server that offers PIPELINING is pipelined";
  Configure({AccountOn(Pop3, "Office")});
  Pop3.SetMessages({Message(1)});
  Pop3.SetFaults([] {
    Pop3Faults F;
    F.DiscardPipelined = true;
    return F;
  }());
  const auto Started = std::chrono::steady_clock::now();
  const auto R = Scan();
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 30s);
  EXPECT_EQ(R.FailedAccounts, 0);
  EXPECT_EQ(Smtp.Messages().size(), 1u);
  const std::string Journal = JournalText();
  EXPECT_NE(Journal.find("no longer pipelined"), std::string::npos) << Journal;
  EXPECT_TRUE(PipeliningStalled(DataDir, 1, "127.0.0.1", Pop3.Port()));
  Pop3.ClearCommands();
  Pop3.AddMessage(Message(2));
  const auto Again = Scan();
  EXPECT_EQ(Again.FailedAccounts, 0);
  for (const std::size_t Ahead : Pop3.Backlog()) EXPECT_EQ(Ahead, 0u);
  EXPECT_EQ(Smtp.Messages().size(), 2u);
}

// A message stored with CR LF line ends, served with CR CR LF (the server adds a CR to
// every LF): its header block and body stay apart, the stamp lands in the header.
TEST_P(FaultyServerTest, CrCrLfLineEndsAreOneLineEnd) {
  std::string Stored = Message(1, "first body line\r\n\r\nlast body line\r\n");
  std::string Served;
  for (const char C : Stored) {
    if (C == '\n') Served += '\r';
    Served += C;
  }
  Configure({AccountOn(Pop3, "Office")});
  Pop3.SetMessages({Served});
  const auto R = Scan();
  EXPECT_EQ(R.FailedAccounts, 0);
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Data, Delivered(Stored));
}

}  // namespace
