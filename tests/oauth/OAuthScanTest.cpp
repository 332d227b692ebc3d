// Scans of OAuth2 accounts end to end: a private Dovecot that checks access tokens at
// a loopback introspection endpoint, the loopback provider's token endpoint, the
// internal server on loopback, and real scan runs. Also: table files written before
// the OAuth2 columns existed load and scan exactly as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/DataModInOut.h"
#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "engine/oauth/OAuthAccessTokenCache.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "mailflow/EndToEndFixture.h"
#include "oauth/FakeProvider.h"
#include "support/Dovecot.h"
#include "support/Pop3TestServer.h"
#include "support/TestPki.h"

namespace {

using namespace e2e;

// Maildir files hold LF line ends; the POP3 server sends CR LF.
std::string WithLf(const std::string& Crlf) { return testkit::Dovecot::Stored(Crlf); }

class OAuthScanTest : public ScanFixture {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_DOVECOT();
    ScanFixture::SetUp();
    Server = std::make_unique<testkit::Dovecot>("ann", "not-used",
                                                testkit::Dovecot::TOAuth2{Provider.IntrospectionURL()});
  }
  // Account 1: signs in to Dovecot with XOAUTH2 through the loopback provider.
  TAccount OAuthAccount() {
    TAccount A;
    A.Name = "Cloud";
    A.Port = Server->Port();
    A.User = "ann";
    A.Password = "";
    // The mailbox's domain is the local one: its recipients arrive as they stand.
    A.Pop3Domain = A.SmtpDomain = "example.com";
    A.Extra = {{"Pop3AuthMethod", "1"},
                {"OAuthProvider", "0"},
                {"OAuthClientID", Provider.ClientID},
                {"OAuthTokenURL", Provider.TokenURL()}};
    return A;
  }
  void SignedIn(const std::string& RefreshToken, int AccountID = 1) {
    Provider.SetRefreshToken(RefreshToken);
    TOAuthTokenStore(DataDir, AccountID).StoreRefreshToken(RefreshToken);
  }
  std::string StoredRefreshToken(int AccountID = 1) {
    return TOAuthTokenStore(DataDir, AccountID).ReadRefreshToken();
  }

  oauthtest::FakeProvider Provider{"ann"};
  std::unique_ptr<testkit::Dovecot> Server;
};

