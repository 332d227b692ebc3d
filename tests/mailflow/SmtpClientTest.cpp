// The SMTP client against the loopback test server: the exact conversation, the HELO
// fallback, every refusal of the failure table, silent and vanishing servers at every
// step, dot-stuffing round trips and the addresses that never reach a command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/message/MailMessage.h"
#include "engine/smtp/SmtpClient.h"
#include "engine/message/EnvelopeAddress.h"
#include "support/SmtpTestServer.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;
using testkit::SmtpAction;

// The per-step limit for cases that expect no stall; tests that need a slow path set their own,
// larger limit.
constexpr auto Short = 300ms;

class SmtpClient : public ::testing::Test {
 protected:
  testkit::TempRoot Root;
  // Cases that script refusals start a server of their own, so this one's log stays tied to the
  // fixture's Deliver and Commands.
  testkit::SmtpTestServer Server;
  TMailMessage Message;

  void LoadMessage(const std::string& Raw) {
    Message.BeginLoad();
    Message.Append(Raw);
    Message.EndLoad();
  }

  // One whole delivery, as ForwardMessage does it (to the fixture's server by default).
  void Deliver() { Deliver(Server); }
  // Connect, Send and Disconnect run in that order. A throw skips the later steps, which is why
  // the refusal tests check Connected() afterwards.
  void Deliver(testkit::SmtpTestServer& To) {
    TSmtpClient C;
    C.Host = "127.0.0.1";
    C.Port = To.Port();
    C.HeloName = "torvane.test";
    C.Timeouts = timeouts::Uniform(Short).Smtp;
    C.Connect();
    C.Send(Message);
    C.Disconnect();
  }

  // Waits until a connection has ended so its command log is complete, then returns the latest
  // connection's log, or an empty vector when none was recorded.
  std::vector<std::string> Commands() {
    EXPECT_TRUE(Server.WaitConnectionsEnded(1, 5s));
    const auto All = Server.Connections();
    return All.empty() ? std::vector<std::string>{} : All.back().Commands;
  }
};

const std::string Simple =
    "From: Sender <sender@example.net>\r\n"
    "To: a@example.com\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body\r\n";

}  // namespace

// Continuation lines (220-) are read up to the 220 line with a space. RSET follows EHLO before
// MAIL, MAIL FROM takes the From address, and RCPT follows the envelope's order. Data must equal
// the raw message byte for byte.
TEST_F(SmtpClient, ExactConversationWithMultiLineGreeting) {
  Server.Script("GREETING", SmtpAction::Reply("220-first line\r\n220-second line\r\n220 ready"));
  LoadMessage(Simple);
  Message.Envelope() = {"to1@local", "to2@local", "cc@local", "bcc@local"};
  Deliver();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"EHLO torvane.test", "RSET", "MAIL FROM:<sender@example.net>",
                                                  "RCPT TO:<to1@local>", "RCPT TO:<to2@local>", "RCPT TO:<cc@local>",
                                                  "RCPT TO:<bcc@local>", "DATA", ".", "QUIT"}));
  ASSERT_EQ(Server.MessageCount(), 1u);
  const auto M = Server.Messages()[0];
  EXPECT_EQ(M.MailFrom, "sender@example.net");
  EXPECT_EQ(M.RcptTo, (std::vector<std::string>{"to1@local", "to2@local", "cc@local", "bcc@local"}));
  EXPECT_EQ(M.Data, Simple);
}

TEST_F(SmtpClient, QuitIsNotAwaited) {
  // A server that never answers QUIT does not hold the client up: the delivery ends
  // well long before the limit would have run out twice.
  Server.Script("QUIT", SmtpAction::Silence());
  LoadMessage(Simple);
  Message.EnvelopeFromLists();
  TSmtpClient C;
  C.Host = "127.0.0.1";
  C.Port = Server.Port();
  C.Timeouts = timeouts::Uniform(10s).Smtp;
  const auto Start = std::chrono::steady_clock::now();
  C.Connect();
  C.Send(Message);
  C.Disconnect();
  // With a 10 s limit per step, finishing under 5 s is only possible for a client that does not
  // wait for QUIT's reply.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
  EXPECT_FALSE(C.Connected());
  EXPECT_EQ(Server.MessageCount(), 1u);
}

