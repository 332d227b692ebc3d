// TPop3Client against the loopback POP3 test server: the command sequence, dot-unstuffing
// and line ends, negative replies, silence, over-long lines, and the two ways to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/message/MailMessage.h"
#include "engine/pop3/Pop3Client.h"
#include "mailflow/PipelineWindow.h"
#include "support/Pop3TestServer.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;
using testkit::Pop3Action;
using testkit::Pop3TestServer;

// CR LF line ends throughout, and a final line end when the message lacks one: what
// the client hands on for a message the server holds as Raw.
// What the client hands on for a stored message: every line end CR LF, where a lone LF
// and a run of CR before LF (CR CR LF) are line ends too; a CR elsewhere stays.
std::string Normalised(const std::string& Raw) {
  std::string Out;
  for (std::size_t I = 0; I < Raw.size(); ++I) {
    if (Raw[I] == '\n') {
      while (!Out.empty() && Out.back() == '\r') Out.pop_back();
      Out += '\r';
    }
    Out += Raw[I];
  }
  if (!Out.empty() && Out.back() != '\n') Out += "\r\n";
  return Out;
}

class Pop3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Client.Host = "127.0.0.1";
    Client.Port = Server.Port();
    Client.Username = Server.User();
    Client.SetPassword(Server.Password());
    Client.Timeouts = timeouts::Uniform(10s).Pop3;
  }
  void ShortLimits() { Client.Timeouts = timeouts::Uniform(300ms).Pop3; }

  std::string RetrieveBytes(int Number, std::size_t* Calls = nullptr) {
    std::string Got;
    std::size_t N = 0;
    Client.Retrieve(Number, [&](const char* D, std::size_t L) {
      Got.append(D, L);
      ++N;
    });
    if (Calls) *Calls = N;
    return Got;
  }

  // Connects and goes on through STAT (1), RETR 1 (2) and DELE 1 (3) up to Step; true
  // when that raised an error of type E.
  template <typename E>
  bool RaisesUpTo(int Step) {
    try {
      Client.Connect();
      if (Step >= 1) Client.CheckMessages();
      if (Step >= 2) Client.Retrieve(1, [](const char*, std::size_t) {});
      if (Step >= 3) Client.Delete(1);
    } catch (const E&) {
      return true;
    }
    return false;
  }

  Pop3TestServer Server;
  TPop3Client Client;
};

TEST_F(Pop3ClientTest, SessionSendsTheCommandsInOrderAndQuitCommitsDeletion) {
  Server.SetMessages({"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n"});
  Client.Connect();
  ASSERT_TRUE(Client.Connected());
  EXPECT_EQ(Client.CheckMessages(), 2);
  EXPECT_EQ(RetrieveBytes(2), "Subject: two\r\n\r\nsecond\r\n");
  Client.Delete(2);
  Client.Quit();
  EXPECT_FALSE(Client.Connected());
  ASSERT_TRUE(Server.WaitSessionsEnded(1, 10s));
  EXPECT_EQ(Server.Commands(), (std::vector<std::string>{"CAPA", "USER user", "PASS secret", "STAT", "LIST 2", "RETR 2", "DELE 2", "QUIT"}));
  EXPECT_EQ(Server.Messages(), (std::vector<std::string>{"Subject: one\r\n\r\nfirst\r\n"}));
}

TEST_F(Pop3ClientTest, DropSendsNoQuitAndTheServerKeepsMarkedMessages) {
  Server.SetMessages({"A: 1\r\n\r\nx\r\n"});
  Client.Connect();
  Client.Delete(1);
  Client.Drop();
  ASSERT_TRUE(Server.WaitSessionsEnded(1, 10s));
  EXPECT_EQ(Server.Commands().back(), "DELE 1");
  EXPECT_EQ(Server.MessageCount(), 1u);
}

TEST_F(Pop3ClientTest, QuitDoesNotWaitForTheReply) {
  // With the long limits of SetUp, a Quit that awaited the answer would hang here.
  Server.Script("QUIT", Pop3Action::Silence());
  Client.Connect();
  Client.Quit();
  EXPECT_FALSE(Client.Connected());
  ASSERT_TRUE(Server.WaitSessionsEnded(1, 10s));
  EXPECT_EQ(Server.Commands().back(), "QUIT");
}