TEST_F(OAuthScanTest, XOAuth2ScanDeliversAndARotatedTokenSurvivesAManagerSave) {
  const std::vector<std::string> Messages = {SimpleMessage("ann@example.com", "one"),
                                             SimpleMessage("ann@example.com", "two")};
  for (const auto& M : Messages) Server->AddMessage(WithLf(M));
  Configure({OAuthAccount()});
  SignedIn("rt-initial");
  Provider.SetRotate(true);

  // The desktop manager holds the tables in memory from before the scan.
  TDmInOut Manager(DataDir);

  const auto R = Scan();
  EXPECT_EQ(LastScan(R.Log), (std::vector<std::string>{"Scan Done. Results: New Messages: 2 Accounts checked: 1"}))
      << Server->Log();
  ASSERT_EQ(Smtp.MessageCount(), 2u);
  EXPECT_EQ(Smtp.Messages()[0].Data, Delivered(Messages[1]));
  EXPECT_TRUE(Server->WaitMessageCount(0, 10s));
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 1u);
  EXPECT_GE(Provider.Http.RequestCount("/introspect"), 1u) << "Dovecot checked the token";
  // The trace shows the exchange with the token masked.
  std::string Conversation;
  for (const auto& L : Trace) Conversation += L + "\n";
  EXPECT_NE(Conversation.find("C: AUTH XOAUTH2\nPOP3 S: +"), std::string::npos) << Conversation;
  EXPECT_NE(Conversation.find("C: ********\n"), std::string::npos) << Conversation;
  for (const auto& Token : Provider.AccessTokens()) EXPECT_EQ(Conversation.find(Token), std::string::npos);
  const std::string Rotated = Provider.RefreshToken();
  EXPECT_NE(Rotated, "rt-initial");
  EXPECT_EQ(StoredRefreshToken(), Rotated);

  // The manager saves its (older) tables: the refresh token is not among them.
  Manager.dbAccounts.First();
  Manager.dbAccounts.Edit();
  Manager.dbAccounts.FieldByName("AccountName").SetAsString("Cloud mail");
  Manager.dbAccounts.Post();
  Manager.SaveTables();
  EXPECT_EQ(StoredRefreshToken(), Rotated);
  const std::string Accounts = testkit::ReadFile(DataDir + AccountsFileName);
  EXPECT_EQ(Accounts.find(Rotated), std::string::npos);
  EXPECT_EQ(Accounts.find("rt-"), std::string::npos);

  // The next scan signs in with the rotated token (the provider accepts no other).
  Server->AddMessage(WithLf(SimpleMessage("ann@example.com", "three")));
  const auto Again = Scan();
  EXPECT_EQ(LastScan(Again.Log),
            (std::vector<std::string>{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
  EXPECT_TRUE(Server->WaitMessageCount(0, 10s));
  EXPECT_EQ(Smtp.MessageCount(), 3u);
  EXPECT_NE(StoredRefreshToken(), Rotated);
}

// TorvaneService and TorvaneManager reuse an access token across scans until shortly
// before it expires; torvane-scan (reuse off) asks the provider at every run. A token
// the POP3 server refuses is forgotten: that scan fails, the next one asks again.
TEST_F(OAuthScanTest, ALongRunningProgramReusesTheAccessTokenUntilTheServerRefusesIt) {
  Configure({OAuthAccount()});
  SignedIn("rt-reuse");
  int Sent = 0;
  auto ScanOne = [&] {
    Server->AddMessage(WithLf(SimpleMessage("ann@example.com", "m" + std::to_string(++Sent))));
    return LastScan(Scan().Log);
  };
  const Lines Delivered1 = {"Scan Done. Results: New Messages: 1 Accounts checked: 1"};
  EXPECT_EQ(ScanOne(), Delivered1);
  EXPECT_EQ(ScanOne(), Delivered1);
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 2u) << "without reuse every run refreshes";

  struct TReuse {
    TReuse() { ReuseAccessTokens(true); }
    ~TReuse() { ReuseAccessTokens(false); }
  } Reuse;
  EXPECT_EQ(ScanOne(), Delivered1);
  EXPECT_EQ(ScanOne(), Delivered1);
  EXPECT_EQ(ScanOne(), Delivered1);
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 3u) << "one refresh for three scans";

  Provider.RevokeAccessTokens();
  EXPECT_EQ(ScanOne(), (Lines{"Error while connecting to Cloud",
                             "Scan Done. Results: New Messages: 0 Accounts checked: 1"}));
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 3u);
  EXPECT_EQ(LastScan(Scan().Log), (Lines{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 4u);
  EXPECT_TRUE(Server->WaitMessageCount(0, 10s));
  EXPECT_EQ(Smtp.MessageCount(), 6u);
}

// Dovecot in "ssl = required" mode with the XOAUTH2 passdb: over POP3S and over STLS
// the token goes only through TLS and the mail arrives; without TLS Dovecot refuses the
// sign-in, and the account fails before any token is sent.
TEST_F(OAuthScanTest, XOAuth2OverTlsDeliversAndNeverWithoutIt) {
  testkit::TestPki Pki;
  const testkit::TTestCert Cert = Pki.Issue();
  const testkit::Dovecot::TTls Tls{Cert.CertFile, Cert.KeyFile};
  Server = std::make_unique<testkit::Dovecot>("ann", "not-used", testkit::Dovecot::TOAuth2{Provider.IntrospectionURL()},
                                              &Tls);
  SignedIn("rt-tls");
  std::size_t Delivered = 0;
  for (const int Security : {2, 1, 0}) {
    SCOPED_TRACE(Security);
    const std::string Subject = "xoauth2-security-" + std::to_string(Security);
    Server->AddMessage(WithLf(SimpleMessage("ann@example.com", Subject)));
    TAccount A = OAuthAccount();
    A.Host = Server->Host();
    A.Port = Security == 2 ? Server->TlsPort() : Server->Port();
    A.Extra.push_back({"Pop3Security", std::to_string(Security)});
    A.Extra.push_back({"Pop3CAFile", Pki.CaFile()});
    Configure({A});
    Trace.clear();
    const auto R = Scan();
    std::string Conversation;
    for (const auto& L : Trace) Conversation += L + "\n";
    for (const auto& Token : Provider.AccessTokens()) EXPECT_EQ(Conversation.find(Token), std::string::npos);
    if (Security == 0) {
      EXPECT_EQ(LastScan(R.Log), (std::vector<std::string>{"Error while connecting to Cloud",
                                                           "Scan Done. Results: New Messages: 0 Accounts checked: 1"}));
      EXPECT_EQ(Conversation.find("C: ********"), std::string::npos) << "no token sent\n" << Conversation;
      EXPECT_EQ(Server->MessageCount(), 1u) << "the message stays";
      continue;
    }
    EXPECT_EQ(LastScan(R.Log), (std::vector<std::string>{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}))
        << Server->Log();
    ASSERT_TRUE(Smtp.WaitMessages(++Delivered, 10s));
    EXPECT_NE(Smtp.Messages().back().Data.find("Subject: " + Subject), std::string::npos);
    EXPECT_NE(Conversation.find("C: AUTH XOAUTH2"), std::string::npos) << Conversation;
    EXPECT_LT(Conversation.find("TLS: "), Conversation.find("C: AUTH XOAUTH2")) << Conversation;
    EXPECT_TRUE(Server->WaitMessageCount(0, 10s));
  }
}

TEST_F(OAuthScanTest, ARefusedRefreshTokenStopsThatAccountAndNothingElse) {
  Server->AddMessage(WithLf(SimpleMessage("ann@example.com", "kept")));
  testkit::Pop3TestServer Plain("bob", "pw");
  Plain.AddMessage(SimpleMessage("bob@example.com", "plain"));
  TAccount Second;
  Second.Name = "Plain";
  Second.Port = Plain.Port();
  Second.User = "bob";
  Second.Password = "pw";
  Configure({OAuthAccount(), Second});
  SignedIn("rt-initial");
  Provider.RevokeRefreshToken();

  const auto R = Scan();
  EXPECT_EQ(R.Log, (std::vector<std::string>{"Error while connecting to Cloud",
                                             "Scan Done. Results: New Messages: 1 Accounts checked: 2"}));
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 1u) << "no second request to the provider in that run";
  EXPECT_EQ(Provider.Http.RequestCount("/introspect"), 0u) << "no sign-in was tried with nothing to sign in with";
  EXPECT_EQ(Server->MessageCount(), 1u);
  EXPECT_EQ(Smtp.MessageCount(), 1u) << "the password account was scanned";
  EXPECT_EQ(StoredRefreshToken(), "rt-initial") << "kept: the user signs in again to replace it";
  // The reason reaches the journal, with what to do about it.
  const std::string Journal = JournalText();
  EXPECT_NE(Journal.find("Error while connecting to Cloud: OAuth2 token endpoint " + Provider.TokenURL() +
                         ": The token endpoint refused the refresh token (invalid_grant: Token has been expired or "
                         "revoked.): the provider no longer accepts this account's sign-in; sign in again with: "
                         "torvane-config oauth 1"),
            std::string::npos)
      << Journal;
  EXPECT_EQ(Journal.find("rt-initial"), std::string::npos);
}

