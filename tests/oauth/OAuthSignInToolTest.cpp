// torvane-config oauth, run as a program against the loopback provider and a private
// Dovecot that checks the tokens: a refresh token given on standard input, the device
// code flow, and the browser flow with the loopback redirect and with a pasted
// redirect address. Each ends with the proving sign-in to the mailbox.
#include <gtest/gtest.h>

#include "config/DataModInOut.h"
#include "engine/oauth/UrlFormEncoding.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "oauth/FakeProvider.h"
#include "support/ToolProcess.h"
#include "support/ConfigFiles.h"
#include "support/Dovecot.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;
using oauthtest::BrowserGet;

// Each test runs the tool as its own process for account 1, against a fake provider for user ann
// and a Dovecot that checks every bearer token at the provider's introspection address, then reads
// the token file the tool wrote.
class OAuthSignInToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_DOVECOT();
    // The token file is sealed with this machine id, and another id makes it unreadable, so the
    // file is written before the tool runs and keeps the same content for the whole test.
    Root.WriteFile("etc/machine-id", "77665544332211000011223344556677\n");
    DataDir = Root.DataDir();
    // The password is never used, because the account signs in with OAuth2 and Dovecot checks each
    // token at the provider; this is why a proof must show at least one introspection request.
    Server = std::make_unique<testkit::Dovecot>("ann", "unused", testkit::Dovecot::TOAuth2{Provider.IntrospectionURL()});
    Server->AddMessage("From: a@b.c\nSubject: waiting\n\nbody\n");
  }
  // Account 1 at the private Dovecot, with the given endpoint columns.
  void Configure(std::vector<std::pair<std::string, std::string>> Endpoints) {
    testkit::TAccount A;
    A.Name = "Cloud";
    A.Port = Server->Port();
    A.User = "ann";
    A.Password = "";
    // Pop3AuthMethod 1 selects the OAuth2 sign-in, and OAuthProvider 0 brings no preset addresses,
    // so every endpoint the tool uses comes from the columns the test passes in.
    A.Extra = {{"Pop3AuthMethod", "1"}, {"OAuthProvider", "0"}, {"OAuthClientID", Provider.ClientID}};
    for (auto& E : Endpoints) A.Extra.push_back(std::move(E));
    testkit::WriteConfiguration(DataDir, {A}, "127.0.0.1", 25);
  }
  std::unique_ptr<testkit::ToolProcess> Start(std::vector<std::string> Args) {
    // Every run is prefixed with the data directory and 'oauth 1', so a test's own arguments, such
    // as '--refresh-token -', come after the account number.
    Args.insert(Args.begin(), {"--datadir", DataDir, "oauth", "1"});
    return std::make_unique<testkit::ToolProcess>("torvane-config", Args);
  }
  // Reads back through the same store the tool writes, so a match also proves the file opens under
  // this machine id.
  std::string Stored() { return TOAuthTokenStore(DataDir, 1).ReadRefreshToken(); }
  bool TokenFileExists() { return !testkit::ReadFile(DataDir + OAuthTokenFileName(1)).empty(); }

  // The query of the authorization address the tool printed.
  std::map<std::string, std::string> AuthorizationQuery(const std::string& Output) {
    const std::size_t At = Output.find(Provider.AuthURL() + "?");
    if (At == std::string::npos) return {};
    const std::size_t Start = At + Provider.AuthURL().size() + 1;
    return ParseUrlForm(Output.substr(Start, Output.find('\n', Start) - Start));
  }
  // Proof that the tool signed in to the mailbox, and kept every token to itself.
  void ExpectProvedAndQuiet(const testkit::ToolProcess& Tool) {
    EXPECT_NE(Tool.Out().find("Signed in to the mailbox of ann at 127.0.0.1: 1 message(s) waiting."),
              std::string::npos)
        << Tool.Out() << Tool.Err() << Server->Log();
    // At least one introspection shows that the mailbox sign-in used an access token the provider
    // was asked about.
    EXPECT_GE(Provider.Http.RequestCount("/introspect"), 1u);
    // Every access token the provider issued is searched for in both streams, and the refresh
    // token is searched for in standard output.
    for (const std::string& Secret : Provider.AccessTokens()) {
      EXPECT_EQ(Tool.Out().find(Secret), std::string::npos);
      EXPECT_EQ(Tool.Err().find(Secret), std::string::npos);
    }
    EXPECT_EQ(Tool.Out().find(Provider.RefreshToken()), std::string::npos);
    EXPECT_EQ(Server->MessageCount(), 1u) << "the proof retrieves and deletes nothing";
  }

  testkit::TempRoot Root;
  std::string DataDir;
  oauthtest::FakeProvider Provider{"ann"};
  std::unique_ptr<testkit::Dovecot> Server;
};