TEST_F(SmtpClient, HeloWhenEhloIsNotAnswered250) {
  // Any non-250 answer to EHLO, a 421 included, is followed by HELO on the same connection, and
  // the message still goes through.
  for (const char* Refusal : {"502 Command not implemented", "500 what?", "421 busy"}) {
    SCOPED_TRACE(Refusal);
    testkit::SmtpTestServer Own;
    Own.Script("EHLO", SmtpAction::Reply(Refusal));
    LoadMessage(Simple);
    Message.EnvelopeFromLists();
    Deliver(Own);
    ASSERT_TRUE(Own.WaitConnectionsEnded(1, 5s));
    const auto Cmds = Own.Connections()[0].Commands;
    ASSERT_GE(Cmds.size(), 2u);
    EXPECT_EQ(Cmds[0], "EHLO torvane.test");
    EXPECT_EQ(Cmds[1], "HELO torvane.test");
    EXPECT_EQ(Own.MessageCount(), 1u);
  }
}

TEST_F(SmtpClient, RsetAnswerIsNotJudged) {
  // A 502 to RSET is ignored and the transaction carries on to MAIL.
  Server.Script("RSET", SmtpAction::Reply("502 no RSET here"));
  LoadMessage(Simple);
  Message.EnvelopeFromLists();
  Deliver();
  EXPECT_EQ(Server.MessageCount(), 1u);
}

// A refusal of the server (greeting, HELO) or a temporary one raises ESmtpError and
// drops the connection at once; a 5xx to MAIL, RCPT, DATA or the end of the data
// refuses only this message (EMessageRefused) and the connection is ended with QUIT.
TEST_F(SmtpClient, EveryRefusalRaisesAndNothingIsAccepted) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Script;  // command, reply
    std::vector<std::string> Envelope;
    std::string LastCommand;  // what the client sent last before giving up (QUIT aside)
    bool ForGood;             // the message is refused for good
  };
  const TCase Cases[] = {
      {"no greeting 220", {{"GREETING", "554 go away"}}, {"a@l"}, "", false},
      {"HELO refused", {{"EHLO", "502 no"}, {"HELO", "550 no"}}, {"a@l"}, "HELO torvane.test", false},
      {"sender refused", {{"MAIL", "550 sender rejected"}}, {"a@l"}, "MAIL FROM:<sender@example.net>", true},
      {"sender refused for now", {{"MAIL", "451 later"}}, {"a@l"}, "MAIL FROM:<sender@example.net>", false},
      {"second recipient refused", {{"RCPT", "550 unknown"}}, {"a@l", "bad@l", "c@l"}, "RCPT TO:<bad@l>", true},
      {"second recipient refused for now", {{"RCPT", "450 busy"}}, {"a@l", "bad@l"}, "RCPT TO:<bad@l>", false},
      {"DATA refused", {{"DATA", "451 try later"}}, {"a@l"}, "DATA", false},
      {"message refused after its content", {{".", "554 spam"}}, {"a@l"}, ".", true},
      {"temporary failure after content", {{".", "452 full"}}, {"a@l"}, ".", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    testkit::SmtpTestServer Own;
    for (const auto& [Cmd, Reply] : C.Script)
      Own.Script(Cmd, SmtpAction::Reply(Reply), Cmd == "RCPT" ? "bad@l" : "");
    LoadMessage(Simple);
    Message.Envelope() = C.Envelope;
    TSmtpClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = Own.Port();
    Client.HeloName = "torvane.test";
    Client.Timeouts = timeouts::Uniform(5s).Smtp;
    auto Deliver = [&] {
      Client.Connect();
      Client.Send(Message);
      Client.Disconnect();
    };
    // A permanent 5xx after the session is up gives EMessageRefused. A 4xx anywhere, or a refusal
    // of greeting or HELO, gives ESmtpError; for example, 451 to MAIL is ESmtpError while 550 to
    // MAIL is EMessageRefused.
    if (C.ForGood) EXPECT_THROW(Deliver(), EMessageRefused);
    else EXPECT_THROW(Deliver(), ESmtpError);
    EXPECT_FALSE(Client.Connected());
    ASSERT_TRUE(Own.WaitConnectionsEnded(1, 5s));
    auto Cmds = Own.Connections()[0].Commands;
    // Only a permanent refusal ends with QUIT, so QUIT is removed before the same LastCommand
    // check covers both kinds.
    if (C.ForGood) {
      ASSERT_FALSE(Cmds.empty());
      EXPECT_EQ(Cmds.back(), "QUIT") << "a refused message leaves the server in order";
      Cmds.pop_back();
    }
    // An empty LastCommand is the greeting refusal, met before the client sends any command at
    // all.
    if (C.LastCommand.empty()) EXPECT_TRUE(Cmds.empty());
    else {
      ASSERT_FALSE(Cmds.empty());
      EXPECT_EQ(Cmds.back(), C.LastCommand) << "nothing else is sent after a refusal";
    }
    EXPECT_EQ(Own.MessageCount(), 0u);
  }
}