TEST_F(Pop3ClientTest, EmptyMailboxCountsZero) {
  Client.Connect();
  EXPECT_EQ(Client.CheckMessages(), 0);
  Client.Quit();
}

// Dot-unstuffing and line ends, one message per case.
struct TBodyCase {
  const char* Name;
  std::string Raw;
};

TEST_F(Pop3ClientTest, UnstuffsAndNormalisesLineEnds) {
  std::string Binary = "Subject: bin\r\n\r\n";
  for (int C = 1; C < 256; ++C)
    if (C != '\n') Binary += static_cast<char>(C);
  Binary += "\r\n";
  Binary += std::string("nul\0inside\r\n", 12);
  const std::vector<TBodyCase> Cases = {
      {"plain", "Subject: a\r\n\r\nbody\r\n"},
      {"dot lines", "Subject: a\r\n\r\n.\r\n..\r\n.x\r\n...\r\nend\r\n"},
      {"dot lines with lone LF", "Subject: a\n\n.\n..\n.x\nend\n"},
      {"mixed line ends", "Subject: a\r\nX: b\n\r\nline\nline\r\n\n"},
      {"no final line end", "Subject: a\r\n\r\nlast line"},
      {"final dot without line end", "Subject: a\r\n\r\n."},
      {"dot then CR", "Subject: a\r\n\r\n.\rx\r\n"},
      {"bare CR inside lines", "Subject: a\r\n\r\na\rb\r\n\rx\r\n"},
      {"CR CR LF line ends", "Subject: a\r\r\nX: b\r\r\n\r\r\nbody\r\r\n\r\r\n.\r\r\nend\r\r\r\n"},
      {"empty lines only", "\r\n\r\n\r\n"},
      {"8-bit and control bytes", Binary},
      {"long line", "Subject: a\r\n\r\n" + std::string(200000, 'L') + "\r\n.\r\n"},
  };
  std::vector<std::string> Raw;
  for (const auto& C : Cases) Raw.push_back(C.Raw);
  Server.SetMessages(Raw);
  Client.Connect();
  for (std::size_t I = 0; I < Cases.size(); ++I)
    EXPECT_EQ(RetrieveBytes(static_cast<int>(I + 1)), Normalised(Cases[I].Raw)) << Cases[I].Name;
  // The connection is still in step after all those answers.
  EXPECT_EQ(Client.CheckMessages(), static_cast<int>(Cases.size()));
  Client.Quit();
}

TEST_F(Pop3ClientTest, LargeMessageWithDotsAtEveryBoundaryArrivesWholeInLargeChunks) {
  // Lines of every length with leading dots, spread over many reads, so that line
  // starts, stuffed dots and CR LF pairs fall on read boundaries.
  std::mt19937 Rng(42);
  std::string Raw = "Subject: big\r\n\r\n";
  while (Raw.size() < 3 * 1024 * 1024) {
    const std::size_t Len = Rng() % 300;
    std::string Line(Len, 'a' + static_cast<char>(Rng() % 26));
    if (Rng() % 4 == 0) Line.insert(0, Rng() % 2 ? "." : "..");
    Raw += Line + (Rng() % 8 == 0 ? "\n" : "\r\n");
  }
  Server.SetMessages({Raw});
  Client.Connect();
  std::size_t Calls = 0;
  const std::string Got = RetrieveBytes(1, &Calls);
  EXPECT_TRUE(Got == Normalised(Raw)) << "the unstuffed message differs (" << Got.size() << " bytes)";
  // Large chunks, never one call per line.
  EXPECT_LT(Calls, Got.size() / 16384 + 4);
  EXPECT_GE(Client.OctetsRetrieved(), Raw.size());
  Client.Quit();
}

TEST_F(Pop3ClientTest, RetrieveLoadsTheMessageComponent) {
  const std::string Raw =
      "From: \"Ann Example\" <ann@example.org>\r\nTo: bob@example.org, carl@example.org\r\n"
      "Subject: x\r\n\r\n.leading dot\r\n";
  Server.SetMessages({Raw});
  Client.Connect();
  TMailMessage M;
  Client.Retrieve(1, M);
  EXPECT_EQ(M.From().Address, "ann@example.org");
  ASSERT_EQ(M.To().size(), 2u);
  EXPECT_EQ(M.To()[1].Address, "carl@example.org");
  EXPECT_EQ(M.RawSize(), Raw.size());
  std::string Body;
  M.ReadBody([&](std::string_view S) { Body.append(S); });
  EXPECT_EQ(Body, ".leading dot\r\n");
  Client.Quit();
}

