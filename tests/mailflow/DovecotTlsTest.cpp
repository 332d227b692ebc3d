// Interop with Dovecot in "ssl = required" mode on 127.0.0.2, with certificates made
// for this run: scans over POP3S and over STLS deliver, a plain login is refused, and
// a certificate for another name, from an unknown CA, an expired one and a wrong pin
// each fail the account before it signs in (Dovecot's own log says so).
#include <gtest/gtest.h>

#include <thread>

#include "engine/pop3/Pop3Client.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Dovecot.h"
#include "support/TestPki.h"

namespace {

using namespace e2e;
using testkit::TestPki;

TestPki& Pki() {
  static TestPki P;
  return P;
}

// The log is written by Dovecot's log process a moment after the event: look until
// Needle has appeared Count times or the deadline passes.
bool LogShows(const testkit::Dovecot& Server, const std::string& Needle, std::size_t Count = 1) {
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::string Log = Server.Log();
    std::size_t Seen = 0;
    for (auto At = Log.find(Needle); At != std::string::npos; At = Log.find(Needle, At + 1)) ++Seen;
    if (Seen >= Count) return true;
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class DovecotTlsTest : public ScanFixture {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_DOVECOT();
    ScanFixture::SetUp();
  }
  std::unique_ptr<testkit::Dovecot> Start(const testkit::TTestCert& Cert) {
    const testkit::Dovecot::TTls Tls{Cert.CertFile, Cert.KeyFile};
    return std::make_unique<testkit::Dovecot>("mailuser", "pop-secret", &Tls);
  }
  TAccount Account(const testkit::Dovecot& Server, int Security) {
    TAccount A;
    A.Name = "Dovecot";
    A.Host = Server.Host();
    A.Port = Security == 2 ? Server.TlsPort() : Server.Port();
    A.User = "mailuser";
    A.Password = "pop-secret";
    A.ForwardMethod = 0;
    A.Extra = {{"Pop3Security", std::to_string(Security)}, {"Pop3CAFile", Pki().CaFile()}};
    return A;
  }
};

TEST_F(DovecotTlsTest, PopsAndStlsScansDeliverAndPlainLoginIsRefused) {
  auto Server = Start(Pki().Issue());
  for (const int Security : {2, 1}) {
    SCOPED_TRACE(Security);
    const std::string Subject = "over-tls-" + std::to_string(Security);
    Server->AddMessage(SimpleMessage("ann@example.com", Subject));
    Configure({Account(*Server, Security)});
    const auto R = Scan();
    EXPECT_EQ(LastScan(R.Log), (std::vector<std::string>{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}))
        << Server->Log();
    ASSERT_TRUE(Smtp.WaitMessages(Security == 2 ? 1 : 2, 10s));
    EXPECT_NE(Smtp.Messages().back().Data.find("Subject: " + Subject), std::string::npos);
  }
  EXPECT_TRUE(LogShows(*Server, "user=<mailuser>", 2));

  // Plain: Dovecot refuses the login, the message stays.
  Server->AddMessage(SimpleMessage("ann@example.com", "stays"));
  Configure({Account(*Server, 0)});
  const auto R = Scan();
  EXPECT_EQ(LastScan(R.Log).front(), "Error while connecting to Dovecot");
  EXPECT_EQ(Server->MessageCount(), 1u);
  TPop3Client C;
  C.Host = Server->Host();
  C.Port = Server->Port();
  C.Username = "mailuser";
  C.SetPassword("pop-secret");
  C.Timeouts = timeouts::Uniform(10s).Pop3;
  try {
    C.Connect();
    ADD_FAILURE() << "a plain login went through";
  } catch (const EPop3Error& E) {
    EXPECT_NE(std::string(E.what()).find("Plaintext authentication disallowed"), std::string::npos) << E.what();
  }
}

// Moving a keep-mode account from STLS on the POP3 port to implicit TLS on the POP3S
// port of the same mailbox (as README recommends) is the same mailbox to the delivery
// ledger: nothing kept is delivered again.
TEST_F(DovecotTlsTest, MovingFromStlsToPop3sDeliversNothingAgain) {
  auto Server = Start(Pki().Issue());
  for (int I = 1; I <= 3; ++I) Server->AddMessage(SimpleMessage("ann@example.com", "kept-" + std::to_string(I)));
  TAccount A = Account(*Server, 1);
  A.KeepMessages = true;
  Configure({A});
  EXPECT_EQ(Scan().NewMessages, 3) << Server->Log();
  ASSERT_TRUE(Smtp.WaitMessages(3, 10s));

  A = Account(*Server, 2);
  A.KeepMessages = true;
  Configure({A});
  const auto R = Scan();
  EXPECT_EQ(LastScan(R.Log), (std::vector<std::string>{"Scan Done. Results: New Messages: 0 Accounts checked: 1"}))
      << Server->Log();
  EXPECT_EQ(Smtp.MessageCount(), 3u);
  EXPECT_EQ(Server->MessageCount(), 3u);
}

TEST_F(DovecotTlsTest, CertificateFailuresEndTheSessionBeforeSignIn) {
  TestPki::TIssue OtherName;
  OtherName.Names = {"pop.other.example"};
  TestPki::TIssue Expired;
  Expired.Names = {"127.0.0.2"};
  Expired.NotBeforeDays = -30;
  Expired.NotAfterDays = -2;
  const auto Good = Pki().Issue();
  struct TCase {
    const char* Name;
    testkit::TTestCert Cert;
    std::string CAFile;
    std::string Pin;
    std::string Reason;
  };
  const std::vector<TCase> Cases = {
      {"another name", Pki().Issue(OtherName), Pki().CaFile(), "", "certificate for 127.0.0.2 is for another name"},
      {"unknown CA", Good, "", "", "certificate for 127.0.0.2 not trusted (unknown CA): set Pop3CAFile or Pop3CertSHA256"},
      {"expired", Pki().Issue(Expired), Pki().CaFile(), "", "certificate for 127.0.0.2 is not valid now (certificate has expired)"},
      {"wrong pin", Good, Pki().CaFile(), std::string(64, '0'), "does not match Pop3CertSHA256"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Server = Start(Case.Cert);
    Server->AddMessage(SimpleMessage("ann@example.com", "kept"));
    std::size_t Refusals = 0;
    for (const int Security : {2, 1}) {
      SCOPED_TRACE(Security);
      TAccount A = Account(*Server, Security);
      A.Extra = {{"Pop3Security", std::to_string(Security)}, {"Pop3CAFile", Case.CAFile}, {"Pop3CertSHA256", Case.Pin}};
      Configure({A});
      const auto R = Scan();
      EXPECT_EQ(LastScan(R.Log).front(), "Error while connecting to Dovecot");
      EXPECT_EQ(Server->MessageCount(), 1u);

      TPop3Client C;
      C.Host = Server->Host();
      C.Port = A.Port;
      C.Username = "mailuser";
      C.SetPassword("pop-secret");
      C.Security = Security == 2 ? TTransportSecurity::ImplicitTls : TTransportSecurity::StartTls;
      C.Tls.CAFile = Case.CAFile;
      C.Tls.CertSHA256 = Case.Pin;
      C.Timeouts = timeouts::Uniform(10s).Pop3;
      try {
        C.Connect();
        ADD_FAILURE() << "the session came up";
      } catch (const ETlsError& E) {
        EXPECT_NE(std::string(E.what()).find(Case.Reason), std::string::npos) << E.what();
      }
      Refusals += 2;
    }
    // Every session ended without a sign-in attempt.
    EXPECT_TRUE(LogShows(*Server, "no auth attempts", Refusals)) << Server->Log();
    EXPECT_EQ(Server->Log().find("mailuser"), std::string::npos) << Server->Log();
  }
}

}  // namespace
