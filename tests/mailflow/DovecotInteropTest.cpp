// Interop with a real POP3 server: Debian's Dovecot on a private loopback port. The
// client's conversation, a dropped session leaving marked mail in place, and the same
// scan against Dovecot and against the test server giving the same deliveries.
#include <gtest/gtest.h>

#include <thread>

#include "engine/pop3/Pop3Client.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Dovecot.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;
using testkit::SmtpAction;

// Maildir files hold LF line ends; the POP3 server sends CR LF.
std::string WithLf(const std::string& Crlf) { return testkit::Dovecot::Stored(Crlf); }

std::vector<std::string> SampleMessages() {
  return {
      SimpleMessage("Ann <ann@example.com>", "first", DateAgo(60), "Cc: bob@example.com, carl@remote.org\r\n"),
      "From: x@remote.org\r\nTo: dora@example.com\r\nSubject: =?UTF-8?Q?dots_and_8bit?=\r\n\r\n"
      ".\r\n..\r\n.leading\r\nGr\xc3\xbc\xc3\x9f" "e\r\n" + std::string(3000, 'w') + "\r\n",
      SimpleMessage("eve@example.com", "third", "", "Received: from a\r\n\tby b\r\n"),
  };
}

bool CountBecomes(const testkit::Dovecot& Server, std::size_t Count) { return Server.WaitMessageCount(Count, 10s); }

class DovecotInteropTest : public ScanFixture {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_DOVECOT();
    ScanFixture::SetUp();
    Server = std::make_unique<testkit::Dovecot>("mailuser", "pop-secret");
  }
  TAccount Account() {
    TAccount A;
    A.Name = "Dovecot";
    A.Port = Server->Port();
    A.User = "mailuser";
    A.Password = "pop-secret";
    A.ForwardMethod = 0;
    return A;
  }
  std::unique_ptr<testkit::Dovecot> Server;
};

TEST_F(DovecotInteropTest, ClientConversationAndTheTwoEnds) {
  for (const auto& M : SampleMessages()) Server->AddMessage(WithLf(M));
  TPop3Client C;
  C.Host = "127.0.0.1";
  C.Port = Server->Port();
  C.Username = "mailuser";
  C.Timeouts = timeouts::Uniform(10s).Pop3;

  // Marked, then dropped: Dovecot keeps everything.
  C.SetPassword("pop-secret");
  C.Connect();
  ASSERT_TRUE(C.Connected());
  ASSERT_EQ(C.CheckMessages(), 3);
  std::string Got;
  C.Retrieve(2, [&](const char* D, std::size_t L) { Got.append(D, L); });
  EXPECT_EQ(Got, SampleMessages()[1]);
  C.Delete(2);
  C.Drop();
  EXPECT_EQ(Server->MessageCount(), 3u);

  // Marked, then QUIT: Dovecot removes it, although the client never read the reply.
  C.SetPassword("pop-secret");
  C.Connect();
  C.Delete(3);
  C.Quit();
  EXPECT_TRUE(CountBecomes(*Server, 2));

  C.SetPassword("wrong");
  EXPECT_THROW(C.Connect(), EPop3Error);
  EXPECT_FALSE(C.Connected());
}

TEST_F(DovecotInteropTest, ScanDeliversTheSameAsAgainstTheTestServer) {
  const auto Messages = SampleMessages();
  for (const auto& M : Messages) Server->AddMessage(WithLf(M));
  Configure({Account()});
  const auto R = Scan();
  EXPECT_EQ(R.Log, (std::vector<std::string>{"Scan Done. Results: New Messages: 3 Accounts checked: 1"})) << Server->Log();
  EXPECT_TRUE(CountBecomes(*Server, 0));
  const auto FromDovecot = Smtp.Messages();

  testkit::Pop3TestServer Ours("mailuser", "pop-secret");
  Ours.SetMessages(Messages);
  TAccount A = Account();
  A.Port = Ours.Port();
  Configure({A});
  Scan();
  const auto All = Smtp.Messages();
  ASSERT_EQ(FromDovecot.size(), 3u);
  ASSERT_EQ(All.size(), 6u);
  for (std::size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(All[I].Data, All[I + 3].Data);
    EXPECT_EQ(All[I].RcptTo, All[I + 3].RcptTo);
    EXPECT_EQ(All[I].MailFrom, All[I + 3].MailFrom);
  }
  EXPECT_EQ(All[2].RcptTo, (std::vector<std::string>{"ann@local.test", "bob@local.test"}));
}

TEST_F(DovecotInteropTest, DeliveryFailureLeavesEveryMessageOnDovecot) {
  const auto Messages = SampleMessages();
  for (const auto& M : Messages) Server->AddMessage(WithLf(M));
  Configure({Account()});
  Smtp.Script("RCPT", SmtpAction::Reply("451 try later"), "dora@");
  const auto R = Scan();
  EXPECT_EQ(R.Log.front(), "Error while connecting to Dovecot");
  EXPECT_EQ(Smtp.MessageCount(), 1u);  // message 3 went through, message 2 failed
  EXPECT_EQ(Server->MessageCount(), 3u);
  EXPECT_EQ(Server->Messages()[2], WithLf(Messages[2]));

  // Message 3 is known from the delivery ledger: deleted without a second delivery.
  Smtp.ClearScript();
  Scan();
  EXPECT_TRUE(CountBecomes(*Server, 0));
  EXPECT_EQ(Smtp.MessageCount(), 3u);
}

