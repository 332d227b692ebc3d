// POP3 over TLS against the loopback test server: implicit TLS and STLS sessions, the
// certificate rules (name, CA, validity, pin, check off) each failing before the user
// name or password is sent, a server that does not offer STLS, bytes injected ahead
// of the handshake, and whole scans driven by the account's transport settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pop3/Pop3Client.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"
#include "support/TestPki.h"

namespace {

using namespace std::chrono_literals;
using testkit::Pop3Action;
using testkit::Pop3TestServer;
using testkit::TestPki;
using TTls = Pop3TestServer::TTls;

// One CA and its certificates for the whole suite: key generation is the slow part.
TestPki& Pki() {
  // Built on the first call and kept for the rest of the process, so both fixtures and every case
  // issue certificates from one CA and trust the same CaFile.
  static TestPki P;
  return P;
}

// True when any recorded command begins with Verb, since rfind at position 0 only tests the
// prefix: "USER mailuser" matches "USER". An empty log gives false.
bool Sent(const std::vector<std::string>& Commands, const std::string& Verb) {
  for (const auto& C : Commands)
    if (C.rfind(Verb, 0) == 0) return true;
  return false;
}

// Each test gets a fresh server holding two messages and a client aimed at it with the suite's CA
// as trust anchor. The tests then change only the security mode and the Tls fields.
class Pop3TlsTest : public ::testing::Test {
 protected:
  // The client's port, user and password are read from the server, so the pair always agree. The
  // Pop3 part of a uniform 10 s setting bounds every wait the client makes.
  void SetUp() override {
    Server.SetMessages({"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n"});
    Client.Host = "127.0.0.1";
    Client.Port = Server.Port();
    Client.Username = Server.User();
    Client.SetPassword(Server.Password());
    Client.Timeouts = timeouts::Uniform(10s).Pop3;
    Client.Tls.CAFile = Pki().CaFile();
  }
  // Sets the server's TLS mode and certificate, and gives the client the matching security.
  // Implicit maps to ImplicitTls and every other mode, None included, maps to StartTls.
  void Serve(TTls Mode, const testkit::TTestCert& Cert) {
    Server.EnableTls(Mode, Cert.CertFile, Cert.KeyFile);
    Client.Security = Mode == TTls::Implicit ? TTransportSecurity::ImplicitTls : TTransportSecurity::StartTls;
  }
  // The reason Connect failed with ("" when it did not fail as an ETlsError / EPop3Error).
  template <typename E>
  std::string Failure() {
    // Only E is caught, so any other exception escapes and fails the test. A Connect that succeeds
    // returns "" and leaves the session open for the caller to Quit.
    try {
      Client.Connect();
    } catch (const E& Error) {
      return Error.what();
    }
    return "";
  }