TEST_F(OAuthSignInToolTest, RefreshTokenFromStandardInput) {
  Configure({{"OAuthTokenURL", Provider.TokenURL()}});
  Provider.SetRefreshToken("1//given-elsewhere");

  // A refresh token given as an argument is refused with exit status 2; '-' is the form that reads
  // it from standard input.
  auto Refused = Start({"--refresh-token", "1//given-elsewhere"});
  EXPECT_EQ(Refused->Wait(20s), 2);
  EXPECT_NE(Refused->Err().find("never taken from the command line"), std::string::npos) << Refused->Err();

  auto Wrong = Start({"--refresh-token", "-"});
  Wrong->Write("1//not-that-one\n");
  Wrong->CloseInput();
  // A token the provider does not know ends with exit status 1 and the provider's invalid_grant
  // reason; no introspection request means the mailbox was never tried.
  EXPECT_EQ(Wrong->Wait(20s), 1);
  EXPECT_NE(Wrong->Err().find("invalid_grant"), std::string::npos) << Wrong->Err();
  EXPECT_FALSE(TokenFileExists()) << "a token the provider refuses is not stored";
  EXPECT_EQ(Provider.Http.RequestCount("/introspect"), 0u);

  auto Tool = Start({"--refresh-token", "-"});
  Tool->Write("1//given-elsewhere\n");
  Tool->CloseInput();
  EXPECT_EQ(Tool->Wait(20s), 0) << Tool->Err();
  EXPECT_EQ(Stored(), "1//given-elsewhere");
  ExpectProvedAndQuiet(*Tool);

  // A provider that rotates hands back the token to keep.
  Provider.SetRotate(true);
  // With rotation on, the refresh answers with a new token, and the file must hold that one, not
  // the one typed in.
  auto Rotating = Start({"--refresh-token", "-"});
  Rotating->Write("1//given-elsewhere\n");
  Rotating->CloseInput();
  EXPECT_EQ(Rotating->Wait(20s), 0) << Rotating->Err();
  EXPECT_EQ(Stored(), Provider.RefreshToken());
  EXPECT_NE(Stored(), "1//given-elsewhere");
}

TEST_F(OAuthSignInToolTest, DeviceCodeFlow) {
  Configure({{"OAuthTokenURL", Provider.TokenURL()}, {"OAuthDeviceURL", Provider.DeviceURL()}});
  // The first token poll gets a pending answer, so the tool has to poll again: one device-code
  // request and two token requests in all.
  Provider.SetPendingPolls(1);
  auto Tool = Start({});
  // The user code the fake provider issues must be printed, together with the provider's
  // verification address, before the tool waits for the grant.
  ASSERT_TRUE(Tool->WaitOutput("WDJB-MJHT", 20s)) << Tool->Out() << Tool->Err();
  EXPECT_NE(Tool->Out().find(Provider.Http.Url("/device")), std::string::npos);
  EXPECT_EQ(Tool->Wait(30s), 0) << Tool->Out() << Tool->Err();
  EXPECT_EQ(Provider.Http.RequestCount("/devicecode"), 1u);
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 2u) << "one pending answer, then the grant";
  EXPECT_EQ(Stored(), Provider.RefreshToken());
  ExpectProvedAndQuiet(*Tool);
}

