// OAuthSettings: see OAuthSettings.h.
#include "engine/oauth/OAuthSettings.h"

#include "config/MemTable.h"
#include "config/TableSchemas.h"

std::string MicrosoftEndpoint(const std::string& Tenant, const char* Which) {
  return "https://login.microsoftonline.com/" + UrlFormEncode(Tenant.empty() ? "common" : Tenant) + "/oauth2/v2.0/" +
         Which;
}

int Pop3AuthMethodOf(TMemTable& Accounts) {
  TField& F = Accounts.FieldByName("Pop3AuthMethod");
  const int Method = F.AsInteger();
  // Any other value, for example 2, raises instead of falling back to the password method.
  if (Method != Pop3AuthPassword && Method != Pop3AuthOAuth2)
    throw EOAuthError("Unknown Pop3AuthMethod " + std::to_string(Method) + " (0 password, 1 OAuth2)");
  return Method;
}

bool FillProviderPresets(TOAuthSettings& S) {
  // Fills only empty fields, so a value set on the account row always wins over a preset.
  auto Preset = [](std::string& Field, const std::string& Value) {
    if (Field.empty()) Field = Value;
  };
  switch (S.Provider) {
    case OAuthProviderCustom:
      // Custom takes everything from the row; missing endpoints are caught later by
      // CheckEndpointUrl.
      return true;
    case OAuthProviderGoogle:
      // Google offers no device flow for its mail scope: no device endpoint.
      Preset(S.AuthURL, GoogleAuthURL);
      Preset(S.TokenURL, GoogleTokenURL);
      Preset(S.Scope, GoogleScope);
      return true;
    case OAuthProviderMicrosoft:
      Preset(S.AuthURL, MicrosoftEndpoint(S.Tenant, "authorize"));
      Preset(S.TokenURL, MicrosoftEndpoint(S.Tenant, "token"));
      Preset(S.DeviceURL, MicrosoftEndpoint(S.Tenant, "devicecode"));
      Preset(S.Scope, MicrosoftScope);
      return true;
    // False lets the caller raise with the unknown number in the message.
    default:
      return false;
  }
}

// Reads the current row as it is, then applies presets. The client id is checked last because no
// preset supplies one.
TOAuthSettings OAuthSettingsOf(TMemTable& Accounts) {
  TOAuthSettings S;
  S.AccountID = Accounts.FieldByName("AccountID").AsInteger();
  S.Provider = Accounts.FieldByName("OAuthProvider").AsInteger();
  S.ClientID = Accounts.FieldByName("OAuthClientID").AsString();
  S.ClientSecret = Accounts.FieldByName(OAuthClientSecretFieldName).AsString();
  S.Tenant = Accounts.FieldByName("OAuthTenant").AsString();
  S.Scope = Accounts.FieldByName("OAuthScope").AsString();
  S.AuthURL = Accounts.FieldByName("OAuthAuthURL").AsString();
  S.TokenURL = Accounts.FieldByName("OAuthTokenURL").AsString();
  S.DeviceURL = Accounts.FieldByName("OAuthDeviceURL").AsString();

  if (!FillProviderPresets(S))
    throw EOAuthError("Unknown OAuthProvider " + std::to_string(S.Provider) +
                      " (0 custom endpoints, 1 Google, 2 Microsoft)");
  if (S.ClientID.empty()) throw EOAuthError("No OAuthClientID is set for this account");
  return S;
}

std::string SignInCommand(int AccountID) { return "torvane-config oauth " + std::to_string(AccountID); }

std::string SignInAgainHint(int AccountID) { return "sign in again with: " + SignInCommand(AccountID); }
