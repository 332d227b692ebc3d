// The SMTP client with STARTTLS, implicit TLS and AUTH against the loopback test server:
// delivery signed in by PLAIN or LOGIN over TLS, EHLO sent again after STARTTLS, no AUTH
// (nor anything after EHLO) before TLS, and every refusal with the reason that names
// its fix. Then whole scans: 530 and 535 keep the message on the POP3 server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/message/MailMessage.h"
#include "engine/smtp/SmtpClient.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"
#include "support/SmtpTestServer.h"
#include "support/TestPki.h"

namespace {

using namespace std::chrono_literals;
using testkit::SmtpAction;
using testkit::SmtpTestServer;
using TTls = SmtpTestServer::TTls;

// A function-local static, so one test CA is built on first use and shared by every test here;
// certificates issued in any test chain to the same CaFile that SetUp hands the client.
testkit::TestPki& Pki() {
  static testkit::TestPki P;
  return P;
}

// Kept in CRLF form because the server's received data is compared to it byte for byte after each
// delivery.
const std::string Simple = "From: Sender <sender@example.net>\r\nTo: a@example.com\r\nSubject: hi\r\n\r\nbody\r\n";

// True when any command starts with Verb: rfind(Verb, 0) can match only at position 0, so "AUTH"
// matches "AUTH PLAIN ..." but not a line that merely contains it. An empty list gives false.
bool Sent(const std::vector<std::string>& Commands, const std::string& Verb) {
  for (const auto& C : Commands)
    if (C.rfind(Verb, 0) == 0) return true;
  return false;
}

// Members are built in declaration order (Root, Server, Message, Client) and torn down in reverse,
// so the client goes before the server it talks to and Root outlives both.
class SmtpTlsTest : public ::testing::Test {
 protected:
  // Only what every case shares is set here; Security, AuthUser and the password are left for each
  // case to choose.
  void SetUp() override {
    Message.BeginLoad();
    Message.Append(Simple);
    Message.EndLoad();
    Message.Envelope() = {"to@local"};
    Client.Host = "127.0.0.1";
    Client.Port = Server.Port();
    Client.HeloName = "torvane.test";
    Client.Timeouts = timeouts::Uniform(10s).Smtp;
    Client.Tls.CAFile = Pki().CaFile();
  }
  // One delivery; the reason it failed, "" when it went through.
  std::string Deliver() {
    // Only EEngineError is turned into a reason; any other exception escapes and fails the test.
    try {
      Client.Connect();
      Client.Send(Message);
      Client.Disconnect();
    } catch (const EEngineError& E) {
      return E.what();
    }
    return "";
  }
  // Waits until as many connections have ended as the server has recorded, so the last one's
  // command lists are complete before they are read; with no connection it gives an empty record.
  testkit::SmtpConnection LastConnection() {
    EXPECT_TRUE(Server.WaitConnectionsEnded(static_cast<int>(Server.Connections().size()), 5s));
    const auto All = Server.Connections();
    return All.empty() ? testkit::SmtpConnection{} : All.back();
  }

