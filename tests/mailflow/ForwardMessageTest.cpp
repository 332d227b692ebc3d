// ForwardMessage on a run with its own scan data module: the connector stamp and its
// test, the installation's mark beside it, the dispatch by forward method, the send
// list's filter, the internal server from the settings, and failures that go back to
// the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/message/ConnectorMark.h"
#include "engine/message/MailMessage.h"
#include "engine/base/Timeouts.h"
#include "engine/scan/InstallationKey.h"
#include "support/ScanRunAccess.h"
#include "support/SmtpTestServer.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;
using testkit::SmtpAction;
using TStrings = std::vector<std::string>;

// Builds a scan run around its own TDmScan whose tables are filled in memory, with Server as the
// internal SMTP server and every network wait bounded by the 2 s limits.
class ForwardMessage : public ::testing::Test {
 protected:
  testkit::TempRoot Root;
  testkit::SmtpTestServer Server;
  timeouts::TScopedRunTimeouts Limits{timeouts::Uniform(2s)};
  std::unique_ptr<TThreadScanMailBoxes> Run;
  TMailMessage Message;

  void SetUp() override {
    auto Dm = std::make_unique<TDmScan>();
    Dm->dbSystem.Open();
    Dm->dbSystem.Append();
    // ExchangeServer and SMTPPort in the system row are where ForwardMessage finds the internal
    // server; emptying ExchangeServer later makes delivery fail.
    Dm->dbSystem.FieldByName("ExchangeServer").SetAsString("127.0.0.1");
    Dm->dbSystem.FieldByName("SMTPPort").SetAsInteger(Server.Port());
    Dm->dbSystem.Post();
    Dm->dbAccounts.Open();
    Dm->dbSendAddresses.Open();
    for (const auto& [Account, Address] : std::vector<std::pair<int, std::string>>{
             {7, "first"}, {8, "not-mine@local.lan"}, {7, "second@elsewhere.org"}, {7, ""}, {7, "third"}}) {
      Dm->dbSendAddresses.Append();
      Dm->dbSendAddresses.FieldByName("AccountID").SetAsInteger(Account);
      Dm->dbSendAddresses.FieldByName("EmailAddress").SetAsString(Address);
      Dm->dbSendAddresses.Post();
    }
    // The run takes ownership of the data module; from here on the tables are reached through
    // TScanRunAccess::DmScan.
    Run = TScanRunAccess::RunWith(std::move(Dm));
    Run->DataDir = Root.DataDir();
  }

  // The mark this run puts on Message (its key is made at the run's first message).
  std::string MarkOf(const TMailMessage& M) const {
    // ReadOrMakeInstallationKey uses the run's own data directory, so the expected mark is made
    // under the same key as the one the run puts on the message.
    return MarkLine(M, ReadOrMakeInstallationKey(Run->DataDir)) + "\r\n";
  }

  void Account(int Method, int AccountID = 7) {
    TMemTable& A = TScanRunAccess::DmScan(*Run).dbAccounts;
    A.Append();
    A.FieldByName("AccountID").SetAsInteger(AccountID);
    A.FieldByName("ForwardMethod").SetAsInteger(Method);
    A.FieldByName("Pop3DomainName").SetAsString("ext.com");
    A.FieldByName("SMTPDomainName").SetAsString("local.lan");
    A.Post();
  }

  void Load(const std::string& Raw) {
    Message.BeginLoad();
    Message.Append(Raw);
    Message.EndLoad();
  }
};

const std::string Mail =
    "From: Someone <someone@sender.org>\r\n"
    "To: Ann <ann@ext.com>, carl@other.org\r\n"
    "Cc: bob@ext.com\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "body\r\n";

}  // namespace

TEST(ConnectorHeader, RecognisedByNameWithoutRegardToCase) {
  struct TCase {
    const char* Field;
    bool Has;
  };
  // The name matches without regard to case and with a blank before the colon, but not as a longer
  // or shorter name, inside another field's value or on a folded continuation line.
  const TCase Cases[] = {
      {"X-POP3-Connector: Torvane V1.0", true},
      {"x-pop3-connector: anything at all", true},
      {"X-Pop3-CONNECTOR:", true},
      {"X-POP3-Connector : obsolete blank before the colon", true},
      {"X-POP3-Connector-Other: no", false},
      {"X-POP3-Connecto: no", false},
      {"Subject: X-POP3-Connector: no", false},
      {"Comments: mentions\r\n X-POP3-Connector: in a fold", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Field);
    TMailMessage M;
    M.BeginLoad();
    // Each field sits between From and To, so it is neither the first nor the last header line.
    M.Append("From: a@b\r\n" + std::string(C.Field) + "\r\nTo: c@d\r\n\r\nbody");
    M.EndLoad();
    EXPECT_EQ(TScanRunAccess::HasConnectorHeader(M), C.Has);
  }
}