  Pop3TestServer Server;
  TPop3Client Client;
};

// Both modes run against one server, so ClearCommands resets its log before each run and the
// checks below see only that session.
TEST_F(Pop3TlsTest, ImplicitAndStlsSessionsRunTheWholeConversationOverTls) {
  const auto Cert = Pki().Issue();
  for (const TTls Mode : {TTls::Implicit, TTls::Stls}) {
    SCOPED_TRACE(Mode == TTls::Implicit ? "implicit" : "STLS");
    Server.ClearCommands();
    Serve(Mode, Cert);
    Client.SetPassword(Server.Password());
    Client.Connect();
    ASSERT_TRUE(Client.Connected());
    EXPECT_TRUE(Client.Secure());
    const TTlsInfo Info = Client.TlsInfo();
    EXPECT_TRUE(Info.Protocol == "TLSv1.3" || Info.Protocol == "TLSv1.2") << Info.Protocol;
    EXPECT_NE(Info.Subject.find("CN=127.0.0.1"), std::string::npos) << Info.Subject;
    EXPECT_NE(Info.Issuer.find("Torvane Test CA"), std::string::npos) << Info.Issuer;
    EXPECT_EQ(Client.CheckMessages(), 2);
    std::string Got;
    Client.Retrieve(1, [&](const char* D, std::size_t L) { Got.append(D, L); });
    EXPECT_EQ(Got, "Subject: one\r\n\r\nfirst\r\n");
    Client.Quit();
    // STLS must ask CAPA and STLS in the clear before the handshake, while implicit TLS sends
    // nothing in the clear.
    const std::vector<std::string> Plain =
        Mode == TTls::Implicit ? std::vector<std::string>{} : std::vector<std::string>{"CAPA", "STLS"};
    EXPECT_EQ(Server.PlainCommands(), Plain);
    // Everything after the plain part went over TLS: CAPA asked again (what the server
    // said in the clear is forgotten), then the sign-in.
    const auto All = Server.Commands();
    // Guards the two indexed reads below. For STLS, Plain has 2 entries, so All needs at least 4:
    // All[2] must be "CAPA" and All[3] "USER " plus the user.
    ASSERT_GT(All.size(), Plain.size() + 1);
    EXPECT_EQ(All[Plain.size()], "CAPA");
    EXPECT_EQ(All[Plain.size() + 1], "USER " + Server.User());
    EXPECT_EQ(All.back(), "QUIT");
  }
}

TEST_F(Pop3TlsTest, CertificateRulesFailBeforeAnythingSecretIsSent) {
  const auto Good = Pki().Issue();
  TestPki::TIssue OtherName;
  OtherName.Names = {"pop.other.example"};
  TestPki::TIssue Unknown;
  Unknown.UnknownCa = true;
  TestPki::TIssue Expired;
  Expired.NotBeforeDays = -60;
  Expired.NotAfterDays = -1;
  TestPki::TIssue Self;
  Self.SelfSigned = true;
  const auto Wrong = Pki().Issue(OtherName), Foreign = Pki().Issue(Unknown), Old = Pki().Issue(Expired),
             Own = Pki().Issue(Self);
  // Sized like a hex SHA-256 digest so that it is read as a pin. The expectations rely on it
  // matching none of the issued certificates.
  const std::string WrongPin(64, 'a');

  struct TCase {
    const char* Name;
    testkit::TTestCert Cert;
    bool Verify;
    std::string CAFile;  // "-": the suite's CA
    std::string Pin;
    std::string Reason;  // "" when the session must come up
  };
  // Reason is matched as a substring (see the check below), so the short entries test only the key
  // phrase. The rows show that a pin can replace CA trust for an unknown CA or a self-signed
  // certificate, but it still fails on another name or on expiry. With the check off, another name
  // is accepted but a wrong pin still fails.
  const std::vector<TCase> Cases = {
      {"another name", Wrong, true, "-", "", "certificate for 127.0.0.1 is for another name (subject /O=Torvane tests/CN=pop.other.example): set Pop3Server"},
      {"unknown CA", Foreign, true, "-", "", "certificate for 127.0.0.1 not trusted (unknown CA): set Pop3CAFile or Pop3CertSHA256"},
      {"system store only", Good, true, "", "", "certificate for 127.0.0.1 not trusted (unknown CA): set Pop3CAFile or Pop3CertSHA256"},
      {"self-signed", Own, true, "-", "", "certificate for 127.0.0.1 not trusted (self-signed): set Pop3CAFile or Pop3CertSHA256"},
      {"expired", Old, true, "-", "", "certificate for 127.0.0.1 is not valid now (certificate has expired)"},
      {"wrong pin", Good, true, "-", WrongPin, "certificate for 127.0.0.1 does not match Pop3CertSHA256 (the server's is " + Good.Sha256 + "): check Pop3CertSHA256"},
      {"wrong pin, check off", Good, false, "-", WrongPin, "does not match Pop3CertSHA256"},
      {"pin stands in for an unknown CA", Foreign, true, "", Foreign.Sha256, ""},
      {"pin stands in for self-signed", Own, true, "-", Own.Sha256, ""},
      {"pin does not excuse another name", Wrong, true, "-", Wrong.Sha256, "is for another name"},
      {"pin does not excuse expiry", Old, true, "-", Old.Sha256, "is not valid now"},
      {"check off accepts another name", Wrong, false, "", "", ""},
      {"check off with the right pin", Own, false, "", Own.Sha256, ""},
  };
  for (const TTls Mode : {TTls::Implicit, TTls::Stls}) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (Mode == TTls::Implicit ? " (implicit)" : " (STLS)"));
      Server.ClearCommands();
      Serve(Mode, C.Cert);
      Client.Tls.VerifyCert = C.Verify;
      // "-" stands for the suite's CA. An empty CAFile leaves only the system store, where the
      // test CA is unknown.
      Client.Tls.CAFile = C.CAFile == "-" ? Pki().CaFile() : C.CAFile;
      Client.Tls.CertSHA256 = C.Pin;
      Client.SetPassword(Server.Password());
      // Only ETlsError counts as the expected failure. A certificate rule that raised some other
      // type would escape and fail the case.
      const std::string Reason = Failure<ETlsError>();
      // For a session that must come up, PASS in the server log shows the sign-in really ran over
      // the accepted connection.
      if (C.Reason.empty()) {
        EXPECT_EQ(Reason, "");
        EXPECT_TRUE(Client.Connected());
        Client.Quit();
        EXPECT_TRUE(Sent(Server.Commands(), "PASS"));
        continue;
      }
      EXPECT_NE(Reason.find(C.Reason), std::string::npos) << Reason;
      EXPECT_FALSE(Client.Connected());
      // Checks the server's own log, so neither credential line may have reached the wire when the
      // rule fails.
      EXPECT_FALSE(Sent(Server.Commands(), "USER"));
      EXPECT_FALSE(Sent(Server.Commands(), "PASS"));
    }
  }
}

