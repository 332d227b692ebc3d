// OAuthRefresh: see OAuthRefresh.h.
#include "engine/oauth/OAuthRefresh.h"

#include "engine/oauth/OAuthTokenStore.h"

std::string FetchAccessToken(const std::string& DataDir, const TOAuthSettings& Settings,
                             const TOAuthHttpLimits& Limits) try {
  const TOAuthTokenStore Store(DataDir, Settings.AccountID);
  std::string Refresh = Store.ReadRefreshToken();
  struct TWipe {
    std::string& S;
    ~TWipe() { platform::WipeString(S); }
  } WipeRefresh{Refresh};
  if (Refresh.empty())
    throw EOAuthSignInAgain("This account has not been signed in to its provider yet (no refresh token in " +
                            Store.Path() + "); " + SignInAgainHint(Settings.AccountID));
  TOAuthTokens Tokens = RefreshAccessToken(Settings, Refresh, Limits);
  if (!Tokens.RefreshToken.empty() && Tokens.RefreshToken != Refresh) Store.StoreRefreshToken(Tokens.RefreshToken);
  return Tokens.AccessToken;
} catch (EEngineError& E) {
  E.NamePeer("OAuth2 token endpoint " + Settings.TokenURL);
  throw;
}
