// OAuthRefresh: see OAuthRefresh.h.
#include "engine/oauth/OAuthRefresh.h"

#include "engine/oauth/OAuthAccessTokenCache.h"
#include "engine/oauth/OAuthTokenStore.h"

std::string FetchAccessToken(const std::string& DataDir, const TOAuthSettings& Settings,
                             const TOAuthHttpLimits& Limits) try {
  const TOAuthTokenStore Store(DataDir, Settings.AccountID);
  std::string Refresh = Store.ReadRefreshToken();
  // Wipes the refresh token on every way out, throws included.
  struct TWipe {
    std::string& S;
    ~TWipe() { platform::WipeString(S); }
  } WipeRefresh{Refresh};
  if (Refresh.empty())
    throw EOAuthSignInAgain("This account has not been signed in to its provider yet (no refresh token in " +
                            Store.Path() + "); " + SignInAgainHint(Settings.AccountID));
  // A kept token skips the round trip to the token endpoint.
  if (auto Kept = KeptAccessToken(Settings, Refresh)) return std::move(*Kept);
  TOAuthTokens Tokens = RefreshAccessToken(Settings, Refresh, Limits);
  // Counts as rotated only when the provider sent a non-empty, different token. It is stored
  // before the access token is returned and is the one the cache is keyed on, so the next lookup's
  // fingerprint matches.
  const bool Rotated = !Tokens.RefreshToken.empty() && Tokens.RefreshToken != Refresh;
  if (Rotated) Store.StoreRefreshToken(Tokens.RefreshToken);
  KeepAccessToken(Settings, Rotated ? Tokens.RefreshToken : Refresh, Tokens.AccessToken, Tokens.ExpiresIn);
  return Tokens.AccessToken;
} catch (EEngineError& E) {
  // Names the endpoint as the peer of any engine error, then rethrows that same object.
  E.NamePeer("OAuth2 token endpoint " + Settings.TokenURL);
  throw;
}
