// OAuthHttp: the HTTP requests of OAuth2 sign-in (token and device-authorization
// endpoints), over libcurl.
//
// Rules every request keeps:
// - The URL is https, with the server's certificate and name verified against the
//   system's CA store; plain http only to a loopback address (tests, a local proxy):
//   a literal 127.0.0.0/8 or ::1 address, or "localhost", which is pinned to 127.0.0.1
//   so that no resolver can send it elsewhere. Anything else is refused before any
//   connection is made.
// - Redirects are not followed; no proxy is taken from the environment.
// - Connecting and the whole request are bounded in time, the answer in size.
// A request body may carry secrets (a refresh token, a client secret, a code): it is
// wiped after use, and no request or answer is ever logged here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/oauth/OAuthError.h"
#include "engine/oauth/UrlFormEncoding.h"
#include "platform/DataProtection.h"

struct TOAuthHttpLimits {
  std::chrono::milliseconds Connect = std::chrono::seconds(30);
  std::chrono::milliseconds Request = std::chrono::seconds(60);
};

// An answer's body may hold tokens: it is wiped when the answer goes.
struct THttpAnswer {
  long Status = 0;
  std::string Body;
  THttpAnswer() = default;
  THttpAnswer(const THttpAnswer&) = default;
  THttpAnswer& operator=(const THttpAnswer&) = default;
  ~THttpAnswer() { platform::WipeString(Body); }
};

// Checks that Url may be used for a sign-in endpoint (see the rules above); raises
// EOAuthError naming What ("token endpoint", ...) otherwise.
void CheckEndpointUrl(const std::string& Url, const char* What);

// POSTs the form to Url and returns the status and body, whatever the status. Raises
// EOAuthError when the URL breaks the rules or the request fails (no connection,
// certificate refused, time limit, answer too large).
THttpAnswer PostForm(const std::string& Url, const TUrlFormFields& Fields, const char* What,
                     const TOAuthHttpLimits& Limits = {});