// Every step is tried both silent and with the connection dropped, 14 runs at 300 ms limits. The
// 10 s bound is loose, and only a client waiting without a limit would exceed it.
TEST_F(SmtpClient, SilentOrVanishingServerAtAnyStepRaisesWithinTheLimit) {
  const char* Steps[] = {"GREETING", "EHLO", "RSET", "MAIL", "RCPT", "DATA", "."};
  for (const char* Step : Steps) {
    for (const bool Silent : {true, false}) {
      SCOPED_TRACE(std::string(Step) + (Silent ? " silent" : " dropped"));
      testkit::SmtpTestServer Own;
      Own.Script(Step, Silent ? SmtpAction::Silence() : SmtpAction::DropConnection());
      LoadMessage(Simple);
      Message.EnvelopeFromLists();
      TSmtpClient Client;
      Client.Host = "127.0.0.1";
      Client.Port = Own.Port();
      Client.Timeouts = timeouts::Uniform(Short).Smtp;
      const auto Start = std::chrono::steady_clock::now();
      auto Deliver = [&] {
        Client.Connect();
        Client.Send(Message);
        Client.Disconnect();
      };
      // A server that closes before its greeting takes no more connections for now.
      if (!Silent && Step == std::string("GREETING")) EXPECT_THROW(Deliver(), EServerBusy);
      else EXPECT_THROW(Deliver(), ENetError);
      EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s);
      EXPECT_FALSE(Client.Connected());
      EXPECT_EQ(Own.MessageCount(), 0u);
    }
  }
}

TEST_F(SmtpClient, ConnectionRefusedRaises) {
  std::uint16_t Port;
  {
    testkit::SmtpTestServer Gone;
    // Gone is destroyed at the closing brace, leaving a port that nothing listens on when Connect
    // runs.
    Port = Gone.Port();
  }
  TSmtpClient C;
  C.Host = "127.0.0.1";
  C.Port = Port;
  C.Timeouts = timeouts::Uniform(Short).Smtp;
  EXPECT_THROW(C.Connect(), ENetError);
}

TEST_F(SmtpClient, DotStuffingRoundTripsThroughTheServer) {
  // Leading dots must be doubled on the way out and removed by the server. The lone "." line must
  // not end the data early, and 8-bit bytes and a 5000-byte line pass unchanged.
  const std::string Body =
      ".starts with a dot\r\n"
      "..two dots\r\n"
      ".\r\n"
      "a line\r\n"
      ". space after dot\r\n"
      "8-bit \xe4\xf6\xfc \xff\r\n"
      + std::string(5000, 'L') + "\r\n"
      ".";
  LoadMessage("Subject: dots\r\n\r\n" + Body);
  Message.Envelope() = {"a@l"};
  Deliver();
  ASSERT_EQ(Server.MessageCount(), 1u);
  // What the server holds after unstuffing is the message, with its last line ended.
  EXPECT_EQ(Server.Messages()[0].Data, "Subject: dots\r\n\r\n" + Body + "\r\n");
}

TEST_F(SmtpClient, LargeSpooledMessageArrivesByteForByte) {
  std::string Body;
  // Builds about 5 MiB of lines holding 0 to 199 bytes at 0x80 or above, every seventh line
  // starting with a dot. That is large enough for the message to be spooled, which the ASSERT
  // confirms before sending.
  for (unsigned I = 0; Body.size() < 5 * 1024 * 1024; ++I)
    Body += (I % 7 == 0 ? "." : "") + std::string(I % 200, static_cast<char>(0x80 + I % 100)) + "\r\n";
  LoadMessage("Subject: big\r\n\r\n" + Body);
  ASSERT_TRUE(Message.Spooled());
  Message.Envelope() = {"a@l"};
  Deliver();
  ASSERT_EQ(Server.MessageCount(), 1u);
  const auto M = Server.Messages()[0];
  EXPECT_EQ(M.Body(), Body);
  EXPECT_EQ(M.Header(), "Subject: big\r\n");
}

TEST_F(SmtpClient, SenderWithoutAddressOrUnsafeGivesEmptyReversePath) {
  struct TCase {
    const char* Name;
    std::string From;
  };
  const TCase Cases[] = {
      {"no From field", ""},
      {"angle bracket", "x>@evil"},
      {"CR LF", "a@b\r\nRCPT TO:<victim@l"},
      {"control character", std::string("a\x01@b")},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    testkit::SmtpTestServer Own;
    LoadMessage("To: x@y\r\n\r\nb");
    // Commands[2] is MAIL because EHLO and RSET come first. A From that is empty or holds '>', CR
    // LF or a control byte must give an empty reverse path, yet the message is still delivered.
    Message.From().Address = C.From;
    Message.Envelope() = {"a@l"};
    TSmtpClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = Own.Port();
    Client.Timeouts = timeouts::Uniform(5s).Smtp;
    Client.Connect();
    Client.Send(Message);
    Client.Disconnect();
    ASSERT_EQ(Own.MessageCount(), 1u);
    EXPECT_EQ(Own.Messages()[0].MailFrom, "");
    ASSERT_TRUE(Own.WaitConnectionsEnded(1, 5s));
    EXPECT_EQ(Own.Connections()[0].Commands[2], "MAIL FROM:<>");
  }
}

