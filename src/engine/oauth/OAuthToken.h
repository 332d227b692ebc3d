// OAuthToken: the requests to a provider's token and device-authorization endpoints
// (RFC 6749, RFC 7636 PKCE, RFC 8628 device flow) and the reading of their answers.
//
// An endpoint's error answer ({"error": ..., "error_description": ...}) becomes the
// reason of an EOAuthError; "invalid_grant" (a refresh token or code the provider no
// longer accepts: expired, revoked, a Google app still in "Testing") raises
// EOAuthSignInAgain, whose reason tells the user to sign in again. Tokens are secrets:
// they never appear in a reason and are wiped when their holder goes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/oauth/OAuthHttp.h"
#include "engine/oauth/OAuthSettings.h"

// The provider no longer accepts the refresh token (or the code): the user must sign
// in again. Nothing is retried after it.
class EOAuthSignInAgain : public EOAuthError {
 public:
  explicit EOAuthSignInAgain(const std::string& Message) : EOAuthError(Message) {}
};

struct TOAuthTokens {
  std::string AccessToken;
  std::string RefreshToken;   // "" when the answer carried none (keep the one you have)
  std::int64_t ExpiresIn = 0; // seconds; 0 when not said

  TOAuthTokens() = default;
  TOAuthTokens(const TOAuthTokens&) = default;
  TOAuthTokens& operator=(const TOAuthTokens&) = default;
  ~TOAuthTokens() {
    platform::WipeString(AccessToken);
    platform::WipeString(RefreshToken);
  }
};

// grant_type=refresh_token.
TOAuthTokens RefreshAccessToken(const TOAuthSettings& Settings, const std::string& RefreshToken,
                                const TOAuthHttpLimits& Limits = {});

// grant_type=authorization_code with the PKCE verifier and the redirect address used.
TOAuthTokens ExchangeAuthorizationCode(const TOAuthSettings& Settings, const std::string& Code,
                                       const std::string& CodeVerifier, const std::string& RedirectURI,
                                       const TOAuthHttpLimits& Limits = {});

// Device authorization: what the user is shown, and what the poll sends.
struct TDeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string Message;        // the provider's own instruction, when it sends one
  std::int64_t Interval = 5;  // seconds between polls
  std::int64_t ExpiresIn = 900;
};

TDeviceAuthorization RequestDeviceAuthorization(const TOAuthSettings& Settings, const TOAuthHttpLimits& Limits = {});

// One poll of the token endpoint with the device code.
enum class TDevicePoll { Granted, Pending, SlowDown };
TDevicePoll PollDeviceToken(const TOAuthSettings& Settings, const std::string& DeviceCode, TOAuthTokens& Tokens,
                            const TOAuthHttpLimits& Limits = {});

// The reason an endpoint's error answer gives: "invalid_grant: Token has been expired
// or revoked." (control characters removed, bounded), or the status when the body is
// not an error object.
std::string EndpointErrorText(const THttpAnswer& Answer);