  testkit::TempRoot Root;
  SmtpTestServer Server;
  TMailMessage Message;
  TSmtpClient Client;
};

TEST_F(SmtpTlsTest, DeliversOverTlsSignedInWithPlainOrLogin) {
  const auto Cert = Pki().Issue();
  struct TCase {
    TTls Mode;
    std::string Mechanisms;  // "" no sign-in
    std::string AuthVerb;    // the AUTH command the client must choose
  };
  // The mechanism lists check the client's choice: CRAM-MD5 is passed over for LOGIN, and PLAIN is
  // chosen even when listed after LOGIN. The trailing space in "AUTH PLAIN " means the command
  // must carry its argument on the same line.
  const std::vector<TCase> Cases = {
      {TTls::StartTls, "", ""},
      {TTls::StartTls, "PLAIN LOGIN", "AUTH PLAIN "},
      {TTls::StartTls, "CRAM-MD5 LOGIN", "AUTH LOGIN"},
      {TTls::Implicit, "", ""},
      {TTls::Implicit, "LOGIN PLAIN", "AUTH PLAIN "},
      {TTls::Implicit, "LOGIN", "AUTH LOGIN"},
  };
  // The same Server lives through all cases, so this is a running total and each WaitMessages
  // waits for one more than before.
  std::size_t Delivered = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE((C.Mode == TTls::Implicit ? "implicit " : "STARTTLS ") + C.Mechanisms);
    Server.EnableTls(C.Mode, Cert.CertFile, Cert.KeyFile);
    // An empty user means the server asks for no sign-in in that case.
    Server.RequireAuth(C.Mechanisms.empty() ? "" : "relay@corp.local", "relay pass", C.Mechanisms);
    Client.Security = C.Mode == TTls::Implicit ? TTransportSecurity::ImplicitTls : TTransportSecurity::StartTls;
    // Left empty with no mechanisms, so the comparison of M.AuthUser below also checks that no
    // sign-in took place.
    Client.AuthUser = C.Mechanisms.empty() ? "" : "relay@corp.local";
    Client.SetAuthPassword("relay pass");
    EXPECT_EQ(Deliver(), "");
    ASSERT_TRUE(Server.WaitMessages(++Delivered, 5s));
    const auto M = Server.Messages().back();
    EXPECT_TRUE(M.Secure);
    EXPECT_EQ(M.AuthUser, Client.AuthUser);
    EXPECT_EQ(M.Data, Simple);
    const auto Conn = LastConnection();
    // Before TLS only EHLO and STARTTLS; EHLO again after it (capabilities read anew).
    const std::vector<std::string> Plain =
        C.Mode == TTls::Implicit ? std::vector<std::string>{} : std::vector<std::string>{"EHLO torvane.test", "STARTTLS"};
    // With implicit TLS nothing goes in the clear, so Plain is empty and the TLS commands start at
    // index 0.
    EXPECT_EQ(Conn.PlainCommands, Plain);
    ASSERT_GT(Conn.Commands.size(), Plain.size());
    // For STARTTLS this is index 2, the second EHLO, which shows the capabilities are asked for
    // again under TLS.
    EXPECT_EQ(Conn.Commands[Plain.size()], "EHLO torvane.test");
    if (!C.AuthVerb.empty()) {
      // The command right after the TLS EHLO must be the expected AUTH.
      EXPECT_EQ(Conn.Commands[Plain.size() + 1].rfind(C.AuthVerb, 0), 0u) << Conn.Commands[Plain.size() + 1];
    }
  }
}

