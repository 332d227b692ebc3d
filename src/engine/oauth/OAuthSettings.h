// OAuthSettings: an account's OAuth2 settings as the sign-in uses them: the columns
// of the account row, with the provider's presets for the endpoints and the scope
// that are left empty. A custom provider (0) takes everything from the row.
//
// A value Torvane does not understand (an unknown Pop3AuthMethod or OAuthProvider)
// fails that account with a reason; it never falls back to another way of signing in.
#pragma once

#include <string>

#include "engine/oauth/OAuthHttp.h"

class TMemTable;

struct TOAuthSettings {
  int AccountID = 0;
  int Provider = 0;
  std::string ClientID;
  std::string ClientSecret;  // optional; wiped when the settings go
  std::string Tenant;
  std::string Scope;
  std::string AuthURL;
  std::string TokenURL;
  std::string DeviceURL;

  TOAuthSettings() = default;
  TOAuthSettings(const TOAuthSettings&) = default;
  TOAuthSettings& operator=(const TOAuthSettings&) = default;
  ~TOAuthSettings() { platform::WipeString(ClientSecret); }
};

// Provider presets.
inline constexpr char GoogleAuthURL[] = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr char GoogleTokenURL[] = "https://oauth2.googleapis.com/token";
inline constexpr char GoogleScope[] = "https://mail.google.com/";
inline constexpr char MicrosoftScope[] = "https://outlook.office.com/POP.AccessAsUser.All offline_access";
// Microsoft's endpoints live below "https://login.microsoftonline.com/<tenant>/oauth2/v2.0/";
// an empty tenant means "common".
std::string MicrosoftEndpoint(const std::string& Tenant, const char* Which);

// Fills the endpoints and the scope of S that are empty with the presets of
// S.Provider (for Microsoft, of S.Tenant); a value set on the account is kept and
// wins. A custom provider has no presets. False for a provider Torvane does not know.
bool FillProviderPresets(TOAuthSettings& S);

// The Pop3AuthMethod of the current row; raises EOAuthError for a value it does not know.
int Pop3AuthMethodOf(TMemTable& Accounts);

// The OAuth2 settings of the current row of dbAccounts. Raises EOAuthError for an
// unknown provider or a missing client id.
TOAuthSettings OAuthSettingsOf(TMemTable& Accounts);

// The command that signs an account in to its provider: "torvane-config oauth <id>".
std::string SignInCommand(int AccountID);
// How the user signs in again, for reasons shown to the user.
std::string SignInAgainHint(int AccountID);
