// Settings with the providers' presets, the token endpoint's answers, the token file,
// and the refresh before a session (rotation stored, refusals with their reasons).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "engine/oauth/OAuthAccessTokenCache.h"
#include "engine/oauth/OAuthRefresh.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "oauth/FakeProvider.h"
#include "support/TempRoot.h"

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// One account row with the OAuth2 columns given as text.
struct TAccountRow {
  TMemTable Table;
  // Builds the accounts schema in memory with one posted row whose AccountID is 7; each given
  // column is set from text, so numeric columns such as OAuthProvider are given as digits.
  explicit TAccountRow(const TFields& Fields) {
    SetupAccountsTable(Table);
    Table.Open();
    Table.Append();
    Table.FieldByName("AccountID").SetAsInteger(7);
    for (const auto& [Name, Value] : Fields) Table.FieldByName(Name).SetAsString(Value);
    Table.Post();
  }
};

// Provider 1 has no device address. Provider 2 puts its tenant in the path, 'common' when none is
// set, escaped as a path segment, so 'a/b?c' becomes 'a%2Fb%3Fc'. A column that is set replaces
// only its own preset, and provider 0 has no presets.
TEST(OAuthSettings, ProvidersPresetWhatIsLeftEmpty) {
  struct TCase {
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Auth, Token, Device, Scope;
  };
  const std::string Ms = "https://login.microsoftonline.com/";
  const TCase Cases[] = {
      {{{"OAuthProvider", "1"}},
       "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token", "",
       "https://mail.google.com/"},
      {{{"OAuthProvider", "2"}},
       Ms + "common/oauth2/v2.0/authorize", Ms + "common/oauth2/v2.0/token", Ms + "common/oauth2/v2.0/devicecode",
       "https://outlook.office.com/POP.AccessAsUser.All offline_access"},
      {{{"OAuthProvider", "2"}, {"OAuthTenant", "contoso.onmicrosoft.com"}, {"OAuthScope", "custom"}},
       Ms + "contoso.onmicrosoft.com/oauth2/v2.0/authorize", Ms + "contoso.onmicrosoft.com/oauth2/v2.0/token",
       Ms + "contoso.onmicrosoft.com/oauth2/v2.0/devicecode", "custom"},
      {{{"OAuthProvider", "2"}, {"OAuthTenant", "a/b?c"}},
       Ms + "a%2Fb%3Fc/oauth2/v2.0/authorize", Ms + "a%2Fb%3Fc/oauth2/v2.0/token",
       Ms + "a%2Fb%3Fc/oauth2/v2.0/devicecode", "https://outlook.office.com/POP.AccessAsUser.All offline_access"},
      {{{"OAuthProvider", "1"}, {"OAuthTokenURL", "http://127.0.0.1:9/token"}},
       "https://accounts.google.com/o/oauth2/v2/auth", "http://127.0.0.1:9/token", "", "https://mail.google.com/"},
      {{{"OAuthProvider", "0"}, {"OAuthAuthURL", "https://a/x"}, {"OAuthTokenURL", "https://a/t"}},
       "https://a/x", "https://a/t", "", ""},
  };
  for (const auto& C : Cases) {
    TAccountRow Row(C.Fields);
    // A client ID and secret are added to every row, because settings without a client ID are
    // refused, as the next test shows.
    Row.Table.Edit();
    Row.Table.FieldByName("OAuthClientID").SetAsString("client");
    Row.Table.FieldByName("OAuthClientSecret").SetAsString("shh");
    Row.Table.Post();
    const TOAuthSettings S = OAuthSettingsOf(Row.Table);
    EXPECT_EQ(S.AccountID, 7);
    EXPECT_EQ(S.ClientID, "client");
    EXPECT_EQ(S.ClientSecret, "shh");
    EXPECT_EQ(S.AuthURL, C.Auth);
    EXPECT_EQ(S.TokenURL, C.Token);
    EXPECT_EQ(S.DeviceURL, C.Device);
    EXPECT_EQ(S.Scope, C.Scope);
  }
}