TEST_F(Pop3TlsTest, NoStlsOfferedOrInjectedBytesEndTheSessionWithoutLogin) {
  const auto Cert = Pki().Issue();
  // A plain server without STLS, one that strips it from CAPA, one that refuses CAPA,
  // and one that sends a forged line behind its STLS answer, meant to be read after
  // the handshake as if it came over TLS.
  struct TCase {
    const char* Name;
    TTls Mode;
    std::string Command;
    Pop3Action Action;
    std::string Reason;
  };
  // %PORT% is replaced with the server's live port further down. In "injected" the server packs a
  // second, forged line behind its STLS answer, and the client must reject it instead of reading
  // it after the handshake.
  const std::vector<TCase> Cases = {
      {"plain server", TTls::None, "", {}, "POP3 server 127.0.0.1:%PORT%: STLS not offered; nothing was sent: use Pop3Security=2"},
      {"stripped", TTls::Stls, "CAPA", Pop3Action::Reply("+OK\r\nUSER\r\nUIDL\r\n.\r\n"), "STLS not offered"},
      {"CAPA refused", TTls::Stls, "CAPA", Pop3Action::Reply("-ERR no"), "STLS not offered (it refused CAPA)"},
      {"injected", TTls::Stls, "STLS", Pop3Action::Reply("+OK go ahead\r\n+OK logged in\r\n"),
       "POP3 server 127.0.0.1:%PORT%: Sent data ahead of the TLS handshake"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Drops the reply scripted by the previous case, so one case's stripped or refused CAPA cannot
    // affect the next.
    Server.ClearScript();
    Server.ClearCommands();
    // TTls::None with empty paths gives a plain server. The client still asks for StartTls just
    // below, so it has to discover that STLS is missing.
    if (C.Mode == TTls::None) Server.EnableTls(TTls::None, "", "");
    else Serve(C.Mode, Cert);
    Client.Security = TTransportSecurity::StartTls;
    if (!C.Command.empty()) Server.Script(C.Command, C.Action);
    Client.SetPassword(Server.Password());
    std::string Reason;
    // EEngineError is caught instead of ETlsError, because these failures arise in the POP3
    // exchange as well as in TLS. ReasonOf supplies the text that is compared.
    try {
      Client.Connect();
    } catch (const EEngineError& E) {
      Reason = ReasonOf(E);
    }
    std::string Expected = C.Reason;
    if (const auto At = Expected.find("%PORT%"); At != std::string::npos)
      Expected.replace(At, 6, std::to_string(Server.Port()));
    EXPECT_NE(Reason.find(Expected), std::string::npos) << Reason;
    EXPECT_FALSE(Client.Connected());
    EXPECT_FALSE(Sent(Server.Commands(), "USER"));
    EXPECT_FALSE(Sent(Server.Commands(), "PASS"));
  }
}

TEST_F(Pop3TlsTest, ImplicitTlsAgainstAPlainPortNamesTheSettings) {
  // SetUp never enables TLS on the server, so the client's handshake meets a plain POP3 greeting,
  // and the error must point at the security and port settings.
  Client.Security = TTransportSecurity::ImplicitTls;
  const std::string Reason = Failure<ETlsError>();
  EXPECT_NE(Reason.find("TLS handshake failed"), std::string::npos) << Reason;
  EXPECT_NE(Reason.find("check Pop3Security and Pop3Port"), std::string::npos) << Reason;
  EXPECT_FALSE(Sent(Server.Commands(), "USER"));
  EXPECT_FALSE(Sent(Server.Commands(), "PASS"));
}

TEST_F(Pop3TlsTest, LaterSessionsResumeTheTlsSession) {
  Serve(TTls::Implicit, Pki().Issue());
  Client.Connect();
  (void)Client.CheckMessages();  // a TLS 1.3 session ticket arrives after the handshake
  Client.Quit();
  // The same client connects a second time, so it can offer the session saved from the first
  // connection, and Resumed reports whether the server took it.
  Client.SetPassword(Server.Password());
  Client.Connect();
  EXPECT_TRUE(Client.TlsInfo().Resumed);
  EXPECT_EQ(Client.CheckMessages(), 2);
  Client.Quit();
}

// Whole scans: the account's transport columns choose the session.
class Pop3TlsScanTest : public e2e::ScanFixture {};

TEST_F(Pop3TlsScanTest, AccountTransportSettingsDriveTheScan) {
  const auto Cert = Pki().Issue();
  struct TCase {
    const char* Name;
    TTls ServerMode;
    std::string Security;
    std::string CAFile;  // "-": the suite's CA
    std::string Pin;
    bool Delivers;
  };
  // The pin row leaves CAFile empty, so only the pin can make the certificate trusted. "untrusted"
  // is the same setup without a pin and must fail, and Security "7" is a value outside the modes.
  const std::vector<TCase> Cases = {
      {"implicit TLS", TTls::Implicit, "2", "-", "", true},
      {"STLS", TTls::Stls, "1", "-", "", true},
      {"pin with colons and capitals", TTls::Implicit, "2", "", "", true},
      {"untrusted", TTls::Implicit, "2", "", "", false},
      {"security not understood", TTls::None, "7", "-", "", false},
      {"STLS not offered", TTls::None, "1", "-", "", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new server per case keeps message counts and command logs separate between cases.
    testkit::Pop3TestServer Pop3("mailuser", "pop-secret");
    Pop3.SetMessages({e2e::SimpleMessage("ann@example.com", "tls")});
    if (C.ServerMode != TTls::None) Pop3.EnableTls(C.ServerMode, Cert.CertFile, Cert.KeyFile);
    testkit::TAccount A;
    A.Name = "Secure";
    A.Port = Pop3.Port();
    A.User = "mailuser";
    A.Password = "pop-secret";
    A.Extra = {{"Pop3Security", C.Security}, {"Pop3CAFile", C.CAFile == "-" ? Pki().CaFile() : C.CAFile}};
    // Only the row whose name starts with "pin" gets a pin. It is rewritten from the hex digest
    // into uppercase pairs joined by colons, so "ab12cd…" becomes "AB:12:CD:…". The loop reads
    // I+1, so it expects a digest of even length.
    if (std::string(C.Name).rfind("pin", 0) == 0) {
      std::string Pin;
      for (std::size_t I = 0; I < Cert.Sha256.size(); I += 2)
        Pin += (I ? ":" : "") + std::string{static_cast<char>(std::toupper(Cert.Sha256[I])),
                                            static_cast<char>(std::toupper(Cert.Sha256[I + 1]))};
      A.Extra.push_back({"Pop3CertSHA256", Pin});
    }
    // The fixture's SMTP sink keeps messages across cases, so delivery is measured against the
    // count before this scan.
    const std::size_t Before = Smtp.MessageCount();
    Configure({A});
    const auto R = Scan();
    if (C.Delivers) {
      EXPECT_EQ(LastScan(R.Log), (std::vector<std::string>{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
      EXPECT_EQ(Smtp.MessageCount(), Before + 1);
      // An empty mailbox shows the message was deleted after delivery. In the failing branch it
      // stays on the server.
      EXPECT_EQ(Pop3.MessageCount(), 0u);
    } else {
      EXPECT_EQ(LastScan(R.Log).front(), "Error while connecting to Secure");
      EXPECT_EQ(Smtp.MessageCount(), Before);
      EXPECT_EQ(Pop3.MessageCount(), 1u);
      EXPECT_FALSE(Sent(Pop3.Commands(), "USER"));
      EXPECT_FALSE(Sent(Pop3.Commands(), "PASS"));
    }
  }
}

}  // namespace