TEST_F(DovecotInteropTest, KeptMessageIsDeliveredOnceAndRetrievedOnce) {
  const auto Messages = SampleMessages();
  Server->AddMessage(WithLf(Messages[0]));
  TAccount A = Account();
  A.KeepMessages = true;
  A.KeepTime = 7;
  Configure({A});
  for (int I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    Trace.clear();
    const auto R = Scan();
    EXPECT_EQ(R.NewMessages, I == 0 ? 1 : 0);
    EXPECT_EQ(CountOf(Trace, "POP3 C: RETR"), I == 0 ? 1 : 0);
    EXPECT_EQ(CountOf(Trace, "POP3 C: UIDL"), 1);
  }
  EXPECT_EQ(Smtp.MessageCount(), 1u);
  EXPECT_EQ(Server->MessageCount(), 1u);
  // Its keep time over (the message is a minute old; "keep 0 days" is unlimited, so
  // the account stops keeping instead): deleted without another RETR.
  A.KeepMessages = false;
  Configure({A});
  Trace.clear();
  Scan();
  EXPECT_EQ(CountOf(Trace, "POP3 C: RETR"), 0);
  EXPECT_EQ(CountOf(Trace, "POP3 C: DELE 1"), 1);
  EXPECT_TRUE(CountBecomes(*Server, 0));
  EXPECT_EQ(Smtp.MessageCount(), 1u);
}

}  // namespace

// Hostile header blocks served by Dovecot: a lone CR inside a field and a NUL in an
// address list reach the internal server as one field each, with the connector line in
// the header and only the named mailboxes in the envelope.
TEST_F(DovecotInteropTest, HostileHeaderBlocksArriveAsOneFieldEach) {
  using namespace std::string_literals;
  struct TCase {
    std::string Head;
    std::vector<std::string> Rcpt;
  };
  const TCase Cases[] = {
      {"From: s@remote.org\r\nTo: ann@example.com\r\nSubject: hello\rBcc: secret@ext.example\r\n", {"ann@local.test"}},
      {"From: s@remote.org\r\nSubject: early end\r\r\nTo: bob@example.com\r\n", {"bob@local.test"}},
      {"From: s@remote.org\r\nTo: a\0b@example.com, dora@example.com\r\n"s, {"dora@local.test"}},
  };
  for (const auto& C : Cases) Server->AddMessage(WithLf(C.Head + "Message-ID: <m@remote.org>\r\n\r\nbody\r\n"));
  Configure({Account()});
  const auto R = Scan();
  EXPECT_EQ(R.Log, (std::vector<std::string>{"Scan Done. Results: New Messages: 3 Accounts checked: 1"})) << Server->Log();
  EXPECT_TRUE(CountBecomes(*Server, 0));
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 3u);
  for (std::size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    const auto& M = Got[2 - I];  // fetched from the highest number down
    EXPECT_EQ(M.RcptTo, Cases[I].Rcpt);
    const std::string H = M.Header();
    EXPECT_EQ(H.find("\r\nBcc:"), std::string::npos) << H;
    EXPECT_NE(H.find("\r\nMessage-ID: <m@remote.org>\r\n"), std::string::npos) << H;
    EXPECT_NE(H.find("\r\nX-POP3-Connector: Torvane V1.0\r\n"), std::string::npos) << H;
    EXPECT_EQ(M.Body(), "body\r\n");
  }
}

// Dovecot's LIST sizes bound the retrieval: a message within MaxMessageSize (its lines
// all dot-stuffed on the wire) is delivered whole, one above it is not retrieved and
// stays in the mailbox.
TEST_F(DovecotInteropTest, MaximumMessageSizeAgainstDovecotsSizes) {
  std::string Dots = "From: s@remote.org\nTo: ann@example.com\nSubject: dots\n\n";
  while (Dots.size() < 600 * 1024) Dots += ".\n";  // 900 KiB with CR LF, 1.2 MiB stuffed
  std::string Big = "From: s@remote.org\nTo: bob@example.com\nSubject: big\n\n";
  while (Big.size() < 1536 * 1024) Big += std::string(500, 'b') + "\n";
  Server->AddMessage(Big);
  Server->AddMessage(Dots);
  Configure({Account()});
  testkit::SetSetting(DataDir, "MaxMessageSize", "1");
  const auto R = Scan();
  ASSERT_EQ(R.Log.size(), 2u) << Server->Log();
  EXPECT_EQ(R.Log[0].rfind("Message number 1 of Dovecot refused: Message 1 is larger than the maximum message size "
                           "(MaxMessageSize) of 1 MB: the server announces ", 0), 0u) << R.Log[0];
  EXPECT_EQ(R.Log[1], "Scan Done. Results: New Messages: 2 Accounts checked: 1");
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].RcptTo, std::vector<std::string>{"ann@local.test"});
  std::string Body;
  for (const char C : Dots.substr(Dots.find("\n\n") + 2)) Body += C == '\n' ? std::string("\r\n") : std::string(1, C);
  EXPECT_TRUE(Got[0].Body() == Body) << "whole, with CR LF line ends: " << Got[0].Body().size() << " of " << Body.size();
  EXPECT_TRUE(CountBecomes(*Server, 1)) << "the large one stays, the other is removed";
}