TEST(OAuthSettings, ValuesNotUnderstoodFailWithAReason) {
  struct TCase {
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Reason;
  };
  // Reasons are matched as prefixes, so the message may continue after them; an unknown provider
  // number is refused even when a client ID is set.
  const TCase Cases[] = {
      {{{"OAuthProvider", "3"}, {"OAuthClientID", "c"}}, "Unknown OAuthProvider 3"},
      {{{"OAuthProvider", "-1"}, {"OAuthClientID", "c"}}, "Unknown OAuthProvider -1"},
      {{{"OAuthProvider", "1"}}, "No OAuthClientID is set for this account"},
  };
  for (const auto& C : Cases) {
    TAccountRow Row(C.Fields);
    try {
      OAuthSettingsOf(Row.Table);
      ADD_FAILURE() << "accepted: " << C.Reason;
    } catch (const EOAuthError& E) {
      EXPECT_EQ(std::string(E.what()).rfind(C.Reason, 0), 0u) << E.what();
    }
  }
  // An empty column means the password sign-in and 1 means OAuth2; 2, -1 and 100 each throw.
  for (const char* Method : {"2", "-1", "100"}) {
    TAccountRow Row(TFields{{"Pop3AuthMethod", Method}});
    EXPECT_THROW(Pop3AuthMethodOf(Row.Table), EOAuthError) << Method;
  }
  TAccountRow Password(TFields{});
  EXPECT_EQ(Pop3AuthMethodOf(Password.Table), Pop3AuthPassword) << "the default is today's password sign-in";
  TAccountRow OAuth(TFields{{"Pop3AuthMethod", "1"}});
  EXPECT_EQ(Pop3AuthMethodOf(OAuth.Table), Pop3AuthOAuth2);
}

class OAuthTokenTest : public ::testing::Test {
 protected:
  // Account 4 has only a client ID and the fake provider's token address, with no secret and no
  // scope; the refresh test relies on this when it checks the form that was sent.
  void SetUp() override {
    Root.WriteFile("etc/machine-id", "5e1f0c2d3b4a59687766554433221100\n");
    DataDir = Root.DataDir();
    Settings.AccountID = 4;
    Settings.ClientID = Provider.ClientID;
    Settings.TokenURL = Provider.TokenURL();
  }
  // Turns a call into its failure text: EOAuthSignInAgain is caught first and marked 'again: ',
  // any other EOAuthError gives its bare text, and a call that returns gives an empty string.
  std::string Failure(const std::function<void()>& Call) {
    try {
      Call();
    } catch (const EOAuthSignInAgain& E) {
      return std::string("again: ") + E.what();
    } catch (const EOAuthError& E) {
      return E.what();
    }
    return "";
  }

  testkit::TempRoot Root;
  std::string DataDir;
  oauthtest::FakeProvider Provider;
  TOAuthSettings Settings;
};