// Every refusal raises, drops the connection and sends no QUIT; also with PIPELINING
// offered, where USER, PASS and the listing go out together.
struct TRefusalCase {
  const char* Name;
  const char* Command;  // scripted command
  int Step;             // 0 connect, 1 STAT, 2 LIST 1 and RETR 1, 3 DELE 1
};

TEST_F(Pop3ClientTest, NegativeRepliesRaiseAndDrop) {
  const TRefusalCase Cases[] = {
      {"greeting", nullptr, 0}, {"USER", "USER", 0}, {"PASS", "PASS", 0},
      {"STAT", "STAT", 1},      {"LIST", "LIST 1", 2}, {"RETR", "RETR 1", 2}, {"DELE", "DELE 1", 3},
  };
  int Sessions = 0;
  for (const bool Pipelining : {false, true})
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Name) + (Pipelining ? ", PIPELINING" : ""));
    Server.SetPipelining(Pipelining);
    Server.ClearScript();
    Server.ClearCommands();
    Server.SetMessages({"S: x\r\n\r\nx\r\n"});
    if (C.Command) Server.Script(C.Command, Pop3Action::Reply("-ERR no"));
    else Server.SetGreeting("-ERR go away");
    Client.SetPassword(Server.Password());
    EXPECT_TRUE(RaisesUpTo<EPop3Error>(C.Step));
    EXPECT_FALSE(Client.Connected());
    ASSERT_TRUE(Server.WaitSessionsEnded(++Sessions, 10s));
    for (const auto& Line : Server.Commands()) EXPECT_NE(Line, "QUIT");
    EXPECT_EQ(Server.MessageCount(), 1u);
    Server.SetGreeting("+OK ready");
  }
}

TEST_F(Pop3ClientTest, UnreadableStatOrListAnswerRaises) {
  Server.Script("STAT", Pop3Action::Reply("+OK many"));
  Client.Connect();
  EXPECT_THROW(Client.CheckMessages(), EPop3Error);
  Server.ClearScript();
  Server.SetMessages({"S: x\r\n\r\nx\r\n"});
  for (const char* Answer : {"+OK", "+OK 1", "+OK 2 100", "+OK 1 big", "+OK 1 99999999999999999999999"}) {
    SCOPED_TRACE(Answer);
    Server.Script("LIST 1", Pop3Action::Reply(Answer));
    Client.SetPassword(Server.Password());
    Client.Connect();
    EXPECT_THROW(RetrieveBytes(1), EPop3Error);
    EXPECT_FALSE(Client.Connected());
  }
  for (const auto& Line : Server.Commands()) EXPECT_NE(Line, "RETR 1");
}

// A refusal carries the server's words, fit for a terminal, the journal and the
// activity log: control characters (an escape sequence, a bell) shown as '?', and
// bounded.
TEST_F(Pop3ClientTest, ARefusalCarriesTheServersWordsCleanedAndBounded) {
  const std::string Words = "-ERR quota\x1b[2J\x07 " + std::string(300, 'x');
  Server.Script("STAT", Pop3Action::Reply(Words));
  Client.Connect();
  try {
    Client.CheckMessages();
    ADD_FAILURE() << "STAT was not refused";
  } catch (const EPop3Error& E) {
    EXPECT_EQ(std::string(E.what()),
              "POP3 server refused STAT: " + ("-ERR quota?[2J? " + std::string(300, 'x')).substr(0, 200) + "...");
  }
  EXPECT_FALSE(Client.Connected());
}