TEST_F(SmtpTlsTest, RefusalsNameTheirFixAndNothingSecretGoesInTheClear) {
  const auto Good = Pki().Issue();
  testkit::TestPki::TIssue Unknown;
  Unknown.UnknownCa = true;
  const auto Foreign = Pki().Issue(Unknown);
  struct TCase {
    const char* Name;
    TTls ServerMode;
    testkit::TTestCert Cert;
    std::string ServerUser;         // sign-in the server requires ("" none)
    std::string ServerMechanisms;
    TTransportSecurity Security;
    std::string User, Password;     // the client's
    std::string Script, Reply;      // a scripted answer, if any
    std::string Reason;
    // Code 250 rows are refusals decided from the EHLO reply, 0 a refusal raised before any reply,
    // -1 one raised as ENetError.
    int Code;                       // the refusal's reply code (ESmtpError), -1: not an ESmtpError
  };
  const std::vector<TCase> Cases = {
      {"STARTTLS not offered", TTls::None, Good, "", "", TTransportSecurity::StartTls, "", "", "", "",
       "STARTTLS not offered; nothing was sent: use SMTPSecurity=2", 250},
      {"sign-in on a plain session", TTls::StartTls, Good, "relay", "PLAIN", TTransportSecurity::Plain, "relay", "pw", "", "",
       "SMTP sign-in is sent only over TLS; nothing was sent: set SMTPSecurity to 1 (STARTTLS) or 2", 0},
      {"wrong password (535)", TTls::StartTls, Good, "relay", "PLAIN LOGIN", TTransportSecurity::StartTls, "relay", "wrong", "", "",
       "SMTP server refused AUTH PLAIN: 535 5.7.8 Authentication credentials invalid: check SMTPAuthUser and SMTPAuthPassword", 535},
      {"wrong password by LOGIN", TTls::Implicit, Good, "relay", "LOGIN", TTransportSecurity::ImplicitTls, "relay", "wrong", "", "",
       "SMTP server refused AUTH LOGIN (password): 535 5.7.8 Authentication credentials invalid: check SMTPAuthUser", 535},
      {"sign-in required (530)", TTls::StartTls, Good, "relay", "PLAIN", TTransportSecurity::StartTls, "", "", "", "",
       "SMTP server refused MAIL FROM: 530 5.7.0 Authentication required: the server wants TLS or a sign-in first; set "
       "SMTPSecurity, SMTPAuthUser and SMTPAuthPassword", 530},
      {"TLS required (530)", TTls::StartTls, Good, "", "", TTransportSecurity::Plain, "", "", "", "",
       "SMTP server refused MAIL FROM: 530 5.7.0 Must issue a STARTTLS command first: the server wants TLS", 530},
      {"no PLAIN nor LOGIN", TTls::StartTls, Good, "relay", "CRAM-MD5 XOAUTH2", TTransportSecurity::StartTls, "relay", "pw", "", "",
       "No AUTH PLAIN or LOGIN offered (only CRAM-MD5 XOAUTH2)", 250},
      {"STARTTLS refused", TTls::StartTls, Good, "relay", "PLAIN", TTransportSecurity::StartTls, "relay", "pw", "STARTTLS",
       "454 4.7.0 TLS not available", "SMTP server refused STARTTLS: 454 4.7.0 TLS not available", 454},
      {"untrusted certificate", TTls::StartTls, Foreign, "relay", "PLAIN", TTransportSecurity::StartTls, "relay", "pw", "", "",
       "certificate for 127.0.0.1 not trusted (unknown CA): set SMTPCAFile or SMTPCertSHA256", -1},
      {"bytes injected ahead of TLS", TTls::StartTls, Good, "relay", "PLAIN", TTransportSecurity::StartTls, "relay", "pw",
       "STARTTLS", "220 go ahead\r\n250 fake", "STARTTLS: Sent data ahead of the TLS handshake; not trusted", -1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Cleared first so the scripted STARTTLS reply of one case does not carry into the next.
    Server.ClearScript();
    Server.EnableTls(C.ServerMode, C.Cert.CertFile, C.Cert.KeyFile);
    Server.RequireAuth(C.ServerUser, "pw", C.ServerMechanisms);
    if (!C.Script.empty()) Server.Script(C.Script, SmtpAction::Reply(C.Reply));
    Client.Security = C.Security;
    Client.AuthUser = C.User;
    Client.SetAuthPassword(C.Password);
    // Taken before the attempt so the check further down can tell whether this case opened a
    // connection at all.
    const std::size_t Connections = Server.Connections().size();
    int Code = -1;
    std::string Reason;
    try {
      Client.Connect();
      Client.Send(Message);
      Client.Disconnect();
    } catch (const ESmtpError& E) {
      Reason = E.what();
      Code = E.ReplyCode();
    } catch (const ENetError& E) {
      Reason = E.what();
    }
    // Passes when the expected text appears anywhere in Reason, so text such as the peer may
    // precede it.
    EXPECT_EQ(Reason.rfind(C.Reason, 0) == 0 || Reason.find(C.Reason) != std::string::npos, true) << Reason;
    EXPECT_EQ(Code, C.Code);
    EXPECT_FALSE(Client.Connected());
    EXPECT_EQ(Server.MessageCount(), 0u);
    // Refused before connecting, so there is no connection record to inspect.
    if (Server.Connections().size() == Connections) continue;  // refused before connecting
    const auto Conn = LastConnection();
    // No case, Plain security included, may send AUTH before TLS.
    EXPECT_FALSE(Sent(Conn.PlainCommands, "AUTH"));
    // Plain-security cases stop here: the "TLS required" case has to send MAIL FROM in the clear
    // to receive its 530.
    if (C.Security == TTransportSecurity::Plain) continue;
    // With TLS required nothing but EHLO and STARTTLS goes in the clear.
    for (const auto& Line : Conn.PlainCommands) EXPECT_TRUE(Line == "EHLO torvane.test" || Line == "STARTTLS") << Line;
  }
}

// Whole scans through an internal server that wants STARTTLS and a sign-in.
class SmtpTlsScanTest : public e2e::ScanFixture {};

// The SMTP server and the POP3 mailbox persist across cases, so the order matters: each refusal
// must leave the one message in place, and only the last case delivers it.
TEST_F(SmtpTlsScanTest, SignedInDeliveryAndRefusalsKeepTheMessage) {
  const auto Cert = Pki().Issue();
  Smtp.EnableTls(TTls::StartTls, Cert.CertFile, Cert.KeyFile);
  Smtp.RequireAuth("relay@corp.local", "relay pass");
  testkit::Pop3TestServer Pop3("mailuser", "pop-secret");
  testkit::TAccount A;
  A.Name = "Office";
  A.Port = Pop3.Port();
  A.User = "mailuser";
  A.Password = "pop-secret";
  struct TCase {
    const char* Name;
    testkit::TSettingsExtra Settings;
    bool Delivers;
  };
  const std::vector<TCase> Cases = {
      {"no TLS (530)", {}, false},
      {"TLS, no sign-in (530)", {{"SMTPSecurity", "1"}, {"SMTPCAFile", Pki().CaFile()}}, false},
      {"wrong password (535)",
       {{"SMTPSecurity", "1"}, {"SMTPCAFile", Pki().CaFile()}, {"SMTPAuthUser", "relay@corp.local"}, {"SMTPAuthPassword", "nope"}},
       false},
      {"security not understood",
       {{"SMTPSecurity", "5"}, {"SMTPAuthUser", "relay@corp.local"}, {"SMTPAuthPassword", "relay pass"}}, false},
      {"signed in over STARTTLS",
       {{"SMTPSecurity", "1"}, {"SMTPCAFile", Pki().CaFile()}, {"SMTPAuthUser", "relay@corp.local"}, {"SMTPAuthPassword", "relay pass"}},
       true},
  };
  // Set once, before the loop; the refusal cases rely on it staying, and the delivering case,
  // last, empties the mailbox.
  Pop3.SetMessages({e2e::SimpleMessage("ann@example.com", "relayed")});
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Rewrites the whole configuration each case, so one case's settings never remain for the
    // next.
    testkit::WriteConfiguration(DataDir, {A}, "127.0.0.1", Smtp.Port(), C.Settings);
    const auto R = Scan();
    if (C.Delivers) {
      EXPECT_EQ(LastScan(R.Log), (std::vector<std::string>{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
      ASSERT_TRUE(Smtp.WaitMessages(1, 5s));
      // Index 0 is the message from this case, since no earlier case delivered anything.
      EXPECT_EQ(Smtp.Messages()[0].AuthUser, "relay@corp.local");
      EXPECT_TRUE(Smtp.Messages()[0].Secure);
      EXPECT_EQ(Pop3.MessageCount(), 0u);
    } else {
      // A refusal fails the whole account with the connecting error as the scan's first line.
      EXPECT_EQ(LastScan(R.Log).front(), "Error while connecting to Office");
      EXPECT_EQ(Smtp.MessageCount(), 0u);
      EXPECT_EQ(Pop3.MessageCount(), 1u) << "a refused delivery keeps the message on the POP3 server";
      // No DELE was sent, so the message is kept on the server, not just left undeleted by chance.
      EXPECT_FALSE(Sent(Pop3.Commands(), "DELE"));
    }
  }
  // The AUTH password is stored sealed, never as text.
  EXPECT_EQ(testkit::ReadFile(DataDir + "TVN_Settings.db").find("relay pass"), std::string::npos);
}

}  // namespace
