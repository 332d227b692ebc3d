// The XOAUTH2 sign-in of TPop3Client against the scriptable loopback POP3 server: the
// two-step exchange on the wire, the error challenge decoded into the reason, and a
// failing first STAT counted as a failed sign-in.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "engine/pop3/Pop3Client.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace std::chrono_literals;
using testkit::Pop3Action;

std::string Base64(const std::string& Bytes) {
  std::string Out(sodium_base64_ENCODED_LEN(Bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(Out.data(), Out.size(), reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  Out.pop_back();
  return Out;
}

class Pop3XOAuth2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Client.Host = "127.0.0.1";
    Client.Port = Server.Port();
    Client.Username = "ann@example.com";
    Client.AuthMethod = TPop3Client::TAuthMethod::XOAuth2;
    Client.SetAccessToken(Token);
    Client.Timeouts = timeouts::Uniform(10s).Pop3;
    Server.Script("AUTH XOAUTH2", Pop3Action::Reply("+ "));
  }
  // The line the client must send after "+ ".
  std::string Response() const { return Base64("user=ann@example.com\x01" "auth=Bearer " + Token + "\x01\x01"); }

  // Connect and the first STAT; the text of the sign-in failure, or "" when none.
  std::string SignInFailure() {
    try {
      Client.Connect();
      Client.CheckMessages();
    } catch (const EPop3AuthError& E) {
      return E.what();
    }
    return "";
  }

  // A token longer than the 255 octets that fit an AUTH line with an initial response.
  const std::string Token = "ya29." + std::string(1200, 'T');
  testkit::Pop3TestServer Server;
  TPop3Client Client;
};

TEST_F(Pop3XOAuth2Test, TwoStepExchangeThenTheMailbox) {
  Server.Script(Response(), Pop3Action::Reply("+OK signed in"));
  Server.Script("STAT", Pop3Action::Reply("+OK 2 320"));
  Client.Connect();
  ASSERT_TRUE(Client.Connected());
  EXPECT_EQ(Client.CheckMessages(), 2);
  EXPECT_EQ(Client.CheckMessages(), 2) << "later STATs are ordinary ones";
  Client.Quit();
  ASSERT_TRUE(Server.WaitSessionsEnded(1, 10s));
  const std::vector<std::string> Expected = {"CAPA", "AUTH XOAUTH2", Response(), "STAT", "STAT", "QUIT"};
  EXPECT_EQ(Server.Commands(), Expected) << "no USER or PASS, nothing on the AUTH line itself";
}

// With PIPELINING offered, the listing after an XOAUTH2 sign-in goes out in one flight:
// the mailbox arrives whole, and a mailbox refused right after the sign-in is still the
// sign-in's failure (its UIDL and LIST answers are never taken for a listing).
TEST_F(Pop3XOAuth2Test, WithPipeliningTheListingAfterTheSignInIsOneFlight) {
  Server.SetPipelining(true);
  Server.Script(Response(), Pop3Action::Reply("+OK signed in"));
  Server.Script("STAT", Pop3Action::Reply("+OK 2 320"));
  Server.Script("UIDL", Pop3Action::Reply("+OK\r\n1 first\r\n2 second\r\n."));
  Server.Script("LIST", Pop3Action::Reply("+OK\r\n1 120\r\n2 200\r\n."));
  std::vector<std::string> Written;
  Client.OnTrace = [&](std::string_view Line) { Written.emplace_back(Line); };
  Client.Connect();
  const TPop3Client::TMailboxListing Listing = Client.ListMailbox();
  EXPECT_EQ(Listing.Count, 2);
  EXPECT_EQ(Listing.Ids, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Listing.Sizes, (std::vector<std::uint64_t>{120, 200}));
  Client.Quit();
  const auto Stat = std::find(Written.begin(), Written.end(), "C: STAT");
  ASSERT_LE(Stat + 3, Written.end());
  EXPECT_EQ(std::vector<std::string>(Stat, Stat + 3), (std::vector<std::string>{"C: STAT", "C: UIDL", "C: LIST"}));

  Server.Script("STAT", Pop3Action::Reply("-ERR [AUTH] not your mailbox"));
  Server.Script("UIDL", Pop3Action::Reply("-ERR not signed in"));
  Server.Script("LIST", Pop3Action::Reply("-ERR not signed in"));
  Client.SetAccessToken(Token);
  Client.Connect();
  try {
    Client.ListMailbox();
    ADD_FAILURE() << "the refused mailbox went unnoticed";
  } catch (const EPop3AuthError& E) {
    EXPECT_NE(std::string(E.what()).find("refused the mailbox right after the XOAUTH2 sign-in"), std::string::npos)
        << E.what();
  }
  EXPECT_FALSE(Client.Connected());
}

TEST_F(Pop3XOAuth2Test, RefusalsGiveTheServersReason) {
  const std::string Json = R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})";
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, Pop3Action>> Script;
    std::string Reason;
  };
  const std::vector<TCase> Cases = {
      {"error challenge",
       {{Response(), Pop3Action::Reply("+ " + Base64(Json))}, {"", Pop3Action::Reply("-ERR [AUTH] Invalid token.")}},
       "POP3 server refused the XOAUTH2 sign-in: schemes bearer, scope https://mail.google.com/, status 401 "
       "(-ERR [AUTH] Invalid token.)"},
      {"challenge that is no JSON",
       {{Response(), Pop3Action::Reply("+ " + Base64("nope\x07"))}, {"", Pop3Action::Reply("-ERR no")}},
       "POP3 server refused the XOAUTH2 sign-in: nope  (-ERR no)"},
      {"plain refusal", {{Response(), Pop3Action::Reply("-ERR [AUTH] Authentication failed.")}},
       "POP3 server refused the XOAUTH2 sign-in: -ERR [AUTH] Authentication failed."},
      {"mechanism unknown", {{"AUTH XOAUTH2", Pop3Action::Reply("-ERR Unsupported authentication mechanism.")}},
       "POP3 server refused AUTH XOAUTH2: -ERR Unsupported authentication mechanism."},
      {"accepted, then the mailbox refused",
       {{Response(), Pop3Action::Reply("+OK")}, {"STAT", Pop3Action::Reply("-ERR [AUTH] not your mailbox")}},
       "POP3 server refused the mailbox right after the XOAUTH2 sign-in (the token may belong to another user or "
       "lack the mail scope): POP3 server refused STAT: -ERR [AUTH] not your mailbox"},
  };
  for (const auto& C : Cases) {
    Server.ClearScript();
    Server.Script("AUTH XOAUTH2", Pop3Action::Reply("+ "));
    for (const auto& [Command, Action] : C.Script) Server.Script(Command, Action);
    Server.ClearCommands();
    Client.SetAccessToken(Token);
    EXPECT_EQ(SignInFailure(), C.Reason) << C.Name;
    EXPECT_FALSE(Client.Connected()) << C.Name;
  }
  // The error challenge is answered with an empty line, as SASL asks.
  Server.ClearScript();
  Server.Script("AUTH XOAUTH2", Pop3Action::Reply("+ "));
  Server.Script(Response(), Pop3Action::Reply("+ " + Base64(Json)));
  Server.Script("", Pop3Action::Reply("-ERR [AUTH] Invalid token."));
  Server.ClearCommands();
  Client.SetAccessToken(Token);
  SignInFailure();
  ASSERT_TRUE(Server.WaitSessionsEnded(1, 10s));
  const auto Commands = Server.Commands();
  ASSERT_GE(Commands.size(), 4u);
  EXPECT_EQ(Commands[0], "CAPA");
  EXPECT_EQ(Commands[3], "");
}

TEST_F(Pop3XOAuth2Test, AUserOrTokenThatWouldChangeTheExchangeIsNeverSent) {
  for (const std::string& Bad : {std::string("tok\x01" "en"), std::string("tok\r\nQUIT"), std::string()}) {
    Client.SetAccessToken(Bad);
    EXPECT_THROW(Client.Connect(), EPop3Error);
  }
  Client.SetAccessToken(Token);
  Client.Username = std::string("ann\x01" "auth=Bearer x");
  EXPECT_THROW(Client.Connect(), EPop3Error);
  // Without TLS the token goes only to this machine (a documentation address: never reached).
  Client.Username = "ann@example.com";
  Client.SetAccessToken(Token);
  Client.Host = "192.0.2.7";
  try {
    Client.Connect();
    ADD_FAILURE() << "a token was about to be sent in clear text";
  } catch (const EPop3Error& E) {
    EXPECT_NE(std::string(E.what()).find("sent only over TLS"), std::string::npos) << E.what();
  }
  EXPECT_TRUE(Server.Commands().empty());
  EXPECT_EQ(Server.SessionsEnded(), 0) << "not even connected";
}

}  // namespace