// One LIST gives every message's size. An answer that is refused, or that does not
// list exactly the messages 1 to STAT's count, gives none (the caller asks LIST k per
// message then); the session goes on either way. The sizes bound the retrievals as
// LIST k did.
TEST_F(Pop3ClientTest, OneListGivesEverySizeOrNoneAndBoundsTheRetrieval) {
  const std::string M1 = "Subject: one\r\n\r\n1\r\n", M2 = "Subject: two\r\n\r\ntwo\r\n";
  Server.SetMessages({M1, M2});
  Client.Connect();
  ASSERT_EQ(Client.CheckMessages(), 2);
  EXPECT_EQ(Client.MessageSizes(2), (std::vector<std::uint64_t>{M1.size(), M2.size()}));
  Client.Quit();

  const std::string Unusable[] = {
      "-ERR not without a number",
      "+OK\r\n1 10\r\n.",                      // a message missing
      "+OK\r\n1 10\r\n2 20\r\n3 30\r\n.",  // one more than STAT counted
      "+OK\r\n1 10\r\n1 11\r\n.",            // one listed twice
      "+OK\r\n1 10\r\n2 big\r\n.",           // a size that is no number
      "+OK\r\n2 20\r\n0 10\r\n.",            // message 0
  };
  for (const auto& Answer : Unusable) {
    SCOPED_TRACE(Answer);
    Server.ScriptExact("LIST", Pop3Action::Reply(Answer));
    Client.SetPassword(Server.Password());
    Client.Connect();
    ASSERT_EQ(Client.CheckMessages(), 2);
    EXPECT_EQ(Client.MessageSizes(2), std::nullopt);
    EXPECT_TRUE(Client.Connected());
    EXPECT_EQ(Client.MessageSize(2), M2.size()) << "the conversation goes on in step";
    Client.Quit();
  }

  // A size the server understated bounds the retrieval, as LIST k did.
  Server.ClearScript();
  Server.ScriptExact("LIST", Pop3Action::Reply("+OK\r\n1 3\r\n2 4\r\n."));
  std::string Big = "Subject: big\r\n\r\n";
  while (Big.size() < 1024 * 1024) Big += std::string(998, 'b') + "\r\n";
  Server.SetMessages({Big, M2});
  Client.SetPassword(Server.Password());
  Client.Connect();
  ASSERT_EQ(Client.CheckMessages(), 2);
  const auto Sizes = Client.MessageSizes(2);
  ASSERT_TRUE(Sizes.has_value());
  std::uint64_t Received = 0;
  try {
    Client.Retrieve(1, (*Sizes)[0], [&Received](const char*, std::size_t L) { Received += L; });
    ADD_FAILURE() << "retrieved whole";
  } catch (const EMessageTooLarge& E) {
    EXPECT_NE(std::string(E.what()).find("grew past the size the server announced for it (3 octets)"),
              std::string::npos)
        << E.what();
  }
  EXPECT_LE(Received, TPop3Client::AllowedSize(3) + 2 * 1024 * 1024);
  for (const auto& Line : Server.Commands()) EXPECT_NE(Line, "LIST 1");
}

