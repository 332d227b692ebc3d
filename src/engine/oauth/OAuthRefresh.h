// OAuthRefresh: the access token an OAuth2 account signs in with, fetched fresh for
// each POP3 session: the stored refresh token is sent to the provider's token
// endpoint, and a refresh token the provider hands back in its place (rotation) is
// stored before the access token is used. The access token lives only in memory; a
// long-running program reuses it until shortly before it expires
// (OAuthAccessTokenCache.h).
#pragma once

#include <string>

#include "engine/oauth/OAuthSettings.h"
#include "engine/oauth/OAuthToken.h"

// Under the account's token lock: reads the refresh token, refreshes, stores a rotated
// one. Raises EOAuthSignInAgain when there is no refresh token or the provider refuses
// it (invalid_grant), EOAuthError for anything else; the error names the token endpoint
// as its peer. DataDir ends in '/'.
std::string FetchAccessToken(const std::string& DataDir, const TOAuthSettings& Settings,
                             const TOAuthHttpLimits& Limits = {});