TEST_F(OAuthTokenTest, RefreshReadsTheAnswerAndItsErrors) {
  Provider.SetRefreshToken("rt-old");
  Provider.SetRotate(true);
  // The fake provider answers with a lifetime of 3599, and with rotation on it answers with a
  // refresh token that differs from the one sent.
  TOAuthTokens T = RefreshAccessToken(Settings, "rt-old");
  EXPECT_EQ(Provider.AccessTokens().count(T.AccessToken), 1u);
  EXPECT_EQ(T.RefreshToken, Provider.RefreshToken());
  EXPECT_NE(T.RefreshToken, "rt-old");
  EXPECT_EQ(T.ExpiresIn, 3599);
  const auto Sent = Provider.Http.Requests().back().Form();
  EXPECT_EQ(Sent.at("grant_type"), "refresh_token");
  EXPECT_EQ(Sent.at("refresh_token"), "rt-old");
  EXPECT_EQ(Sent.at("client_id"), Provider.ClientID);
  // The last recorded request is this refresh, sent as a form; since Settings holds no secret, the
  // form must have no client_secret field.
  EXPECT_EQ(Sent.count("client_secret"), 0u) << "no secret is sent when none is set";

  // An answer that is not a token, in its kinds.
  testkit::HttpTestServer Odd;
  Odd.Handle("POST", "/e500", [](const testkit::HttpRequest&) { return testkit::HttpResponse::Text(500, "<html>"); });
  Odd.Handle("POST", "/noaccess", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse::Json(200, "{\"refresh_token\":\"r\"}");
  });
  Odd.Handle("POST", "/mac", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse::Json(200, "{\"access_token\":\"a\",\"token_type\":\"mac\"}");
  });
  Odd.Handle("POST", "/client", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse::Json(
        401, "{\"error\":\"invalid_client\",\"error_description\":\"AADSTS7000215:\\r\\nInvalid client secret.\"}");
  });
  struct TCase {
    const char* Path;
    const char* Reason;
  };
  const TCase Cases[] = {
      {"/e500", "The token endpoint refused the refresh token (HTTP status 500)"},
      {"/noaccess", "The token endpoint's answer to the refresh token holds no access token"},
      {"/mac", "The token endpoint gave a token of type 'mac', not a Bearer token"},
      {"/client", "The token endpoint refused the refresh token (invalid_client: AADSTS7000215:  Invalid client secret.)"},
  };
  for (const auto& C : Cases) {
    TOAuthSettings S = Settings;
    S.TokenURL = Odd.Url(C.Path);
    EXPECT_EQ(Failure([&] { RefreshAccessToken(S, "r"); }), C.Reason);
  }

  // invalid_grant: the user must sign in again, and is told how.
  const std::string Grant = Failure([&] { RefreshAccessToken(Settings, "rt-old"); });
  EXPECT_EQ(Grant, "again: The token endpoint refused the refresh token (invalid_grant: Token has been expired or "
                   "revoked.): the provider no longer accepts this account's sign-in; sign in again with: "
                   "torvane-config oauth 4");
}