// Every retrieval is bounded by the size LIST announced (plus the margin) and by the
// maximum message size; the error says which bound was hit. A message over the maximum
// by its announced size is not retrieved at all, and the session can go on.
TEST_F(Pop3ClientTest, RetrievalStopsAtTheAnnouncedSizeOrTheMaximum) {
  constexpr std::uint64_t MB = 1024 * 1024;
  const std::string Small = "Subject: small\r\n\r\nbody\r\n";
  std::string Dots = "Subject: dots\r\n\r\n";
  while (Dots.size() < MB) Dots += ".\r\n";  // every line stuffed: a third more on the wire
  std::string Big = "Subject: big\r\n\r\n";
  while (Big.size() < 8 * MB) Big += std::string(998, 'b') + "\r\n";
  struct TCase {
    const char* Name;
    std::string Message;
    std::uint64_t Max;  // MaxMessageSize
    std::optional<Pop3Action> List, Retr;
    const char* Error;    // nullptr: retrieved whole
    bool Retrieved;       // RETR was sent
    std::uint64_t Bound;  // the bound that was hit
  };
  const TCase Cases[] = {
      {"within both bounds", Small, MB, {}, {}, nullptr, true, 0},
      {"dot-stuffing does not count", Dots, 2 * MB, {}, {}, nullptr, true, 0},
      {"no maximum of its own", Big, 0, {}, {}, nullptr, true, 0},
      {"RETR that never ends", Small, 0, {}, Pop3Action::SendThenEndless("+OK\r\nSubject: x\r\n\r\n"),
       "grew past the size the server announced for it (", true, TPop3Client::AllowedSize(Small.size())},
      {"RETR larger than LIST said", Big, 0, Pop3Action::Reply("+OK 1 100"), {},
       "grew past the size the server announced for it (100 octets)", true, TPop3Client::AllowedSize(100)},
      {"announced over the maximum", Big, MB, {}, {},
       "is larger than the maximum message size (MaxMessageSize) of 1 MB: the server announces", false, 0},
      {"endless RETR under a maximum below the margin", Small, MB, Pop3Action::Reply("+OK 1 900000"),
       Pop3Action::SendThenEndless("+OK\r\nSubject: x\r\n\r\n"),
       "grew past the maximum message size (MaxMessageSize) of 1 MB", true, MB},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearScript();
    Server.ClearCommands();
    Server.SetMessages({C.Message});
    if (C.List) Server.Script("LIST 1", *C.List);
    if (C.Retr) Server.Script("RETR 1", *C.Retr);
    Client.MaxMessageSize = C.Max;
    Client.SetPassword(Server.Password());
    Client.Connect();
    std::uint64_t Received = 0;
    auto Count = [&Received](const char*, std::size_t L) { Received += L; };
    if (!C.Error) {
      EXPECT_NO_THROW(Client.Retrieve(1, Count));
      EXPECT_EQ(Received, C.Message.size());
    } else {
      try {
        Client.Retrieve(1, Count);
        ADD_FAILURE() << "retrieved whole";
      } catch (const EEngineError& E) {
        EXPECT_NE(std::string(E.what()).find(C.Error), std::string::npos) << E.what();
        // Over the maximum by its announced size: refused for good, unread. Outgrown
        // during RETR: the retrieval is broken off.
        if (C.Retrieved) EXPECT_NE(dynamic_cast<const EMessageTooLarge*>(&E), nullptr);
        else EXPECT_NE(dynamic_cast<const EMessageRefused*>(&E), nullptr);
      }
      // What was handed on stays within the bound, one read's worth aside.
      EXPECT_LE(Received, C.Bound + 2 * MB);
      // Broken off in the middle of RETR, the connection is gone; refused before it,
      // the session goes on.
      EXPECT_EQ(Client.Connected(), !C.Retrieved);
    }
    Client.Quit();
    const auto Commands = Server.Commands();
    EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "RETR 1"), C.Retrieved ? 1 : 0);
    EXPECT_EQ(Server.MessageCount(), 1u);
  }
}

// The spool never eats into the reserve of free disk space: retrieval stops with that reason.
TEST_F(Pop3ClientTest, RetrievalStopsWhenTheDiskIsNearlyFull) {
  testkit::TempRoot Root;
  std::string Body;
  while (Body.size() < 3 * TMailMessage::SpoolThreshold) Body += std::string(998, 'b') + "\r\n";
  Server.SetMessages({"Subject: big\r\n\r\n" + Body});
  Client.Connect();
  TMailMessage M;
  M.SetSpoolReserve(UINT64_MAX / 2);  // more than any disk has free
  try {
    Client.Retrieve(1, M);
    ADD_FAILURE() << "spooled into the reserve";
  } catch (const EMessageError& E) {
    EXPECT_NE(std::string(E.what()).find("Not enough free disk space for the message"), std::string::npos) << E.what();
  }
  M.Clear();
  M.SetSpoolReserve(0);
  Client.Drop();
  Client.SetPassword(Server.Password());
  Client.Connect();
  Client.Retrieve(1, M);
  EXPECT_TRUE(M.Spooled());
  EXPECT_EQ(M.BodySize(), Body.size());
}

// A server that stops answering (or drops) at any point ends the session within the limits.
struct TSilenceCase {
  const char* Name;
  const char* Command;
  Pop3Action Action;
  int Step;
};

