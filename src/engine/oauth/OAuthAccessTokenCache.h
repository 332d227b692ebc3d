// OAuthAccessTokenCache: OAuth2 access tokens kept in memory between the scans of a
// long-running program. TorvaneService and TorvaneManager scan every few minutes, and an
// access token lives about an hour: asking the provider for a new one at every session
// only adds a round trip to its token endpoint (and a chance to be throttled).
//
// A program turns reuse on once at its start (ReuseAccessTokens); torvane-scan does
// not, and refreshes once per run as before. A kept token is handed out until shortly
// before it expires, and only for the same account, token endpoint, client, scope and
// refresh token: a new sign-in or a rotated refresh token starts afresh. It lives in
// this process's memory only, never on disk, and is wiped when it is replaced or
// forgotten. A sign-in the POP3 server refused forgets the account's token
// (ForgetAccessToken), so that the next session asks the provider again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/oauth/OAuthSettings.h"

// Turns reuse on for the whole process (off: every kept token is forgotten).
void ReuseAccessTokens(bool On);

// The kept access token for these settings and this refresh token, while reuse is on
// and the token is good for longer than its margin; else nullopt.
std::optional<std::string> KeptAccessToken(const TOAuthSettings& Settings, const std::string& RefreshToken);
// Keeps Token (reuse on), good for ExpiresIn seconds from now; one whose lifetime the
// provider did not say (0) is not kept.
void KeepAccessToken(const TOAuthSettings& Settings, const std::string& RefreshToken, const std::string& Token,
                     std::int64_t ExpiresIn);
// Forgets the kept token of an account.
void ForgetAccessToken(int AccountID);

// How long before its expiry a kept token is no longer handed out: 5 minutes, or a
// quarter of the lifetime of a token that lives less than 20 minutes.
std::chrono::seconds AccessTokenMargin(std::int64_t ExpiresIn);
