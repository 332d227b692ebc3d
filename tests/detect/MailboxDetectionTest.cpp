// Finding a mailbox's settings from its address: each source in its turn, against
// loopback servers only. A stand-in resolver (TScopedResolver) maps the test's names to
// loopback ports and knows no other name, so neither the HTTPS client nor the probe
// can reach past the machine; the SRV step asks a loopback DNS server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <utility>

#include "config/TableSchemas.h"
#include "engine/detect/AutoconfigXml.h"
#include "engine/detect/MailboxDetection.h"
#include "engine/net/Net.h"
#include "support/DnsTestServer.h"
#include "platform/ProgramVersion.h"
#include "support/HttpTestServer.h"
#include "support/Loopback.h"
#include "support/Pop3TestServer.h"
#include "support/ServerStream.h"
#include "support/TestPki.h"

namespace {

using namespace std::chrono_literals;
using testkit::HttpResponse;

TEST(BuiltInProviders, AreFoundWithoutAskingTheNetwork) {
  struct TCase {
    const char* Address;
    const char* Host;
    int AuthMethod, Provider;
    const char* Where;
  };
  const TCase Cases[] = {
      {"ann@gmail.com", "pop.gmail.com", Pop3AuthOAuth2, OAuthProviderGoogle, "Gmail"},
      {"Ann.Lee@GoogleMail.COM", "pop.gmail.com", Pop3AuthOAuth2, OAuthProviderGoogle, "Gmail"},
      {"bob@outlook.com", "outlook.office365.com", Pop3AuthOAuth2, OAuthProviderMicrosoft, "Microsoft"},
      {"bob@hotmail.com", "outlook.office365.com", Pop3AuthOAuth2, OAuthProviderMicrosoft, "Microsoft"},
      {"cy@yahoo.com", "pop.mail.yahoo.com", Pop3AuthPassword, OAuthProviderCustom, "Yahoo"},
      {"dee@fastmail.com", "pop.fastmail.com", Pop3AuthPassword, OAuthProviderCustom, "Fastmail"},
      {"eve@web.de", "pop3.web.de", Pop3AuthPassword, OAuthProviderCustom, "WEB.DE"},
  };
  // Any network step would fail at once: the stand-in resolver knows no name.
  const TScopedResolver NoNames([](const std::string& Host, std::uint16_t) -> std::vector<TNetAddress> {
    // Every lookup fails, so any network step would leave a failing step behind. Finding a result
    // with Source BuiltIn and a single step therefore shows that the network was never asked.
    throw ENetError("Cannot resolve " + Host + ": not in this test");
  });
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Address);
    const TDetection D = DetectMailbox(C.Address);
    ASSERT_TRUE(D.Found);
    EXPECT_EQ(D.Source, TDetectSource::BuiltIn);
    EXPECT_EQ(D.Where, C.Where);
    EXPECT_EQ(D.Found->Host, C.Host);
    EXPECT_EQ(D.Found->Port, 995);
    EXPECT_EQ(D.Found->Security, TTransportSecurity::ImplicitTls);
    EXPECT_EQ(D.Found->AuthMethod, C.AuthMethod);
    EXPECT_EQ(D.Found->OAuthProvider, C.Provider);
    EXPECT_EQ(D.Found->UserName, C.Address);
    EXPECT_EQ(D.Steps.size(), 1u);
    EXPECT_NE(D.SourceText().find(C.Where), std::string::npos) << D.SourceText();
  }
}

// Each text lacks a usable local part or domain: empty, no '@', empty sides, a single-label
// domain, a space, empty labels, or a trailing dot. Each must throw EDetectError rather than
// return an empty TDetection.
TEST(BuiltInProviders, ATextThatIsNoAddressIsRefused) {
  for (const char* Bad : {"", "ann", "@example.com", "ann@", "ann@localhost", "ann@exa mple.com", "ann@.example.com",
                          "ann@example..com", "ann@example.com."}) {
    SCOPED_TRACE(Bad);
    EXPECT_THROW(DetectMailbox(Bad), EDetectError);
  }
}

