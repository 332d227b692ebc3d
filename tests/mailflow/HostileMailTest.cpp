// Hostile mail end to end, over loopback POP3 and SMTP servers: header fields that a
// lone CR would split, NUL bytes in address lists, and what reaches the internal server
// as header, envelope and body; retrievals that never end or outgrow their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;
using namespace std::string_literals;

class HostileMailTest : public MailboxFixture {
 protected:
  TAccount Account(int ForwardMethod, const Pop3TestServer& Server, const std::string& Name = "Account") {
    TAccount A;
    A.Name = Name;
    A.Port = Server.Port();
    A.ForwardMethod = ForwardMethod;
    return A;
  }
  TAccount Account(int ForwardMethod) { return Account(ForwardMethod, Pop3); }
};

// The header lines that begin a field (not a continuation), each up to its colon.
Lines FieldNames(const std::string& Header) {
  Lines Out;
  for (std::size_t P = 0; P < Header.size();) {
    const auto End = Header.find("\r\n", P);
    const std::string Line = Header.substr(P, End - P);
    if (!Line.empty() && Line[0] != ' ' && Line[0] != '\t') Out.push_back(Line.substr(0, Line.find(':')));
    if (End == std::string::npos) break;
    P = End + 2;
  }
  return Out;
}

TEST_F(HostileMailTest, NoByteOfAHeaderFieldBecomesALineBreakOnTheWire) {
  struct TCase {
    const char* Name;
    std::string Head;  // the message's header block (the body follows)
    Lines Rcpt;
    Lines Fields;      // the fields the internal server reads, in order
  };
  const TCase Cases[] = {
      {"a lone CR cannot add a Bcc field",
       "From: s@remote.org\r\nTo: ann@example.com\r\nSubject: hello\rBcc: secret@ext.example\r\n"
       "Message-ID: <bcc@remote.org>\r\n",
       {"ann@local.test"},
       {"From", "To", "Subject", "Message-ID", "X-POP3-Connector", "X-Torvane-Mark"}},
      {"CR CR LF cannot end the header early",
       "From: s@remote.org\r\nSubject: early end\r\r\nTo: bob@example.com\r\nMessage-ID: <early@remote.org>\r\n",
       {"bob@local.test"},
       {"From", "Subject", "To", "Message-ID", "X-POP3-Connector", "X-Torvane-Mark"}},
      {"a To field hidden behind a CR is neither offered nor sent",
       "From: s@remote.org\r\nSubject: x\rTo: victim@example.com\r\nTo: carl@example.com\r\n",
       {"carl@local.test"},
       {"From", "Subject", "To", "X-POP3-Connector", "X-Torvane-Mark"}},
      {"a NUL does not cut the address list short",
       "From: s@remote.org\r\nTo: a\0b@example.com, dora@example.com\r\nCc: eve@example.com\r\n"s,
       {"dora@local.test", "eve@local.test"},
       {"From", "To", "Cc", "X-POP3-Connector", "X-Torvane-Mark"}},
  };
  std::size_t Delivered = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Pop3.SetMessages({C.Head + "\r\nthe body\r\n"});
    Configure({Account(0)});
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
    const auto Got = Smtp.Messages();
    ASSERT_EQ(Got.size(), ++Delivered);
    EXPECT_EQ(Got.back().RcptTo, C.Rcpt);
    EXPECT_EQ(FieldNames(Got.back().Header()), C.Fields) << Got.back().Header();
    EXPECT_EQ(Got.back().Body(), "the body\r\n");
    EXPECT_EQ(Pop3.MessageCount(), 0u);
  }
}

// A server whose RETR never ends: the retrieval stops at the size LIST announced (plus
// the margin), that account fails with its message left on the server, and the next
// account is served in the same run.
TEST_F(HostileMailTest, EndlessRetrievalEndsItsAccountAndTheRunGoesOn) {
  Pop3TestServer Good("good", "secret");
  Good.SetMessages({SimpleMessage("ann@example.com", "fine")});
  Pop3.SetMessages({SimpleMessage("bob@example.com", "endless")});
  Pop3.Script("RETR 1", Pop3Action::SendThenEndless("+OK\r\nSubject: endless\r\n\r\n"));
  TAccount GoodAccount = Account(0, Good, "Good");
  GoodAccount.User = Good.User();
  Configure({Account(0, Pop3, "Endless"), GoodAccount});
  const auto R = Scan();
  EXPECT_EQ(R.Log, (Lines{"Error while connecting to Endless", "Scan Done. Results: New Messages: 2 Accounts checked: 2"}));
  EXPECT_EQ(Pop3.MessageCount(), 1u);
  EXPECT_EQ(Good.MessageCount(), 0u);
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].RcptTo, Lines{"ann@local.test"});
}