TEST_F(OAuthSignInToolTest, BrowserFlowWithTheLoopbackRedirect) {
  Configure({{"OAuthTokenURL", Provider.TokenURL()}, {"OAuthAuthURL", Provider.AuthURL()},
             {"OAuthScope", "mail offline"}});
  auto Tool = Start({});
  // 'paste it here' shows that the authorization address was printed and that the tool is waiting,
  // both on its loopback listener and on standard input.
  ASSERT_TRUE(Tool->WaitOutput("paste it here", 20s)) << Tool->Out() << Tool->Err();
  auto Query = AuthorizationQuery(Tool->Out());
  EXPECT_EQ(Query["response_type"], "code");
  EXPECT_EQ(Query["client_id"], Provider.ClientID);
  EXPECT_EQ(Query["scope"], "mail offline");
  EXPECT_EQ(Query["code_challenge_method"], "S256");
  // An S256 challenge is the base64url form of a SHA-256 digest, which is 43 characters without
  // padding, so a shorter value cannot be one.
  EXPECT_GE(Query["code_challenge"].size(), 43u);
  EXPECT_GE(Query["state"].size(), 16u);
  const std::string Redirect = Query["redirect_uri"];
  // rfind at position 0 tests whether the string starts with the prefix, so the redirect must be a
  // loopback http address with a port.
  ASSERT_EQ(Redirect.rfind("http://127.0.0.1:", 0), 0u) << Redirect;

  // The provider sends the browser back; a stray request first is answered and ignored.
  EXPECT_NE(BrowserGet(Redirect + "favicon.ico").find("404"), std::string::npos);
  // The fake provider issues the code directly, bound to this challenge and redirect, without a
  // browser visiting the authorization page.
  const std::string Code = Provider.IssueCode(Query["code_challenge"], Redirect);
  // The state is URL-encoded in case it holds reserved characters, and the scope writes its space
  // as '+', as a browser would.
  const std::string Page = BrowserGet(Redirect + "?state=" + UrlFormEncode(Query["state"]) + "&code=" + Code +
                                      "&scope=mail+offline");
  EXPECT_NE(Page.find("Torvane received the sign-in"), std::string::npos) << Page;
  EXPECT_NE(Page.find("return to torvane-config in the terminal."), std::string::npos) << Page;
  EXPECT_EQ(Tool->Wait(30s), 0) << Tool->Out() << Tool->Err();
  EXPECT_EQ(Stored(), Provider.RefreshToken());
  // The first request the provider recorded is the code exchange; its verifier has 64 characters,
  // inside the 43 to 128 that PKCE allows.
  EXPECT_EQ(Provider.Http.Requests().front().Form().at("code_verifier").size(), 64u);
  ExpectProvedAndQuiet(*Tool);
}

TEST_F(OAuthSignInToolTest, BrowserFlowWithAPastedRedirectAddress) {
  Configure({{"OAuthTokenURL", Provider.TokenURL()}, {"OAuthAuthURL", Provider.AuthURL()}});
  auto Tool = Start({});
  ASSERT_TRUE(Tool->WaitOutput("paste it here", 20s)) << Tool->Out() << Tool->Err();
  auto Query = AuthorizationQuery(Tool->Out());
  const std::string Code = Provider.IssueCode(Query["code_challenge"], Query["redirect_uri"]);
  // Neither an empty line nor a line that is no address may end the wait; the second is reported
  // as holding no sign-in answer.
  Tool->Write("\n  not an address\n");
  ASSERT_TRUE(Tool->WaitOutput("holds no sign-in answer", 20s)) << Tool->Out();
  // Leading spaces, a trailing CR LF and the code placed before the state are all accepted in a
  // pasted address.
  Tool->Write("  " + Query["redirect_uri"] + "?code=" + Code + "&state=" + UrlFormEncode(Query["state"]) + "\r\n");
  EXPECT_EQ(Tool->Wait(30s), 0) << Tool->Out() << Tool->Err();
  EXPECT_EQ(Stored(), Provider.RefreshToken());
  ExpectProvedAndQuiet(*Tool);
}