TEST(AutoconfigDocument, TakesTheBestPop3ServerWithTls) {
  struct TCase {
    const char* Name;
    std::string Document;
    bool Found;
    std::string Host;
    int Port;
    TTransportSecurity Security;
    std::string User, Why;
  };
  // Doc wraps the given incomingServer elements in one emailProvider, so each case only spells out
  // its servers.
  auto Doc = [](const std::string& Servers) {
    return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"example.test\">"
           "<domain>example.test</domain>" + Servers + "</emailProvider></clientConfig>";
  };
  // Pop builds one pop3 incomingServer. It defaults to the %EMAILADDRESS% placeholder and
  // cleartext password, so only host, port and socketType usually vary.
  auto Pop = [](const char* Host, const char* Port, const char* Socket, const char* User = "%EMAILADDRESS%",
                const char* Auth = "password-cleartext") {
    return std::string("<incomingServer type=\"pop3\"><hostname>") + Host + "</hostname><port>" + Port +
           "</port><socketType>" + Socket + "</socketType><username>" + User + "</username><authentication>" + Auth +
           "</authentication></incomingServer>";
  };
  const std::string Imap = "<incomingServer type=\"imap\"><hostname>imap.example.test</hostname><port>993</port>"
                           "<socketType>SSL</socketType></incomingServer>";
  const TCase Cases[] = {
      {"implicit TLS wins over STLS", Doc(Pop("pop.example.test", "110", "STARTTLS") + Pop("pop.example.test", "995", "SSL")),
       true, "pop.example.test", 995, TTransportSecurity::ImplicitTls, "ann@example.test", ""},
      {"STLS when that is all", Doc(Imap + Pop("mail.%EMAILDOMAIN%", "110", "STARTTLS", "%EMAILLOCALPART%")), true,
       "mail.example.test", 110, TTransportSecurity::StartTls, "ann", ""},
      {"plain only is never used", Doc(Pop("pop.example.test", "110", "plain")), false, "", 0,
       TTransportSecurity::Plain, "", "no TLS"},
      {"no POP3 server", Doc(Imap), false, "", 0, TTransportSecurity::Plain, "", "no POP3 server"},
      {"not XML", "<clientConfig><emailProvider>", false, "", 0, TTransportSecurity::Plain, "", "not an autoconfig"},
      {"a hostname with a path in it", Doc(Pop("pop.example.test/x", "995", "SSL")), false, "", 0,
       TTransportSecurity::Plain, "", "not usable"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Why;
    // On failure Why receives the reason. The test checks only that it contains the expected
    // phrase, so its wording may grow.
    const auto S = PopServerOfAutoconfig(C.Document, "ann@example.test", Why);
    ASSERT_EQ(S.has_value(), C.Found) << Why;
    if (!S) {
      EXPECT_NE(Why.find(C.Why), std::string::npos) << Why;
      continue;
    }
    EXPECT_EQ(S->Host, C.Host);
    EXPECT_EQ(S->Port, C.Port);
    EXPECT_EQ(S->Security, C.Security);
    EXPECT_EQ(S->UserName, C.User);
  }
}

// The loopback world of one test: HTTPS with the test CA, a DNS server, POP3 servers,
// and the names that lead to them.
class Detection : public ::testing::Test {
 protected:
  // The certificate covers all four names the tests route to, so both HTTPS and TLS POP3 servers
  // pass name checks against the test CA.
  Detection()
      : Cert(Pki.Issue({{"autoconfig.example.test", "example.test", "pop.example.test", "mail.example.test"}})),
        Tls(Cert.CertFile, Cert.KeyFile),
        Https(&Tls),
        Names([this](const std::string& Host, std::uint16_t Port) {
          // Routes is keyed by host and port, so one name can lead to different servers per port.
          // A pair never routed fails exactly as an unknown name does. The lambda reads Routes at
          // lookup time, so routes added after construction count.
          const auto It = Routes.find({Host, Port});
          if (It == Routes.end()) throw ENetError("Cannot resolve " + Host + ": not in this test");
          return std::vector<TNetAddress>{NetAddress("127.0.0.1", It->second)};
        }) {
    // The test CA makes the loopback HTTPS server trusted. DNS questions go to the loopback
    // server, so SRV lookups never leave the machine.
    Options.CAFile = Pki.CaFile();
    Options.Nameserver = NetAddress("127.0.0.1", Dns.Port());
    Options.Limits = {3s, 3s, 6s, 2s};
  }

  void Route(const std::string& Host, std::uint16_t Port, std::uint16_t To) { Routes[{Host, Port}] = To; }
  // Builds a minimal autoconfig document with one pop3 server and no authentication element. It is
  // used where only host, port and socketType matter.
  static std::string Document(const std::string& Host, int Port, const char* Socket) {
    return "<clientConfig version=\"1.1\"><emailProvider id=\"example.test\"><incomingServer type=\"pop3\"><hostname>" +
           Host + "</hostname><port>" + std::to_string(Port) + "</port><socketType>" + Socket +
           "</socketType><username>%EMAILADDRESS%</username></incomingServer></emailProvider></clientConfig>";
  }
  // rfind(Start, 0) == 0 is a prefix test, so this returns the first step that begins with Start.
  // An empty result makes the callers' find checks fail with the steps printed.
  std::string Pop3Line(const TDetection& D, const std::string& Start) {
    for (const auto& S : D.Steps)
      if (S.rfind(Start, 0) == 0) return S;
    return "";
  }

  testkit::TestPki Pki;
  testkit::TTestCert Cert;
  testkit::TServerTls Tls;
  testkit::HttpTestServer Https;
  testkit::DnsTestServer Dns;
  std::map<std::pair<std::string, std::uint16_t>, std::uint16_t> Routes;
  TScopedResolver Names;
  TDetectOptions Options;
};

TEST_F(Detection, TheAutoconfigDocumentIsFetchedOverHttpsWithTheAddress) {
  std::string Asked, Agent;
  Https.Handle("GET", "/mail/config-v1.1.xml", [&](const testkit::HttpRequest& R) {
    // Records the emailaddress query value and the User-Agent so the test can check what the
    // request carried.
    Asked = R.QueryForm()["emailaddress"];
    Agent = R.Header("user-agent");
    return HttpResponse::Text(200, Document("pop.example.test", 995, "SSL"));
  });
  Route("autoconfig.example.test", 443, Https.Port());
  const TDetection D = DetectMailbox("ann@Example.Test", Options);
  ASSERT_TRUE(D.Found) << ::testing::PrintToString(D.Steps);
  EXPECT_EQ(Asked, "ann@Example.Test");
  EXPECT_EQ(Agent, platform::HttpUserAgent);
  EXPECT_EQ(D.Source, TDetectSource::Autoconfig);
  // The address keeps its capitals in the query, and '@' is percent-encoded as %40.
  EXPECT_EQ(D.Where, "https://autoconfig.example.test/mail/config-v1.1.xml?emailaddress=ann%40Example.Test");
  EXPECT_EQ(D.Found->Host, "pop.example.test");
  EXPECT_EQ(D.Found->Port, 995);
  EXPECT_EQ(D.Found->UserName, "ann@Example.Test");
  // No SRV question reached the DNS server, so detection stopped at the first document that gave a
  // server.
  EXPECT_TRUE(Dns.Questions().empty());  // the later steps were not asked
}

TEST_F(Detection, TheWellKnownDocumentIsTheSecondChanceAndTrustIsChecked) {
  // Only the well-known path is served. Because autoconfig.example.test has no route, its fetch
  // fails at resolution and the domain's own well-known document is taken instead.
  Https.Handle("GET", "/.well-known/autoconfig/mail/config-v1.1.xml",
               [](const testkit::HttpRequest&) { return HttpResponse::Text(200, Document("mail.example.test", 110, "STARTTLS")); });
  // autoconfig.example.test does not resolve; example.test does.
  Route("example.test", 443, Https.Port());
  TDetection D = DetectMailbox("ann@example.test", Options);
  ASSERT_TRUE(D.Found) << ::testing::PrintToString(D.Steps);
  EXPECT_EQ(D.Source, TDetectSource::Autoconfig);
  EXPECT_EQ(D.Where, "https://example.test/.well-known/autoconfig/mail/config-v1.1.xml");
  EXPECT_EQ(D.Found->Security, TTransportSecurity::StartTls);
  EXPECT_NE(Pop3Line(D, "Autoconfig https://autoconfig.example.test/").find("Cannot resolve"), std::string::npos)
      << ::testing::PrintToString(D.Steps);

  // The same server with a certificate the system store does not hold: its document is
  // not taken (the SRV and probe steps find nothing either).
  Options.CAFile.clear();
  // With CAFile cleared the test CA is not trusted. The same document is refused with a
  // certificate error, and every later step also fails.
  D = DetectMailbox("ann@example.test", Options);
  EXPECT_FALSE(D.Found) << ::testing::PrintToString(D.Steps);
  EXPECT_NE(Pop3Line(D, "Autoconfig https://example.test/").find("certificate"), std::string::npos)
      << ::testing::PrintToString(D.Steps);
  EXPECT_EQ(D.Steps.size(), 1u + 2u + 2u + 6u);  // table, two documents, two SRV names, six probes
}

TEST_F(Detection, SrvRecordsComeNextPop3sFirst) {
  struct TCase {
    const char* Name;
    std::vector<testkit::DnsSrvRecord> Pop3s, Pop3;
    std::string Host;
    int Port;
    TTransportSecurity Security;
  };
  // Records read as priority, weight, port, target. In the first case priority 10 beats 20 though
  // listed second, giving port 1995. In the second, the single "." record with port 0 marks pop3s
  // as not offered, so the pop3 record with STLS is used.
  const TCase Cases[] = {
      {"pop3s, lowest priority wins", {{20, 0, 995, "backup.example.test"}, {10, 0, 1995, "pop.example.test"}}, {},
       "pop.example.test", 1995, TTransportSecurity::ImplicitTls},
      {"pop3s not offered, pop3 with STLS", {{0, 0, 0, "."}}, {{0, 0, 110, "mail.example.test"}}, "mail.example.test",
       110, TTransportSecurity::StartTls},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Both names are set each round, so the second case replaces the first case's records instead
    // of adding to them.
    Dns.SetSrv("_pop3s._tcp.example.test", C.Pop3s);
    Dns.SetSrv("_pop3._tcp.example.test", C.Pop3);
    const TDetection D = DetectMailbox("ann@example.test", Options);
    ASSERT_TRUE(D.Found) << ::testing::PrintToString(D.Steps);
    EXPECT_EQ(D.Source, TDetectSource::DnsSrv);
    EXPECT_EQ(D.Found->Host, C.Host);
    EXPECT_EQ(D.Found->Port, C.Port);
    EXPECT_EQ(D.Found->Security, C.Security);
  }
  const auto Questions = Dns.Questions();
  ASSERT_FALSE(Questions.empty());
  // Questions accumulate over both cases. The first one asked in the first case shows that _pop3s
  // is tried before _pop3.
  EXPECT_EQ(Questions.front(), "_pop3s._tcp.example.test");
}

TEST_F(Detection, TheProbeFindsTlsOn995ThenStlsOn110AndNeverPlain) {
  testkit::Pop3TestServer Plain, Stls, Implicit;
  Stls.EnableTls(testkit::Pop3TestServer::TTls::Stls, Cert.CertFile, Cert.KeyFile);
  Implicit.EnableTls(testkit::Pop3TestServer::TTls::Implicit, Cert.CertFile, Cert.KeyFile);

  // Only a plain server on 110: nothing is offered.
  Route("pop.example.test", 110, Plain.Port());
  TDetection D = DetectMailbox("ann@example.test", Options);
  EXPECT_FALSE(D.Found);
  EXPECT_NE(Pop3Line(D, "Probe pop.example.test:110").find("without STLS"), std::string::npos)
      << ::testing::PrintToString(D.Steps);

  // STLS on mail.example.test:110.
  Route("mail.example.test", 110, Stls.Port());
  D = DetectMailbox("ann@example.test", Options);
  ASSERT_TRUE(D.Found) << ::testing::PrintToString(D.Steps);
  EXPECT_EQ(D.Source, TDetectSource::Probe);
  EXPECT_EQ(D.Where, "mail.example.test:110");
  EXPECT_EQ(D.Found->Security, TTransportSecurity::StartTls);

  // Implicit TLS on 995 is asked first, on every host, before 110.
  Route("example.test", 995, Implicit.Port());
  D = DetectMailbox("ann@example.test", Options);
  ASSERT_TRUE(D.Found) << ::testing::PrintToString(D.Steps);
  EXPECT_EQ(D.Where, "example.test:995");
  EXPECT_EQ(D.Found->Security, TTransportSecurity::ImplicitTls);
  EXPECT_EQ(D.Found->UserName, "ann@example.test");
  // The certificate chains to the trusted test CA, so no trust note is attached.
  EXPECT_TRUE(D.Found->Note.empty()) << D.Found->Note;
}

TEST_F(Detection, AProbedServerWithAnUntrustedCertificateIsFoundWithItsFingerprint) {
  testkit::TestPki::TIssue Foreign;
  Foreign.Names = {"pop.example.test"};
  // UnknownCa issues the certificate from a CA outside Options.CAFile. The probe should still
  // report the server, carrying a note instead of refusing it.
  Foreign.UnknownCa = true;
  const testkit::TTestCert Other = Pki.Issue(Foreign);
  testkit::Pop3TestServer Server;
  Server.EnableTls(testkit::Pop3TestServer::TTls::Implicit, Other.CertFile, Other.KeyFile);
  Route("pop.example.test", 995, Server.Port());
  const TDetection D = DetectMailbox("ann@example.test", Options);
  ASSERT_TRUE(D.Found) << ::testing::PrintToString(D.Steps);
  EXPECT_EQ(D.Where, "pop.example.test:995");
  EXPECT_NE(D.Found->Note.find("not trusted (unknown CA)"), std::string::npos) << D.Found->Note;
  std::string Colons;
  // Turns the hex fingerprint into colon-separated pairs. For example "ab12cd" becomes "ab:12:cd",
  // and the next line uppercases it to "AB:12:CD", the form expected in the note.
  for (std::size_t I = 0; I < Other.Sha256.size(); I += 2) Colons += (I ? ":" : "") + Other.Sha256.substr(I, 2);
  for (char& Ch : Colons) Ch = static_cast<char>(std::toupper(static_cast<unsigned char>(Ch)));
  EXPECT_NE(D.Found->Note.find(Colons), std::string::npos) << D.Found->Note << " / " << Colons;
}

TEST_F(Detection, EachStepIsBoundedAndCancelEndsItAtOnce) {
  // A document server that accepts and never answers, and a silent POP3 host.
  const platform::TUniqueFd Silent = [] {
    std::uint16_t Port = 0;
    // The socket listens but nothing accepts until later. Connections complete, yet no byte ever
    // comes back, so both the HTTPS fetch and the TLS probe must end by their limits.
    auto Fd = testkit::ListenOnLoopback("silent", Port, 16);
    return Fd;
  }();
  sockaddr_in A{};
  socklen_t Len = sizeof A;
  ::getsockname(Silent.Get(), reinterpret_cast<sockaddr*>(&A), &Len);
  // getsockname recovers the bound port, since the lambda's Port was not returned with the
  // descriptor.
  const std::uint16_t SilentPort = ntohs(A.sin_port);
  Route("autoconfig.example.test", 443, SilentPort);
  Route("pop.example.test", 995, SilentPort);
  // Short limits keep the whole run, which stalls on two silent endpoints, well under the 5s bound
  // checked below.
  Options.Limits = {600ms, 600ms, 900ms, 400ms};
  auto Start = std::chrono::steady_clock::now();
  TDetection D = DetectMailbox("ann@example.test", Options);
  EXPECT_FALSE(D.Found);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
  EXPECT_NE(Pop3Line(D, "Probe pop.example.test:995").find("Probe pop.example.test:995 (TLS): No answer within"),
            std::string::npos)
      << ::testing::PrintToString(D.Steps);

  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  const platform::TUniqueFd Read(Pipe[0]), Write(Pipe[1]);
  // Long limits mean only the cancel byte can end the run within the 3s bound.
  Options.Limits = {30s, 30s, 30s, 30s};
  // Detection watches this read end. The byte written by the thread makes it readable and must end
  // the pending step at once.
  Options.CancelFd = Read.Get();
  // The user's click comes while the first document is awaited: once its connection
  // has arrived at the silent server.
  std::thread Cancel([&] {
    // accept blocks until detection's first connection reaches the silent server. Only then is the
    // byte written, so the cancel arrives mid-fetch.
    const platform::TUniqueFd Peer(::accept4(Silent.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(::write(Write.Get(), "x", 1), 1);
  });
  Start = std::chrono::steady_clock::now();
  D = DetectMailbox("ann@example.test", Options);
  Cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 3s);
  EXPECT_FALSE(D.Found);
  // The last recorded step is the cancellation itself, so no later source was tried.
  EXPECT_EQ(D.Steps.back(), "Cancelled");
}

}  // namespace