// Anybody can write the stamp: on its own it no longer keeps a message from delivery.
// The message's own stamp line stays the only one, and this installation's mark joins it.
TEST_F(ForwardMessage, ForeignStampIsResolvedAndDeliveredWithTheMarkAdded) {
  Account(0);
  Load("To: ann@ext.com\r\nx-POP3-connector: Somebody else 2.0\r\n\r\nbody");
  const std::string Mark = MarkOf(Message);
  TScanRunAccess::ForwardMessage(*Run, 7, Message);
  ASSERT_TRUE(Server.WaitMessages(1, 5s));
  EXPECT_EQ(Server.Messages()[0].RcptTo, TStrings{"ann@local.lan"});
  // The foreign stamp stays as the only stamp, no Torvane stamp is added beside it, and the mark
  // comes right after it.
  EXPECT_EQ(Server.Messages()[0].Header(), "To: ann@local.lan\r\nx-POP3-connector: Somebody else 2.0\r\n" + Mark);
}

TEST_F(ForwardMessage, StampGoesAfterTheLastHeaderLineOnce) {
  Account(2);
  Load(Mail);
  TScanRunAccess::AddConnectorHeader(Message);
  TScanRunAccess::AddConnectorHeader(Message);
  // Mail has four fields; the second call adds nothing, so five lines remain with the stamp last.
  ASSERT_EQ(Message.RawHeaders().size(), 5u);
  EXPECT_EQ(Message.RawHeaders().back(), "X-POP3-Connector: Torvane V1.0\r\n");
}

TEST_F(ForwardMessage, DispatchByForwardMethod) {
  struct TCase {
    int Method;
    TStrings Envelope;
    std::string ToField;  // the delivered To field
    bool HasCc;
  };
  const TCase Cases[] = {
      {0, {"ann@local.lan", "bob@local.lan"}, "To: ann@local.lan,\r\n carl@other.org\r\n", true},
      {1, {"first@local.lan", "second@elsewhere.org", "third@local.lan"}, "To: carl@other.org\r\n", false},
  };
  // WaitMessages takes a running total, so the count is carried across cases.
  std::size_t Delivered = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE("method " + std::to_string(C.Method));
    TScanRunAccess::DmScan(*Run).dbAccounts.Close();
    TScanRunAccess::DmScan(*Run).dbAccounts.Open();
    Account(C.Method);
    Load(Mail);
    // The mark depends on the message, so it is computed again for each freshly loaded copy.
    const std::string Mark = MarkOf(Message);
    TScanRunAccess::ForwardMessage(*Run, 7, Message);
    ASSERT_TRUE(Server.WaitMessages(++Delivered, 5s));
    const auto M = Server.Messages().back();
    EXPECT_EQ(M.MailFrom, "someone@sender.org");
    EXPECT_EQ(M.RcptTo, C.Envelope);
    const std::string Header = M.Header();
    EXPECT_NE(Header.find(C.ToField), std::string::npos) << Header;
    EXPECT_EQ(Header.find("Cc:") != std::string::npos, C.HasCc) << Header;
    EXPECT_TRUE(Header.ends_with("Subject: hello\r\nX-POP3-Connector: Torvane V1.0\r\n" + Mark)) << Header;
    // The send-list names go only into the envelope, never into the header.
    EXPECT_EQ(Header.find("first"), std::string::npos);
    EXPECT_EQ(M.Body(), "body\r\n");
  }
  ASSERT_TRUE(Server.WaitConnectionsEnded(2, 5s));
  // Two messages made two connections, each closed with QUIT.
  for (const auto& Conn : Server.Connections()) EXPECT_TRUE(Conn.Quit) << "one connection per message";

  // Any other method is refused before the message is touched: offering all its
  // addresses (ann@ext.com, carl@other.org) would relay it to outside parties.
  for (const int Method : {2, -1, 7}) {
    SCOPED_TRACE("method " + std::to_string(Method));
    TScanRunAccess::DmScan(*Run).dbAccounts.Close();
    TScanRunAccess::DmScan(*Run).dbAccounts.Open();
    Account(Method);
    Load(Mail);
    // Kept so the check below can show that a refused method left the header block as it was.
    const std::string Before = Message.DeliveryHeaderBlock();
    try {
      TScanRunAccess::ForwardMessage(*Run, 7, Message);
      ADD_FAILURE() << "forwarded";
    } catch (const EEngineError& E) {
      EXPECT_EQ(std::string(E.what()), "Unknown forward method " + std::to_string(Method) +
                                           " (0 keeps the user names, 1 sends to the account's list)");
    }
    EXPECT_EQ(Message.DeliveryHeaderBlock(), Before);
  }
  EXPECT_EQ(Server.Connections().size(), 2u) << "no connection for a refused method";
}

