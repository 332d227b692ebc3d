// OAuthSignIn: the first authorization of an OAuth2 account from a terminal, and the
// one sign-in to the mailbox that proves it works (used by torvane-config oauth).
//
// - Device code (RFC 8628), where the provider offers it (Microsoft): the user opens
//   the address shown on any device and enters the code; the token endpoint is polled
//   at the provider's interval until the sign-in is granted, declined or expires.
// - Authorization code with PKCE (RFC 7636, S256) and a loopback redirect (RFC 8252),
//   where it does not (Google): a listener on 127.0.0.1 on a free port receives the
//   browser's redirect; when the browser runs on another machine, the user pastes the
//   address it was sent to (the one it could not open) instead. The "state" value must
//   match either way. Waits are bounded.
// What the user must read or do goes to Out; no token or secret is ever written there.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "engine/oauth/OAuthToken.h"

struct TSignInLimits {
  std::chrono::seconds Wait = std::chrono::minutes(10);  // for the user to finish in the browser
  TOAuthHttpLimits Http;
};

// Device code flow; returns the tokens (with a refresh token) or raises EOAuthError.
TOAuthTokens SignInWithDeviceCode(const TOAuthSettings& Settings, std::ostream& Out, const TSignInLimits& Limits = {});

// Authorization code with PKCE. Lines typed on PasteFd (standard input) are taken as a
// pasted redirect address. Raises EOAuthError.
TOAuthTokens SignInWithBrowser(const TOAuthSettings& Settings, std::ostream& Out, int PasteFd,
                               const TSignInLimits& Limits = {});

// The authorization address the browser is sent to (exposed for tests and for hosts
// that open a browser themselves).
std::string AuthorizationAddress(const TOAuthSettings& Settings, const std::string& RedirectURI,
                                 const std::string& State, const std::string& Challenge);