// Any local process can reach the loopback listener: an answer without this sign-in's
// state, or with another one, is answered with an error page and ignored (also an
// error answer, also a pasted address), and the sign-in goes on waiting for its own.
TEST_F(OAuthSignInToolTest, AnswersWithoutThisSignInsStateAreIgnored) {
  Configure({{"OAuthTokenURL", Provider.TokenURL()}, {"OAuthAuthURL", Provider.AuthURL()}});
  auto Tool = Start({});
  ASSERT_TRUE(Tool->WaitOutput("paste it here", 20s)) << Tool->Out() << Tool->Err();
  auto Query = AuthorizationQuery(Tool->Out());
  const std::string Redirect = Query["redirect_uri"];
  // The four forged answers are: a foreign state with a code, an error without a state, a code
  // without a state, and a foreign state with an error.
  const std::string Forged[] = {"?state=forged&code=stolen", "?error=access_denied", "?code=stolen",
                                "?state=forged&error=access_denied&error_description=Go+away"};
  for (const auto& Answer : Forged) {
    const std::string Page = BrowserGet(Redirect + Answer);
    EXPECT_NE(Page.find("HTTP/1.1 400"), std::string::npos) << Answer << ": " << Page;
    EXPECT_NE(Page.find("does not belong to this sign-in"), std::string::npos) << Answer << ": " << Page;
  }
  // The same forged answer typed on standard input is reported in the output and also leaves the
  // sign-in waiting.
  Tool->Write(Redirect + "?state=forged&code=stolen\n");
  ASSERT_TRUE(Tool->WaitOutput("does not belong to this sign-in", 20s)) << Tool->Out() << Tool->Err();

  // Still waiting: its own answer completes the sign-in.
  const std::string Code = Provider.IssueCode(Query["code_challenge"], Redirect);
  const std::string Page = BrowserGet(Redirect + "?state=" + UrlFormEncode(Query["state"]) + "&code=" + Code);
  EXPECT_NE(Page.find("Torvane received the sign-in"), std::string::npos) << Page;
  EXPECT_EQ(Tool->Wait(30s), 0) << Tool->Out() << Tool->Err();
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 1u) << "only its own code was exchanged";
  EXPECT_EQ(Stored(), Provider.RefreshToken());
}

TEST_F(OAuthSignInToolTest, ADeclinedSignInWithItsStateEndsTheToolWithTheReason) {
  Configure({{"OAuthTokenURL", Provider.TokenURL()}, {"OAuthAuthURL", Provider.AuthURL()}});
  auto Tool = Start({});
  ASSERT_TRUE(Tool->WaitOutput("paste it here", 20s)) << Tool->Out() << Tool->Err();
  auto Query = AuthorizationQuery(Tool->Out());
  // An error answer that carries this sign-in's state ends the tool without any code exchange,
  // with exit status 1; the '+' in the description is read as a space.
  const std::string Page = BrowserGet(Query["redirect_uri"] + "?state=" + UrlFormEncode(Query["state"]) +
                                      "&error=access_denied&error_description=The+user+said+no");
  EXPECT_NE(Page.find("The sign-in did not succeed"), std::string::npos) << Page;
  EXPECT_EQ(Tool->Wait(30s), 1);
  EXPECT_NE(Tool->Err().find("The provider refused the sign-in: access_denied: The user said no"), std::string::npos)
      << Tool->Err();
  EXPECT_EQ(Provider.Http.RequestCount("/token"), 0u) << "no code was exchanged";
  EXPECT_FALSE(TokenFileExists());
}

}  // namespace