TEST_F(OAuthScanTest, AnAccountNeverSignedInOrWithAnUnknownMethodFailsWithoutFallingBack) {
  testkit::Pop3TestServer Pop3("ann", "");
  Pop3.AddMessage(SimpleMessage("ann@example.com", "kept"));
  TAccount NeverSignedIn = OAuthAccount();
  NeverSignedIn.Port = Pop3.Port();
  // Mailboxes of their own on the same server (one host and one user are one mailbox).
  TAccount Unknown = NeverSignedIn;
  Unknown.Name = "Unknown";
  Unknown.User = "unknown";
  Unknown.Extra[0].second = "2";
  TAccount BadProvider = NeverSignedIn;
  BadProvider.Name = "BadProvider";
  BadProvider.User = "badprovider";
  BadProvider.Extra[1].second = "9";
  Configure({NeverSignedIn, Unknown, BadProvider});
  SignedIn("rt", 2);
  SignedIn("rt", 3);

  const auto R = Scan();
  EXPECT_EQ(R.Log, (std::vector<std::string>{"Error while connecting to Cloud", "Error while connecting to Unknown",
                                             "Error while connecting to BadProvider",
                                             "Scan Done. Results: New Messages: 0 Accounts checked: 3"}));
  EXPECT_EQ(Provider.Http.Requests().size(), 0u);
  EXPECT_EQ(Pop3.SessionsEnded(), 0) << "no sign-in of any kind reached the server";
  EXPECT_EQ(Pop3.MessageCount(), 1u);
  const std::string Journal = JournalText();
  for (const std::string& Reason :
       {"Error while connecting to Cloud: OAuth2 token endpoint " + Provider.TokenURL() +
            ": This account has not been signed in to its provider yet (no refresh token in " + DataDir +
            "TVN_OAuth_1.json); sign in again with: torvane-config oauth 1",
        // A bad stored setting is Torvane's own failure: no server is named for it.
        std::string("Error while connecting to Unknown: Unknown Pop3AuthMethod 2 (0 password, 1 OAuth2)"),
        std::string("Error while connecting to BadProvider: Unknown OAuthProvider 9 (0 custom endpoints, 1 Google, "
                    "2 Microsoft)")})
    EXPECT_NE(Journal.find(Reason), std::string::npos) << Reason << "\n" << Journal;
}