TEST_F(SmtpClient, UnsafeRecipientsAreNeverOffered) {
  LoadMessage(Simple);
  // Entries with CR LF, an angle bracket, a tab or DEL are skipped one by one. The safe entries
  // before and after them are still offered, in order.
  Message.Envelope() = {"ok@l", "evil@l>\r\nRCPT TO:<x@y", "a<b@l", std::string("t\tab@l"), "del\x7f@l", "ok2@l"};
  Deliver();
  ASSERT_EQ(Server.MessageCount(), 1u);
  EXPECT_EQ(Server.Messages()[0].RcptTo, (std::vector<std::string>{"ok@l", "ok2@l"}));
  for (const auto& Cmd : Commands()) EXPECT_EQ(Cmd.find("evil"), std::string::npos);
}

TEST_F(SmtpClient, NoTransactionIsOpenedWithoutARecipient) {
  // A server that would take a message for nobody must not make it count as delivered;
  // no MAIL is sent at all (it would be refused at DATA, and the message retried at
  // every scan).
  Server.Script("DATA", SmtpAction::Reply("354 go on anyway"));
  LoadMessage(Simple);
  // An envelope whose only entry is unsafe and an empty one both throw EMessageRefused. Each uses
  // its own connection, so two must end, carrying nothing but EHLO and QUIT.
  for (const std::vector<std::string>& Envelope : {std::vector<std::string>{"only\r\nunsafe@l"}, std::vector<std::string>{}}) {
    Message.Envelope() = Envelope;
    EXPECT_THROW(Deliver(), EMessageRefused);
  }
  ASSERT_TRUE(Server.WaitConnectionsEnded(2, 5s));
  for (const auto& C : Server.Connections())
    for (const auto& Line : C.Commands) EXPECT_TRUE(Line.rfind("EHLO", 0) == 0 || Line == "QUIT") << Line;
  EXPECT_EQ(Server.MessageCount(), 0u);
}

TEST_F(SmtpClient, MalformedAndEndlessRepliesRaise) {
  struct TCase {
    const char* Name;
    std::string Greeting;
  };
  // Builds more than 100,000 bytes of continuation lines before a final "220 done", so only a cap
  // on the reply's size can stop the read.
  const std::string Endless = [] {
    std::string S;
    while (S.size() < 100000) S += "220-more and more\r\n";
    return S + "220 done";
  }();
  const TCase Cases[] = {
      {"not a reply", "hello there"},
      {"bad separator", "220xready"},
      {"overlong line", "220 " + std::string(10000, 'x')},
      {"endless multi-line reply", Endless},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    testkit::SmtpTestServer Own;
    Own.Script("GREETING", SmtpAction::Reply(C.Greeting));
    TSmtpClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = Own.Port();
    Client.Timeouts = timeouts::Uniform(5s).Smtp;
    // A greeting with no code, a bad fourth character, a 10,000-byte line or the endless reply
    // must each raise EEngineError from Connect and leave no connection.
    EXPECT_THROW(Client.Connect(), EEngineError);
    EXPECT_FALSE(Client.Connected());
  }
}

TEST(SmtpAddresses, SafeEnvelopeAddress) {
  EXPECT_TRUE(IsSafeEnvelopeAddress("a@b.c"));
  // An empty address counts as safe, as do a quoted local part and bytes above 0x7f. CR, LF, angle
  // brackets, tab, NUL and DEL do not; the NUL case passes its length of 3 so the byte is kept.
  EXPECT_TRUE(IsSafeEnvelopeAddress(""));
  EXPECT_TRUE(IsSafeEnvelopeAddress("\"quoted name\"@b.c"));
  EXPECT_TRUE(IsSafeEnvelopeAddress("j\xc3\xb6rg@b.c"));
  for (const std::string& Bad : std::vector<std::string>{"a\r@b", "a\n@b", "a<b", "a>b", "a\tb", std::string("a\0b", 3), "a\x7f"})
    EXPECT_FALSE(IsSafeEnvelopeAddress(Bad)) << Bad;
  // The host's own name must pass the same check and hold no space.
  const std::string Host = LocalHostName();
  EXPECT_FALSE(Host.empty());
  EXPECT_TRUE(IsSafeEnvelopeAddress(Host));
  EXPECT_EQ(Host.find(' '), std::string::npos);
}
