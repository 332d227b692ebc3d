// The delivery channel against the loopback test server: a kept connection carries the
// next message after RSET, and a failed transaction, a refused or broken RSET end it so
// that the next message (or the one in hand) goes on a new connection; without keeping,
// one connection per message. A server that turns a connection away (a 4xx greeting, a
// connection closed before the greeting, a refused connect after it took one) is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/message/MailMessage.h"
#include "engine/smtp/DeliveryChannel.h"
#include "engine/smtp/SmtpClient.h"
#include "support/SmtpTestServer.h"

namespace {

using namespace std::chrono_literals;
using testkit::SmtpAction;
using TStrings = std::vector<std::string>;

constexpr auto Short = 2s;

class DeliveryChannel : public ::testing::Test {
 protected:
  testkit::SmtpTestServer Server;
  TDeliveryChannel Channel;

  // A message to To@local.
  static std::unique_ptr<TMailMessage> MessageTo(const std::string& To) {
    auto M = std::make_unique<TMailMessage>();
    M->BeginLoad();
    M->Append("From: Sender <sender@example.net>\r\nTo: " + To + "@local\r\nSubject: " + To + "\r\n\r\nbody\r\n");
    M->EndLoad();
    M->EnvelopeFromLists();
    return M;
  }

  TDeliveryChannel::TConfigure To(std::uint16_t Port) {
    return [Port](TSmtpClient& C) {
      C.Host = "127.0.0.1";
      C.Port = Port;
      C.HeloName = "torvane.test";
      C.Timeouts = timeouts::Uniform(Short).Smtp;
    };
  }

  void Deliver(const std::string& Rcpt, bool Keep) { Channel.Deliver(*MessageTo(Rcpt), Keep, To(Server.Port())); }

  // The commands of every connection, once the channel has ended them all.
  std::vector<TStrings> Conversations(int Connections) {
    Channel.Close();
    EXPECT_TRUE(Server.WaitConnectionsEnded(Connections, 5s));
    std::vector<TStrings> All;
    for (const auto& C : Server.Connections()) All.push_back(C.Commands);
    return All;
  }

