// ProviderTable: see ProviderTable.h.
#include "engine/detect/ProviderTable.h"

#include "config/TableSchemas.h"

namespace {

// One provider's row: Domains is split on blanks by ListHolds, and the other fields are copied
// into the settings as they stand.
struct TEntry {
  const char* Domains;  // blank-separated
  const char* Name;
  const char* Host;
  int AuthMethod;
  int Provider;
  const char* Note;
};

// Implicit TLS on 995 everywhere: no provider in this table offers anything better,
// and none needs STLS. The notes say what stops a first sign-in most often.
constexpr TEntry Entries[] = {
    {"gmail.com googlemail.com", "Gmail", "pop.gmail.com", Pop3AuthOAuth2, OAuthProviderGoogle,
     "Gmail signs in with OAuth2 (Google), or with an app password when 2-step verification is on"},
    {"outlook.com hotmail.com live.com msn.com outlook.de hotmail.de hotmail.co.uk live.de", "Microsoft",
     "outlook.office365.com", Pop3AuthOAuth2, OAuthProviderMicrosoft,
     "Microsoft accepts OAuth2 only; POP must be switched on in the mailbox's settings"},
    {"yahoo.com yahoo.de yahoo.co.uk ymail.com", "Yahoo", "pop.mail.yahoo.com", Pop3AuthPassword, OAuthProviderCustom,
     "Yahoo needs an app password"},
    {"aol.com", "AOL", "pop.aol.com", Pop3AuthPassword, OAuthProviderCustom, "AOL needs an app password"},
    {"fastmail.com fastmail.fm", "Fastmail", "pop.fastmail.com", Pop3AuthPassword, OAuthProviderCustom,
     "Fastmail needs an app password"},
    {"gmx.net gmx.de gmx.at gmx.ch", "GMX", "pop.gmx.net", Pop3AuthPassword, OAuthProviderCustom,
     "POP must be switched on in GMX's settings"},
    {"gmx.com", "GMX", "pop.gmx.com", Pop3AuthPassword, OAuthProviderCustom, "POP must be switched on in GMX's settings"},
    {"web.de", "WEB.DE", "pop3.web.de", Pop3AuthPassword, OAuthProviderCustom,
     "POP must be switched on in WEB.DE's settings"},
    {"zoho.com zohomail.com", "Zoho", "pop.zoho.com", Pop3AuthPassword, OAuthProviderCustom,
     "POP must be switched on in Zoho's settings"},
};

// Matches Domain against whole blank-separated tokens, case-sensitively, so Domain must already be
// lower case. Example: "gmx.net gmx.de" with "gmx.de": token [0,7) fails, Start becomes 8, End
// becomes 14, and compare(8, 6) matches; "mx.de" matches nothing. The <= test lets the last token
// be compared before Start passes the end.
bool ListHolds(const char* List, const std::string& Domain) {
  std::string L(List);
  std::size_t Start = 0;
  while (Start <= L.size()) {
    std::size_t End = L.find(' ', Start);
    if (End == std::string::npos) End = L.size();
    if (L.compare(Start, End - Start, Domain) == 0) return true;
    Start = End + 1;
  }
  return false;
}

}  // namespace

// The first entry holding the domain wins. Every entry gets port 995 with implicit TLS, and
// UserName stays empty for the detection to fill.
std::optional<TKnownProvider> KnownProvider(const std::string& Domain) {
  for (const TEntry& E : Entries) {
    if (!ListHolds(E.Domains, Domain)) continue;
    TKnownProvider P{E.Name, {}};
    P.Settings.Host = E.Host;
    P.Settings.Port = 995;
    P.Settings.Security = TTransportSecurity::ImplicitTls;
    P.Settings.AuthMethod = E.AuthMethod;
    P.Settings.OAuthProvider = E.Provider;
    P.Settings.Note = E.Note;
    return P;
  }
  return std::nullopt;
}