// MaxMessageSize (MB) in the settings row: a message announced larger is not retrieved,
// stays on the server with one line naming it, and the messages around it are delivered.
// The sizes come from the one LIST of the session, or from LIST k per message on a
// server whose LIST fails or does not match STAT.
TEST_F(HostileMailTest, MessageOverTheMaximumSizeIsNotRetrieved) {
  std::string Big = SimpleMessage("ann@example.com", "big");
  while (Big.size() < 2 * 1024 * 1024) Big += std::string(998, 'b') + "\r\n";
  const std::string Small = SimpleMessage("bob@example.com", "small");
  const std::optional<Pop3Action> Lists[] = {std::nullopt, Pop3Action::Reply("-ERR no LIST without a number"),
                                             Pop3Action::Reply("+OK\r\n1 10\r\n.")};
  for (const auto& List : Lists) {
    for (const std::string Max : {"1", "3"}) {
      SCOPED_TRACE("MaxMessageSize " + Max + (List ? ", LIST answered: " + List->Send : ""));
      Pop3.SetMessages({Small, Big});
      Pop3.ClearScript();
      if (List) Pop3.ScriptExact("LIST", *List);
      Pop3.ClearCommands();
      Configure({Account(0)});
      testkit::SetSetting(DataDir, "MaxMessageSize", Max);
      const auto R = Scan();
      const auto Commands = Pop3.Commands();
      const bool Fits = Max == "3";
      EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "LIST"), 1);
      EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "LIST 2"), List ? 1 : 0);
      EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "LIST 1"), List ? 1 : 0);
      EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "RETR 2"), Fits ? 1 : 0);
      EXPECT_EQ(std::count(Commands.begin(), Commands.end(), "RETR 1"), 1);
      if (Fits) {
        EXPECT_EQ(Pop3.MessageCount(), 0u);
      } else {
        EXPECT_EQ(LastScan(R.Log), (Lines{"Message number 2 of Account refused: Message 2 is larger than the maximum "
                                          "message size (MaxMessageSize) of 1 MB: the server announces " +
                                              std::to_string(Big.size()) + " octets",
                                          "Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
        EXPECT_EQ(Pop3.Messages(), Lines{Big});
      }
    }
  }
}

// Mail that names no mailbox of the account (list mail, a Bcc) never opens an SMTP
// transaction: without UnresolvedTo it is refused and stays on the POP3 server while the
// messages around it are delivered; with it, it goes to that mailbox.
TEST_F(HostileMailTest, MailForNoLocalMailboxGoesToUnresolvedToOrStays) {
  const std::string Ann = SimpleMessage("ann@example.com", "ann");
  const std::string List = SimpleMessage("list@lists.org", "list");
  const std::string Bob = SimpleMessage("bob@example.com", "bob");
  struct TCase {
    const char* UnresolvedTo;
    Lines ListRcpt;  // empty: refused
  };
  const TCase Cases[] = {{"", {}}, {"postmaster", {"postmaster@local.test"}}, {"it@elsewhere.org", {"it@elsewhere.org"}}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.UnresolvedTo);
    const std::size_t Before = Smtp.Messages().size();
    Pop3.SetMessages({Ann, List, Bob});
    Configure({Account(0)});
    testkit::SetSetting(DataDir, "UnresolvedTo", C.UnresolvedTo);
    const auto R = Scan();
    const auto Got = Smtp.Messages();
    std::vector<Lines> Rcpt;
    for (std::size_t I = Before; I < Got.size(); ++I) Rcpt.push_back(Got[I].RcptTo);
    if (C.ListRcpt.empty()) {
      // Refused before any SMTP connection; the messages around it are delivered.
      EXPECT_EQ(LastScan(R.Log), (Lines{"Message <list@remote.org> of Account refused: No local recipient: resolution "
                                        "left the message without any envelope recipient, and UnresolvedTo is not set",
                                        "Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
      EXPECT_EQ(Rcpt, (std::vector<Lines>{{"bob@local.test"}, {"ann@local.test"}}));
      EXPECT_EQ(Pop3.Messages(), Lines{List});
      EXPECT_EQ(Smtp.Connections().size(), Got.size()) << "a refused message opens no SMTP connection";
    } else {
      EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 3 Accounts checked: 1"}));
      EXPECT_EQ(Rcpt, (std::vector<Lines>{{"bob@local.test"}, C.ListRcpt, {"ann@local.test"}}));
      EXPECT_EQ(Pop3.MessageCount(), 0u);
    }
    for (const auto& Conn : Smtp.Connections()) {
      bool Recipient = false;
      for (const auto& Cmd : Conn.Commands) {
        if (Cmd.rfind("RCPT TO:", 0) == 0) Recipient = true;
        if (Cmd.rfind("MAIL FROM:", 0) == 0) Recipient = false;
        if (Cmd == "DATA") {
          EXPECT_TRUE(Recipient) << "no transaction without RCPT";
        }
      }
    }
  }
}

}  // namespace