  // The connection number of every accepted message, by recipient.
  std::vector<std::pair<std::string, int>> Arrivals() const {
    std::vector<std::pair<std::string, int>> Out;
    for (const auto& M : Server.Messages()) Out.emplace_back(M.RcptTo.at(0), M.Connection);
    return Out;
  }
};

TStrings Transaction(const std::string& Rcpt) {
  return {"RSET", "MAIL FROM:<sender@example.net>", "RCPT TO:<" + Rcpt + "@local>", "DATA", "."};
}

TStrings Join(std::initializer_list<TStrings> Parts) {
  TStrings Out;
  for (const auto& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

}  // namespace

TEST_F(DeliveryChannel, KeptConnectionCarriesTheNextMessageAfterRset) {
  for (const auto& R : {"a", "b", "c"}) Deliver(R, true);
  EXPECT_EQ(Channel.ConnectionsOpened(), 1);
  // The session's end gives the one connection its QUIT.
  EXPECT_EQ(Conversations(1),
            (std::vector<TStrings>{Join({{"EHLO torvane.test"}, Transaction("a"), Transaction("b"), Transaction("c"),
                                         {"QUIT"}})}));
  EXPECT_EQ(Arrivals(), (std::vector<std::pair<std::string, int>>{{"a@local", 1}, {"b@local", 1}, {"c@local", 1}}));
}

TEST_F(DeliveryChannel, WithoutKeepingEveryMessageHasItsOwnConnection) {
  for (const auto& R : {"a", "b"}) Deliver(R, false);
  EXPECT_EQ(Channel.ConnectionsOpened(), 2);
  EXPECT_EQ(Conversations(2), (std::vector<TStrings>{Join({{"EHLO torvane.test"}, Transaction("a"), {"QUIT"}}),
                                                    Join({{"EHLO torvane.test"}, Transaction("b"), {"QUIT"}})}));
  EXPECT_EQ(Arrivals(), (std::vector<std::pair<std::string, int>>{{"a@local", 1}, {"b@local", 2}}));
}

// A failed transaction ends the kept connection: with QUIT when the server refused the
// message for good, dropped otherwise; the next message opens a new one.
TEST_F(DeliveryChannel, FailedTransactionClosesTheKeptConnection) {
  struct TCase {
    const char* Reply;
    bool ForGood;
  };
  for (const TCase& C : {TCase{"550 5.1.1 no such user", true}, TCase{"452 4.5.3 too many recipients", false}}) {
    SCOPED_TRACE(C.Reply);
    testkit::SmtpTestServer Own;
    TDeliveryChannel Ch;
    Own.Script("RCPT", SmtpAction::Reply(C.Reply), "refused@");
    Ch.Deliver(*MessageTo("a"), true, To(Own.Port()));
    if (C.ForGood) EXPECT_THROW(Ch.Deliver(*MessageTo("refused"), true, To(Own.Port())), EMessageRefused);
    else EXPECT_THROW(Ch.Deliver(*MessageTo("refused"), true, To(Own.Port())), ESmtpError);
    Ch.Deliver(*MessageTo("c"), true, To(Own.Port()));
    EXPECT_EQ(Ch.ConnectionsOpened(), 2);
    Ch.Close();
    ASSERT_TRUE(Own.WaitConnectionsEnded(2, 5s));
    const auto Conns = Own.Connections();
    ASSERT_EQ(Conns.size(), 2u);
    EXPECT_EQ(Conns[0].Quit, C.ForGood);
    EXPECT_EQ(Conns[0].Commands.back(), C.ForGood ? "QUIT" : "RCPT TO:<refused@local>");
    EXPECT_EQ(Conns[1].Commands, Join({{"EHLO torvane.test"}, Transaction("c"), {"QUIT"}}));
    ASSERT_EQ(Own.MessageCount(), 2u);
    EXPECT_EQ(Own.Messages()[1].Connection, 2);
  }
}

// A 4xx or 5xx to RSET, or a kept connection the server has dropped, ends it; the
// message in hand, of which nothing was sent, goes on a new connection at once.
TEST_F(DeliveryChannel, RefusalOutsideATransactionClosesTheKeptConnection) {
  const std::pair<const char*, SmtpAction> Cases[] = {
      {"421 idle too long", SmtpAction::Reply("421 4.4.2 idle too long, closing")},
      {"503 bad sequence", SmtpAction::Reply("503 5.5.1 bad sequence of commands")},
      {"dropped at RSET", SmtpAction::DropConnection()},
  };
  for (const auto& [Name, Action] : Cases) {
    SCOPED_TRACE(Name);
    testkit::SmtpTestServer Own;
    TDeliveryChannel Ch;
    Ch.Deliver(*MessageTo("a"), true, To(Own.Port()));
    Own.Script("RSET", Action, "", 1);  // only the kept connection's RSET
    Ch.Deliver(*MessageTo("b"), true, To(Own.Port()));
    Ch.Deliver(*MessageTo("c"), true, To(Own.Port()));
    EXPECT_EQ(Ch.ConnectionsOpened(), 2);
    Ch.Close();
    ASSERT_TRUE(Own.WaitConnectionsEnded(2, 5s));
    const auto Conns = Own.Connections();
    ASSERT_EQ(Conns.size(), 2u);
    EXPECT_EQ(Conns[0].Commands, Join({{"EHLO torvane.test"}, Transaction("a"), {"RSET"}}));
    EXPECT_FALSE(Conns[0].Quit);
    EXPECT_EQ(Conns[1].Commands, Join({{"EHLO torvane.test"}, Transaction("b"), Transaction("c"), {"QUIT"}}));
    EXPECT_EQ(Own.MessageCount(), 3u);
  }
}

// The RSET of a new connection is not judged (the server may not know it); only a
// kept connection's must be answered 250.
TEST_F(DeliveryChannel, RsetOfANewConnectionIsNotJudged) {
  Server.Script("RSET", SmtpAction::Reply("502 no RSET here"), "", 1);
  Deliver("a", true);
  Deliver("b", true);
  EXPECT_EQ(Channel.ConnectionsOpened(), 1);
  EXPECT_EQ(Server.MessageCount(), 2u);
}

// Turned away at connect: busy (the message stays, the account goes on); a server
// that never took a connection, or that refuses with 5xx, is an error as ever.
TEST_F(DeliveryChannel, ServerThatTurnsAConnectionAwayIsBusy) {
  const std::pair<const char*, SmtpAction> Busy[] = {
      {"421 greeting", SmtpAction::Reply("421 4.3.2 too many connections, try again later")},
      {"450 greeting", SmtpAction::Reply("450 4.7.1 not now")},
      {"closed before the greeting", SmtpAction::DropConnection()},
  };
  for (const bool Keep : {true, false}) {
    for (const auto& [Name, Action] : Busy) {
      SCOPED_TRACE(std::string(Name) + (Keep ? ", kept" : ", one each"));
      testkit::SmtpTestServer Own;
      TDeliveryChannel Ch;
      Own.Script("GREETING", Action, "", 1);
      try {
        Ch.Deliver(*MessageTo("a"), Keep, To(Own.Port()));
        ADD_FAILURE() << "delivered";
      } catch (const EServerBusy& E) {
        EXPECT_NE(ReasonOf(E).find("SMTP server 127.0.0.1:" + std::to_string(Own.Port())), std::string::npos)
            << ReasonOf(E);
      }
      EXPECT_EQ(Own.MessageCount(), 0u);
      // Once it takes connections again, the channel goes on.
      Ch.Deliver(*MessageTo("b"), Keep, To(Own.Port()));
      EXPECT_EQ(Own.MessageCount(), 1u);
    }
  }
  testkit::SmtpTestServer Refusing;
  Refusing.Script("GREETING", SmtpAction::Reply("554 5.3.2 no SMTP service here"));
  TDeliveryChannel Ch;
  EXPECT_THROW(Ch.Deliver(*MessageTo("a"), true, To(Refusing.Port())), ESmtpError);
}

TEST_F(DeliveryChannel, RefusedConnectIsBusyOnlyAfterTheServerTookOne) {
  std::uint16_t Port;
  {
    testkit::SmtpTestServer Gone;
    Port = Gone.Port();
  }
  // Never reached: the server cannot be reached (the account's error).
  TDeliveryChannel Fresh;
  try {
    Fresh.Deliver(*MessageTo("a"), false, To(Port));
    ADD_FAILURE() << "delivered";
  } catch (const EServerBusy&) {
    ADD_FAILURE() << "a server never reached is not busy";
  } catch (const ENetError& E) {
    EXPECT_EQ(E.Kind(), ENetError::TKind::Refused);
  }
  // Reached a moment ago: it takes no more connections now.
  for (const bool Keep : {true, false}) {
    SCOPED_TRACE(Keep ? "kept" : "one each");
    auto Own = std::make_unique<testkit::SmtpTestServer>();
    const std::uint16_t OwnPort = Own->Port();
    TDeliveryChannel Ch;
    Ch.Deliver(*MessageTo("a"), Keep, To(OwnPort));
    Ch.Close();
    Own.reset();
    EXPECT_THROW(Ch.Deliver(*MessageTo("b"), Keep, To(OwnPort)), EServerBusy);
  }
}
