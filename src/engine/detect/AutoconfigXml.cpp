// AutoconfigXml: see AutoconfigXml.h.
#include "engine/detect/AutoconfigXml.h"

#include <glib.h>

#include <cstdlib>
#include <vector>

#include "config/TableSchemas.h"

namespace {

// One pop3 incomingServer as read: trimmed child texts whose placeholders are still unfilled.
struct TServer {
  std::string Hostname, Port, SocketType, Username;
  std::vector<std::string> Authentication;
};

// State shared by the three callbacks. Depth counts open elements, so Depth equal to ServerDepth +
// 1 marks a direct child of the open server.
struct TParse {
  std::vector<TServer> Pop3;
  bool SawProvider = false;
  int Depth = 0;
  int ServerDepth = -1;  // the depth of the open <incomingServer type="pop3">, -1 when none
  std::string Element;   // the child of the server whose text is read
  std::string Text;
};

constexpr std::size_t MaxServers = 32;

// An incomingServer opens only when none is open, its type is pop3 in any case, and fewer than 32
// have been kept. While none is open, children are not read.
void Start(GMarkupParseContext*, const gchar* Name, const gchar** Names, const gchar** Values, gpointer User,
           GError**) {
  auto& P = *static_cast<TParse*>(User);
  ++P.Depth;
  const std::string N = Name;
  if (N == "emailProvider") P.SawProvider = true;
  if (N == "incomingServer" && P.ServerDepth < 0) {
    for (int I = 0; Names[I]; ++I)
      if (std::string(Names[I]) == "type" && g_ascii_strcasecmp(Values[I], "pop3") == 0 && P.Pop3.size() < MaxServers) {
        P.Pop3.emplace_back();
        P.ServerDepth = P.Depth;
      }
    return;
  }
  if (P.ServerDepth >= 0 && P.Depth == P.ServerDepth + 1) {
    P.Element = N;
    P.Text.clear();
  }
}

void End(GMarkupParseContext*, const gchar* Name, gpointer User, GError**) {
  auto& P = *static_cast<TParse*>(User);
  // When the direct child being read closes, its text is trimmed of spaces, tabs and line breaks
  // and stored. authentication may repeat, up to 16 entries.
  if (P.ServerDepth >= 0 && P.Depth == P.ServerDepth + 1 && P.Element == Name) {
    TServer& S = P.Pop3.back();
    std::string T = P.Text;
    const auto First = T.find_first_not_of(" \t\r\n"), Last = T.find_last_not_of(" \t\r\n");
    T = First == std::string::npos ? "" : T.substr(First, Last - First + 1);
    if (P.Element == "hostname") S.Hostname = T;
    else if (P.Element == "port") S.Port = T;
    else if (P.Element == "socketType") S.SocketType = T;
    else if (P.Element == "username") S.Username = T;
    else if (P.Element == "authentication" && S.Authentication.size() < 16) S.Authentication.push_back(T);
    P.Element.clear();
  }
  // Closing the server element itself ends the server, so later children are ignored.
  if (P.Depth == P.ServerDepth) P.ServerDepth = -1;
  --P.Depth;
}

void TextOf(GMarkupParseContext*, const gchar* Text, gsize Length, gpointer User, GError**) {
  auto& P = *static_cast<TParse*>(User);
  // Text is kept only while a child is open, and stops growing once it has passed 1024 bytes.
  if (!P.Element.empty() && P.Text.size() < 1024) P.Text.append(Text, Length);
}

std::string Filled(std::string Text, const std::string& Address) {
  const auto At = Address.rfind('@');
  const std::pair<const char*, std::string> Places[] = {
      {"%EMAILADDRESS%", Address}, {"%EMAILLOCALPART%", Address.substr(0, At)}, {"%EMAILDOMAIN%", Address.substr(At + 1)}};
  for (const auto& [Name, Value] : Places)
    for (std::size_t Pos; (Pos = Text.find(Name)) != std::string::npos;) Text.replace(Pos, std::string(Name).size(), Value);
  return Text;
}

bool ValidHost(const std::string& Host) {
  if (Host.empty() || Host.size() > 253) return false;
  for (const char C : Host)
    if (!(g_ascii_isalnum(C) || C == '.' || C == '-')) return false;
  return true;
}

}  // namespace

// Implicit TLS ranks 2 and STARTTLS ranks 1; any other socket type is skipped as plain. Ties keep
// the earlier entry, so STARTTLS followed by SSL yields SSL, and two SSL entries yield the first.
std::optional<TMailboxSettings> PopServerOfAutoconfig(std::string_view Document, const std::string& Address,
                                                      std::string& Why) {
  TParse P;
  const GMarkupParser Parser{Start, End, TextOf, nullptr, nullptr};
  GMarkupParseContext* Context = g_markup_parse_context_new(&Parser, G_MARKUP_PREFIX_ERROR_POSITION, &P, nullptr);
  GError* Error = nullptr;
  const bool Ok = g_markup_parse_context_parse(Context, Document.data(), static_cast<gssize>(Document.size()), &Error) &&
                  g_markup_parse_context_end_parse(Context, &Error);
  g_markup_parse_context_free(Context);
  if (!Ok) {
    Why = std::string("not an autoconfig document (") + (Error ? Error->message : "XML error") + ")";
    if (Error) g_error_free(Error);
    return std::nullopt;
  }
  if (!P.SawProvider) {
    Why = "not an autoconfig document (no emailProvider)";
    return std::nullopt;
  }

  std::optional<TMailboxSettings> Best;
  int BestRank = 0;
  bool PlainOnly = false;
  for (const TServer& S : P.Pop3) {
    TMailboxSettings M;
    M.Host = Filled(S.Hostname, Address);
    if (!ValidHost(M.Host)) continue;
    int Rank;
    if (g_ascii_strcasecmp(S.SocketType.c_str(), "SSL") == 0) {
      M.Security = TTransportSecurity::ImplicitTls;
      Rank = 2;
    } else if (g_ascii_strcasecmp(S.SocketType.c_str(), "STARTTLS") == 0) {
      M.Security = TTransportSecurity::StartTls;
      Rank = 1;
    } else {
      PlainOnly = true;
      continue;
    }
    // A missing port defaults to 995 for SSL and 110 for STARTTLS. A non-numeric port parses to 0
    // and drops the entry.
    const long Port = S.Port.empty() ? (Rank == 2 ? 995 : 110) : std::strtol(S.Port.c_str(), nullptr, 10);
    if (Port < 1 || Port > 65535) continue;
    M.Port = static_cast<std::uint16_t>(Port);
    M.UserName = Filled(S.Username, Address);
    // An empty authentication list counts as password. OAuth2 is set only when no "password-"
    // method is listed.
    bool Password = S.Authentication.empty(), OAuth = false;
    for (const auto& A : S.Authentication) {
      if (A.rfind("password-", 0) == 0) Password = true;
      if (g_ascii_strcasecmp(A.c_str(), "OAuth2") == 0) OAuth = true;
    }
    if (!Password && OAuth) {
      M.AuthMethod = Pop3AuthOAuth2;
      M.Note = "the provider signs in with OAuth2 only: the account needs its OAuth2 endpoints";
    }
    if (Rank > BestRank) {
      Best = M;
      BestRank = Rank;
    }
  }
  // Why is set only when no entry fits. It names, in this order, no POP3 entry, then any plain
  // entry, then entries that were otherwise unusable.
  if (!Best)
    Why = P.Pop3.empty() ? "the document names no POP3 server"
          : PlainOnly    ? "the document's POP3 server has no TLS; not used"
                         : "the document's POP3 server entries are not usable";
  return Best;
}