TEST_F(Pop3ClientTest, SilenceOrDropAtAnyPointFailsWithinTheLimits) {
  const TSilenceCase Cases[] = {
      {"silent at USER", "USER", Pop3Action::Silence(), 0},
      {"silent at PASS", "PASS", Pop3Action::Silence(), 0},
      {"silent at STAT", "STAT", Pop3Action::Silence(), 1},
      {"silent at LIST", "LIST 1", Pop3Action::Silence(), 2},
      {"silent at RETR", "RETR 1", Pop3Action::Silence(), 2},
      {"silent in the middle of RETR data", "RETR 1",
       Pop3Action::SendThenSilence("+OK\r\nSubject: x\r\n\r\nhalf a mess"), 2},
      {"silent before the final dot", "RETR 1", Pop3Action::SendThenSilence("+OK\r\nS: x\r\n\r\nbody\r\n"), 2},
      {"drop in the middle of RETR data", "RETR 1", Pop3Action::SendThenDrop("+OK\r\nS: x\r\n\r\nhal"), 2},
      {"silent at DELE", "DELE 1", Pop3Action::Silence(), 3},
      {"drop at DELE", "DELE 1", Pop3Action::DropConnection(), 3},
  };
  ShortLimits();
  int Sessions = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearScript();
    Server.SetMessages({"S: x\r\n\r\nx\r\n"});
    Server.Script(C.Command, C.Action);
    Client.SetPassword(Server.Password());
    EXPECT_TRUE(RaisesUpTo<EEngineError>(C.Step));
    EXPECT_FALSE(Client.Connected());
    ASSERT_TRUE(Server.WaitSessionsEnded(++Sessions, 10s));
    EXPECT_EQ(Server.MessageCount(), 1u);
  }
}

TEST_F(Pop3ClientTest, ConnectFailsOnAClosedPort) {
  ShortLimits();
  std::uint16_t Closed;
  {
    Pop3TestServer Gone;
    Closed = Gone.Port();
  }
  Client.Port = Closed;
  EXPECT_THROW(Client.Connect(), ENetError);
  EXPECT_FALSE(Client.Connected());
}

TEST_F(Pop3ClientTest, LineOverTheBoundEndsTheSession) {
  const std::string Huge(TPop3Client::MaxMessageLine + 10, 'x');
  Server.SetMessages({"S: x\r\n\r\n" + Huge + "\r\n", "S: y\r\n\r\n" + std::string(TPop3Client::MaxMessageLine - 2, 'y') + "\r\n"});
  Client.Connect();
  EXPECT_EQ(RetrieveBytes(2).size(), 8 + TPop3Client::MaxMessageLine);  // the longest line allowed passes
  try {
    RetrieveBytes(1);
    ADD_FAILURE() << "an over-long line was accepted";
  } catch (const ENetError& E) {
    EXPECT_STREQ(E.what(), "Line too long");
  }
  EXPECT_FALSE(Client.Connected());
}

TEST_F(Pop3ClientTest, LineEndsInUserNameOrPasswordAreNeverSent) {
  const struct {
    std::string User, Password;
  } Cases[] = {{"user\r\nDELE 1", "secret"}, {"user", "secret\r\nDELE 1"}, {"user\nQUIT", "secret"},
               {"user", std::string("sec\0ret", 7)}};
  Server.SetMessages({"S: x\r\n\r\nx\r\n"});
  for (const auto& C : Cases) {
    Client.Username = C.User;
    Client.SetPassword(C.Password);
    EXPECT_THROW(Client.Connect(), EPop3Error);
    EXPECT_FALSE(Client.Connected());
  }
  for (const auto& Line : Server.Commands()) EXPECT_EQ(Line.find("DELE"), std::string::npos) << Line;
  EXPECT_EQ(Server.MessageCount(), 1u);
}

TEST_F(Pop3ClientTest, ConnectedIsFalseOnceTheServerHasGone) {
  Server.Script("PASS", Pop3Action::SendThenDrop("+OK logged in"));
  Client.Connect();
  ASSERT_TRUE(Server.WaitSessionsEnded(1, 10s));
  EXPECT_FALSE(Client.Connected());
}

TEST_F(Pop3ClientTest, TheClientServesOneAccountAfterAnother) {
  Pop3TestServer Other("other", "pw2");
  Other.SetMessages({"S: o\r\n\r\no\r\n", "S: p\r\n\r\np\r\n"});
  Server.SetMessages({"S: s\r\n\r\ns\r\n"});
  Client.Connect();
  EXPECT_EQ(Client.CheckMessages(), 1);
  Client.Quit();
  Client.Port = Other.Port();
  Client.Username = "other";
  Client.SetPassword("pw2");
  Client.Connect();
  EXPECT_EQ(Client.CheckMessages(), 2);
  Client.Quit();
}

}  // namespace