TEST_F(OAuthTokenTest, TheTokenFileKeepsTheRefreshTokenSealedAndPrivate) {
  const std::string Path = DataDir + "TVN_OAuth_4.json";
  {
    TOAuthTokenStore Store(DataDir, 4);
    EXPECT_EQ(Store.Path(), Path);
    EXPECT_EQ(Store.ReadRefreshToken(), "") << "no file yet";
    Store.StoreRefreshToken("1//refresh-token-value");
    EXPECT_EQ(Store.ReadRefreshToken(), "1//refresh-token-value");
  }
  struct stat St {};
  ASSERT_EQ(::stat(Path.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0600u);
  const std::string Text = testkit::ReadFile(Path);
  // The token text must not appear in the file, while the 'tvp1:' mark must.
  EXPECT_EQ(Text.find("refresh-token-value"), std::string::npos) << "stored in clear";
  EXPECT_NE(Text.find("tvp1:"), std::string::npos);

  // Another machine cannot open it; a damaged file says so. Both say what to do.
  Root.WriteFile("etc/machine-id", "ffffffffffffffffffffffffffffffff\n");
  EXPECT_NE(Failure([&] { TOAuthTokenStore(DataDir, 4).ReadRefreshToken(); })
                .find("cannot be opened on this machine (sealed on another machine, or damaged); sign in again with: "
                      "torvane-config oauth 4"),
            std::string::npos);
  // Empty text, broken JSON, JSON of the wrong shape, a wrong or missing format, a missing token
  // and an unsealed token each read as damaged, with this exact text and no 'again: ' mark.
  for (const std::string Bad : {"", "{", "[]", "{\"format\":1,\"version\":1}", "{\"format\":[\"torvane-oauth\"]}",
                                "{\"format\":\"torvane-oauth\",\"version\":1}",
                                "{\"format\":\"torvane-oauth\",\"version\":1,\"refresh_token\":\"plain\"}"}) {
    // The temporary stream truncates the file, writes the text and closes at the end of the
    // statement, before the read below.
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bad;
    EXPECT_EQ(Failure([&] { TOAuthTokenStore(DataDir, 4).ReadRefreshToken(); }),
              "The token file " + Path + " is damaged; sign in again with: torvane-config oauth 4")
        << Bad;
  }
}

TEST_F(OAuthTokenTest, FetchStoresARotatedRefreshTokenAndStopsAtARefusal) {
  Provider.SetRefreshToken("rt-first");
  Provider.SetRotate(true);
  TOAuthTokenStore(DataDir, 4).StoreRefreshToken("rt-first");

  // Reads the stored token, refreshes it, and when the provider rotates, stores the new refresh
  // token before returning the access token.
  const std::string Access = FetchAccessToken(DataDir, Settings);
  EXPECT_EQ(Provider.AccessTokens().count(Access), 1u);
  const std::string Rotated = Provider.RefreshToken();
  EXPECT_NE(Rotated, "rt-first");
  EXPECT_EQ(TOAuthTokenStore(DataDir, 4).ReadRefreshToken(), Rotated) << "the rotated token is what is stored";
  // The second fetch uses the rotated token, so the provider issues a different access token.
  EXPECT_NE(FetchAccessToken(DataDir, Settings), Access) << "the next session signs in with the rotated token";

  // Without rotation the file is left as it is.
  Provider.SetRotate(false);
  // After a refresh that brought no new token, the file must hold the same bytes.
  const std::string Before = testkit::ReadFile(DataDir + "TVN_OAuth_4.json");
  FetchAccessToken(DataDir, Settings);
  EXPECT_EQ(testkit::ReadFile(DataDir + "TVN_OAuth_4.json"), Before);

  // Refused: one request, the reason, the stored token kept for the user to see.
  Provider.RevokeRefreshToken();
  // After revocation exactly one more token request is made, and the failure is a sign-in-again.
  const std::size_t Requests = Provider.Http.RequestCount("/token");
  EXPECT_EQ(Failure([&] { FetchAccessToken(DataDir, Settings); }).rfind("again: ", 0), 0u);
  EXPECT_EQ(Provider.Http.RequestCount("/token"), Requests + 1);

  // Never signed in: no request at all.
  TOAuthSettings Other = Settings;
  Other.AccountID = 5;
  EXPECT_EQ(Failure([&] { FetchAccessToken(DataDir, Other); }),
            "again: This account has not been signed in to its provider yet (no refresh token in " + DataDir +
                "TVN_OAuth_5.json); sign in again with: torvane-config oauth 5");
  EXPECT_EQ(Provider.Http.RequestCount("/token"), Requests + 1);
}

// The writer and the reader share one limit: a token the file can hold is read back
// (a provider that rotates to a 60,000-character token keeps working), and one beyond it
// is refused when it would be stored, with "sign in again" and the old file untouched.
TEST_F(OAuthTokenTest, AsLargeATokenAsTheWriterStoresTheReaderReads) {
  const std::string Path = DataDir + "TVN_OAuth_4.json";
  const std::string Large(60000, 'r');
  TOAuthTokenStore(DataDir, 4).StoreRefreshToken(Large);
  EXPECT_EQ(TOAuthTokenStore(DataDir, 4).ReadRefreshToken(), Large);

  // A token of exactly MaxTokenSize is both stored and read back, so the limit itself is allowed
  // on both sides.
  const std::string Largest(TOAuthTokenStore::MaxTokenSize, 'l');
  TOAuthTokenStore(DataDir, 4).StoreRefreshToken(Largest);
  EXPECT_EQ(TOAuthTokenStore(DataDir, 4).ReadRefreshToken(), Largest);
  // Large is stored again, so Before holds a file that the refused write below must leave alone.
  TOAuthTokenStore(DataDir, 4).StoreRefreshToken(Large);

  const std::string Before = testkit::ReadFile(Path);
  // One character past the limit is refused as a sign-in-again that gives both sizes, and the
  // earlier file keeps the same bytes.
  const std::string Huge(TOAuthTokenStore::MaxTokenSize + 1, 'h');
  EXPECT_EQ(Failure([&] { TOAuthTokenStore(DataDir, 4).StoreRefreshToken(Huge); }),
            "again: The provider's refresh token is too large to store (" + std::to_string(Huge.size()) +
                " characters; at most " + std::to_string(TOAuthTokenStore::MaxTokenSize) +
                " are kept); sign in again with: torvane-config oauth 4");
  EXPECT_EQ(testkit::ReadFile(Path), Before);

  // Whatever the cause, a token file beyond the limit asks for a new sign-in.
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << std::string(TOAuthTokenStore::MaxFileSize + 1, ' ');
  EXPECT_NE(Failure([&] { TOAuthTokenStore(DataDir, 4).ReadRefreshToken(); }).find("sign in again"),
            std::string::npos);
}

TEST_F(OAuthTokenTest, AFifoInPlaceOfTheTokenFileIsNotARegularFile) {
  const std::string Path = DataDir + "TVN_OAuth_4.json";
  // A FIFO under the token file's name is refused as not a regular file, with a plain error rather
  // than a sign-in-again.
  ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
  EXPECT_EQ(Failure([&] { TOAuthTokenStore(DataDir, 4).ReadRefreshToken(); }),
            "Cannot read the token file " + Path + ": not a regular file");
}

}  // namespace

