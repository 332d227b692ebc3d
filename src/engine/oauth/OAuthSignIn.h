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
#include <functional>
#include <ostream>
#include <string>

#include "engine/oauth/OAuthToken.h"

struct TSignInLimits {
  std::chrono::seconds Wait = std::chrono::minutes(10);  // for the user to finish in the browser
  TOAuthHttpLimits Http;
};

// For a host that shows the sign-in itself (the desktop manager runs it on a thread of
// its own): what the user must see, as soon as it is known, and a way to stop the wait.
struct TSignInEvents {
  // Device code: the address to open on any device and the code to enter.
  std::function<void(const std::string& VerificationURI, const std::string& UserCode)> OnDeviceCode;
  // Browser: the authorization address to open, once the redirect listener is up.
  std::function<void(const std::string& Address)> OnAuthorizationAddress;
  // Readable (a byte, or its other end closed) when the user cancels: a wait for the user
  // ends with EOAuthError "The sign-in was cancelled". -1: no cancel.
  int CancelFd = -1;
  // The program the user returns to, named on the browser's last page: the program
  // that started the sign-in.
  std::string ReturnTo = "torvane-config in the terminal";
};

// Device code flow; returns the tokens (with a refresh token) or raises EOAuthError.
TOAuthTokens SignInWithDeviceCode(const TOAuthSettings& Settings, std::ostream& Out, const TSignInLimits& Limits = {},
                                  const TSignInEvents& Events = {});

// Authorization code with PKCE. Lines typed on PasteFd (standard input; -1: none) are
// taken as a pasted redirect address. Raises EOAuthError.
TOAuthTokens SignInWithBrowser(const TOAuthSettings& Settings, std::ostream& Out, int PasteFd,
                               const TSignInLimits& Limits = {}, const TSignInEvents& Events = {});

// The authorization address the browser is sent to (exposed for tests and for hosts
// that open a browser themselves).
std::string AuthorizationAddress(const TOAuthSettings& Settings, const std::string& RedirectURI,
                                 const std::string& State, const std::string& Challenge);