// Pipelining at the client: with a plan, RETR commands go out ahead within the window
// only when CAPA lists PIPELINING, DELE does not wait for its answer, every message
// arrives whole in order, and QUIT commits the deletions. Without PIPELINING the same
// calls wait for every answer. A cut connection in the middle leaves everything.
TEST_F(Pop3ClientTest, PlannedRetrievalsArePipelinedOnlyWhenOfferedAndWithinTheWindow) {
  for (const bool Offered : {false, true}) {
    SCOPED_TRACE(Offered ? "PIPELINING" : "no PIPELINING");
    // Small ones (the command bound) and large ones (the octet bound).
    std::vector<std::string> Messages;
    for (int I = 1; I <= 300; ++I) Messages.push_back("Subject: s" + std::to_string(I) + "\r\n\r\nshort\r\n");
    for (int I = 1; I <= 12; ++I) Messages.push_back("Subject: l" + std::to_string(I) + "\r\n\r\n" + std::string(700 * 1024, 'x') + "\r\n");
    Server.SetMessages(Messages);
    Server.SetPipelining(Offered);
    Server.ClearCommands();
    Client.SetPassword(Server.Password());
    Client.Connect();
    const int Count = Client.CheckMessages();
    ASSERT_EQ(Count, 312);
    EXPECT_EQ(Client.ReadCapabilities(), Offered);
    std::vector<TPop3Client::TPlanned> Plan;
    for (int K = Count; K >= 1; --K) Plan.push_back({K, Messages[static_cast<std::size_t>(K - 1)].size()});
    Client.PlanRetrievals(Plan);
    for (int K = Count; K >= 1; --K) {
      std::string Got;
      Client.Retrieve(K, Messages[static_cast<std::size_t>(K - 1)].size(),
                      [&](const char* D, std::size_t L) { Got.append(D, L); });
      ASSERT_EQ(Got, Messages[static_cast<std::size_t>(K - 1)]) << K;
      Client.Delete(K);
    }
    EXPECT_TRUE(Client.Quit());
    EXPECT_TRUE(Client.RefusedDeletes().empty());
    EXPECT_EQ(Server.MessageCount(), 0u);

    const auto Commands = Server.Commands();
    const auto Backlog = Server.Backlog();
    ASSERT_EQ(Commands.size(), Backlog.size());
    const e2e::TWindowSeen Seen = e2e::WindowsOf(
        Commands, Backlog, [&](int K) { return Messages[static_cast<std::size_t>(K - 1)].size(); });
    EXPECT_TRUE(Seen.WithinWindow) << Seen.Where;
    const std::size_t MostOut = Seen.MostOut;
    if (Offered) {
      EXPECT_GT(MostOut, 100u) << "the small messages went out in batches";
    } else {
      EXPECT_EQ(MostOut, 1u) << "a command went out before the answer to the one before";
    }
  }
}

// A cut connection in the middle of a window: the client fails, nothing is deleted.
TEST_F(Pop3ClientTest, ACutInTheMiddleOfAWindowLeavesEveryMessage) {
  std::vector<std::string> Messages;
  for (int I = 1; I <= 8; ++I) Messages.push_back("Subject: m" + std::to_string(I) + "\r\n\r\nbody\r\n");
  Server.SetMessages(Messages);
  Server.SetPipelining(true);
  Server.Script("RETR 3", Pop3Action::SendThenDrop("+OK\r\nSubject: m3\r\n"));
  Client.Connect();
  ASSERT_EQ(Client.CheckMessages(), 8);
  ASSERT_TRUE(Client.ReadCapabilities());
  std::vector<TPop3Client::TPlanned> Plan;
  for (int K = 8; K >= 1; --K) Plan.push_back({K, Messages[static_cast<std::size_t>(K - 1)].size()});
  Client.PlanRetrievals(Plan);
  int Done = 0;
  try {
    for (int K = 8; K >= 1; --K) {
      Client.Retrieve(K, Messages[static_cast<std::size_t>(K - 1)].size(), [](const char*, std::size_t) {});
      Client.Delete(K);
      ++Done;
    }
    FAIL() << "the cut went unnoticed";
  } catch (const ENetError&) {
  }
  // The server dropped the connection at RETR 3, maybe before the client had read all
  // it sent ahead of it: the client learns it on its next read or write.
  EXPECT_LE(Done, 5);
  Client.Drop();
  EXPECT_EQ(Server.MessageCount(), 8u);
}