// Kept access tokens: only while reuse is on, only for the same settings and refresh
// token, not when the provider gave no lifetime, and never closer to expiry than the
// margin (five minutes, a quarter of a short lifetime).
TEST(OAuthAccessTokenCache, KeptOnlyForTheSameSignInAndWithinItsLifetime) {
  TOAuthSettings S;
  S.AccountID = 7;
  S.ClientID = "client";
  S.TokenURL = "https://provider.example/token";
  S.Scope = "mail";
  KeepAccessToken(S, "rt-1", "at-off", 3599);
  EXPECT_FALSE(KeptAccessToken(S, "rt-1")) << "reuse is off in a program that did not turn it on";

  // ReuseAccessTokens sets a program-wide switch; it is turned off again below, so later tests
  // start with reuse off.
  ReuseAccessTokens(true);
  KeepAccessToken(S, "rt-1", "at-1", 3599);
  EXPECT_EQ(KeptAccessToken(S, "rt-1"), "at-1");
  // A different refresh token finds nothing, and so do settings that differ only in scope;
  // ForgetAccessToken drops what account 7 kept.
  EXPECT_FALSE(KeptAccessToken(S, "rt-2")) << "another refresh token: a new sign-in";
  KeepAccessToken(S, "rt-1", "at-1", 3599);
  TOAuthSettings Other = S;
  Other.Scope = "other";
  EXPECT_FALSE(KeptAccessToken(Other, "rt-1"));
  KeepAccessToken(S, "rt-1", "at-1", 3599);
  ForgetAccessToken(7);
  EXPECT_FALSE(KeptAccessToken(S, "rt-1"));
  // A lifetime of 0 means the provider gave none, and such a token is not kept.
  KeepAccessToken(S, "rt-1", "at-unsaid", 0);
  EXPECT_FALSE(KeptAccessToken(S, "rt-1")) << "a lifetime not said is not kept";
  KeepAccessToken(S, "rt-1", "at-2", 3599);
  ReuseAccessTokens(false);
  EXPECT_FALSE(KeptAccessToken(S, "rt-1"));

  // The margin is the smaller of five minutes and a quarter of the lifetime: 3599 gives 300, 1200
  // gives 300 (a quarter is 300), 600 gives 150, and 0 gives 0.
  EXPECT_EQ(AccessTokenMargin(3599), std::chrono::seconds(300));
  EXPECT_EQ(AccessTokenMargin(1200), std::chrono::seconds(300));
  EXPECT_EQ(AccessTokenMargin(600), std::chrono::seconds(150));
  EXPECT_EQ(AccessTokenMargin(0), std::chrono::seconds(0));
}