// A table file as the first version wrote it: only the columns it knew.
void WriteFirstVersionAccounts(const std::string& Path, std::uint16_t Port) {
  TMemTable Old;
  std::vector<TFieldDef> Defs = AccountsFieldDefs();
  Defs.resize(11);
  ASSERT_EQ(Defs.back().Name, "SMTPDomainName");
  Old.SetFieldDefs(Defs);
  Old.ProtectedFields = {PasswordFieldName};
  Old.Open();
  Old.Append();
  Old.FieldByName("AccountName").SetAsString("Old");
  Old.FieldByName("ForwardMethod").SetAsInteger(0);
  Old.FieldByName("Pop3DomainName").SetAsString("example.com");
  Old.FieldByName("SMTPDomainName").SetAsString("local.test");
  Old.FieldByName("Pop3Server").SetAsString("127.0.0.1");
  Old.FieldByName("Pop3Port").SetAsInteger(Port);
  Old.FieldByName("Pop3UserName").SetAsString("user");
  Old.FieldByName("Pop3Password").SetAsString("secret");
  Old.Post();
  Old.SaveToFile(Path);
}

class FirstVersionTableTest : public MailboxFixture {};

TEST_F(FirstVersionTableTest, LoadsAndScansAsBefore) {
  Pop3.AddMessage(SimpleMessage("someone@example.com", "old"));
  Configure({});
  WriteFirstVersionAccounts(DataDir + AccountsFileName, Pop3.Port());
  const std::string OldFile = testkit::ReadFile(DataDir + AccountsFileName);
  ASSERT_EQ(OldFile.find("Pop3AuthMethod"), std::string::npos);

  const auto R = Scan();
  EXPECT_EQ(R.Log, (std::vector<std::string>{"Scan Done. Results: New Messages: 1 Accounts checked: 1"}));
  EXPECT_EQ(Smtp.MessageCount(), 1u);
  EXPECT_EQ(Pop3.Commands(), (std::vector<std::string>{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 1", "DELE 1", "QUIT"}));
  EXPECT_EQ(testkit::ReadFile(DataDir + AccountsFileName), OldFile) << "a scan never writes the tables";

  // The editing model loads it with the new columns at their defaults and saves them.
  TDmInOut Manager(DataDir);
  Manager.dbAccounts.First();
  EXPECT_EQ(Manager.dbAccounts.FieldByName("Pop3AuthMethod").AsInteger(), 0);
  EXPECT_TRUE(Manager.dbAccounts.FieldByName("OAuthClientID").IsNull());
  EXPECT_EQ(Manager.dbAccounts.FieldByName("Pop3Password").AsString(), "secret");
  Manager.SaveTables();
  const auto Saved = nlohmann::json::parse(testkit::ReadFile(DataDir + AccountsFileName));
  std::vector<std::string> Columns;
  for (const auto& C : Saved["columns"]) Columns.push_back(C["name"]);
  std::vector<std::string> Expected;
  for (const auto& D : AccountsFieldDefs()) Expected.push_back(D.Name);
  EXPECT_EQ(Columns, Expected);

  Pop3.ClearCommands();
  Pop3.AddMessage(SimpleMessage("someone@example.com", "again"));
  Scan();
  EXPECT_EQ(Pop3.Commands(), (std::vector<std::string>{"CAPA", "USER user", "PASS secret", "STAT", "UIDL", "LIST", "CAPA", "RETR 1", "DELE 1", "QUIT"}));
  EXPECT_EQ(Smtp.MessageCount(), 2u);
}

}  // namespace