TEST_F(ForwardMessage, SendListFilterIsLeftOff) {
  TMemTable& List = TScanRunAccess::DmScan(*Run).dbSendAddresses;
  for (const int AccountID : {7, 99}) {
    SCOPED_TRACE(AccountID);
    TScanRunAccess::DmScan(*Run).dbAccounts.Close();
    TScanRunAccess::DmScan(*Run).dbAccounts.Open();
    Account(1, AccountID);
    Load("To: ann@ext.com\r\n\r\nbody");
    // SendToUserList sets the filter text but leaves filtering off, so all five rows stay visible
    // afterwards; account 7 gets three envelope addresses, and account 99, with no rows, none.
    TScanRunAccess::SendToUserList(*Run, AccountID, Message);
    EXPECT_FALSE(List.Filtered());
    EXPECT_EQ(List.RecordCount(), 5);
    EXPECT_EQ(List.Filter(), "AccountID = " + std::to_string(AccountID));
    EXPECT_EQ(Message.Envelope().size(), AccountID == 7 ? 3u : 0u);
  }
}

// A message left without any recipient goes to UnresolvedTo (a user name in the local
// domain) or, with none set, is refused without an SMTP connection.
TEST_F(ForwardMessage, NoRecipientLeftGoesToUnresolvedToOrIsRefused) {
  struct TCase {
    int Method;
    const char* UnresolvedTo;  // nullptr: column left at its default
    std::vector<std::string> Rcpt;  // empty: refused
  };
  // Cases run in order and the UnresolvedTo setting carries over, so the first case sees the
  // column's default.
  const TCase Cases[] = {
      {1, nullptr, {}},                                  // no list entries
      {0, "", {}},                                       // names no mailbox of the account
      {1, "postmaster", {"postmaster@local.lan"}},
      {0, "catch-all@elsewhere.org", {"catch-all@elsewhere.org"}},
      {0, "bad\x01box", {}},                             // no usable address
  };
  std::size_t Delivered = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.UnresolvedTo ? C.UnresolvedTo : "(default)");
    if (C.UnresolvedTo) {
      TScanRunAccess::DmScan(*Run).dbSystem.Edit();
      TScanRunAccess::DmScan(*Run).dbSystem.FieldByName("UnresolvedTo").SetAsString(C.UnresolvedTo);
      TScanRunAccess::DmScan(*Run).dbSystem.Post();
    }
    Account(C.Method, 99);
    // The empty group "undisclosed-recipients:;" gives a To field with no address at all.
    Load(C.UnresolvedTo && std::string(C.UnresolvedTo) == "bad\x01box"
             ? std::string("To: undisclosed-recipients:;\r\nSubject: s\r\n\r\nb\r\n")
                       : "To: list@lists.org\r\nSubject: s\r\n\r\nb\r\n");
    if (C.Rcpt.empty()) {
      EXPECT_THROW(TScanRunAccess::ForwardMessage(*Run, 99, Message), EMessageRefused);
      continue;
    }
    TScanRunAccess::ForwardMessage(*Run, 99, Message);
    // Checked without waiting: ForwardMessage has finished the SMTP exchange by the time it
    // returns.
    ASSERT_EQ(Server.MessageCount(), ++Delivered);
    EXPECT_EQ(Server.Messages().back().RcptTo, C.Rcpt);
    // The fallback address is offered in the envelope only.
    EXPECT_EQ(Server.Messages().back().Header().find(C.Rcpt[0]), std::string::npos) << "named in no header field";
  }
  ASSERT_TRUE(Server.WaitConnectionsEnded(static_cast<int>(Delivered), 5s));
  EXPECT_EQ(Server.Connections().size(), Delivered) << "a refused message opens no connection";
}

TEST_F(ForwardMessage, FailuresGoBackToTheCaller) {
  Account(0);
  // A permanent 550 for bob is reported as EMessageRefused, while the temporary 452 below is
  // reported as ESmtpError.
  Server.Script("RCPT", SmtpAction::Reply("550 no such user"), "bob@local.lan");
  Load(Mail);
  EXPECT_THROW(TScanRunAccess::ForwardMessage(*Run, 7, Message), EMessageRefused);
  Server.ClearScript();
  Server.Script("RCPT", SmtpAction::Reply("452 too many recipients"), "bob@local.lan");
  Load(Mail);
  EXPECT_THROW(TScanRunAccess::ForwardMessage(*Run, 7, Message), ESmtpError);

  Server.ClearScript();
  // A silent DATA reply under 200 ms limits ends in ENetError; the inner block keeps those short
  // limits to this one call.
  Server.Script("DATA", SmtpAction::Silence());
  {
    timeouts::TScopedRunTimeouts Quick(timeouts::Uniform(200ms));
    Load(Mail);
    EXPECT_THROW(TScanRunAccess::ForwardMessage(*Run, 7, Message), ENetError);
  }

  TScanRunAccess::DmScan(*Run).dbSystem.Edit();
  // With no internal server named, forwarding fails with ENetError before any SMTP exchange.
  TScanRunAccess::DmScan(*Run).dbSystem.FieldByName("ExchangeServer").SetAsString("");
  TScanRunAccess::DmScan(*Run).dbSystem.Post();
  Load(Mail);
  EXPECT_THROW(TScanRunAccess::ForwardMessage(*Run, 7, Message), ENetError);
  // None of the four failures left a message at the server.
  EXPECT_EQ(Server.MessageCount(), 0u);
}
