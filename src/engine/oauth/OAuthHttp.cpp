// OAuthHttp: see OAuthHttp.h.
#include "engine/oauth/OAuthHttp.h"

#include <strings.h>

#include <memory>

#include "engine/oauth/CurlLibrary.h"
#include "engine/oauth/CurlTransfer.h"
#include "engine/net/Net.h"
#include "platform/DataProtection.h"
#include "platform/SameText.h"

namespace {

// One MiB: the largest endpoint answer kept before the transfer is ended.
constexpr std::size_t MaxAnswer = 1024 * 1024;

// libcurl-allocated URL handles and strings go back through the loaded library's own release
// functions.
struct TCurlUrlDeleter {
  void operator()(CURLU* U) const noexcept { Curl().url_cleanup(U); }
};
struct TCurlStrDeleter {
  void operator()(char* S) const noexcept { Curl().free(S); }
};
using TCurlStr = std::unique_ptr<char, TCurlStrDeleter>;

struct TParsedUrl {
  std::string Scheme;
  std::string Host;  // IPv6 without brackets
  long Port = 0;
};

// Parses with libcurl's URL API. A part it cannot return stays empty, or 0 for Port.
TParsedUrl ParseUrl(const std::string& Url, const char* What) {
  const TCurlApi& Api = Curl();
  std::unique_ptr<CURLU, TCurlUrlDeleter> U(Api.url());
  if (!U) throw EOAuthError("Out of memory");
  if (Api.url_set(U.get(), CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    throw EOAuthError(std::string("The ") + What + " is not a valid URL: " + Url);
  TParsedUrl P;
  char* Raw = nullptr;
  if (Api.url_get(U.get(), CURLUPART_SCHEME, &Raw, 0) == CURLUE_OK) P.Scheme = TCurlStr(Raw).get();
  Raw = nullptr;
  if (Api.url_get(U.get(), CURLUPART_HOST, &Raw, 0) == CURLUE_OK) P.Host = TCurlStr(Raw).get();
  Raw = nullptr;
  if (Api.url_get(U.get(), CURLUPART_PORT, &Raw, CURLU_DEFAULT_PORT) == CURLUE_OK) P.Port = std::atol(TCurlStr(Raw).get());
  // Example: "[::1]" becomes "::1", the form IsLoopbackHost and the checks below compare.
  if (P.Host.size() >= 2 && P.Host.front() == '[' && P.Host.back() == ']') P.Host = P.Host.substr(1, P.Host.size() - 2);
  P.Scheme = platform::AsciiLowerCase(P.Scheme);
  return P;
}

// Wipes a string that held secrets when it goes.
struct TWiped {
  std::string Text;
  ~TWiped() { platform::WipeString(Text); }
};

}  // namespace

// Empty fails before parsing. https passes for any host; http passes only for a loopback host;
// every other scheme raises.
void CheckEndpointUrl(const std::string& Url, const char* What) {
  if (Url.empty()) throw EOAuthError(std::string("No ") + What + " is set");
  const TParsedUrl P = ParseUrl(Url, What);
  if (P.Scheme == "https") return;
  if (P.Scheme == "http" && IsLoopbackHost(P.Host)) return;
  throw EOAuthError(std::string("The ") + What + " must be an https address (plain http only on this machine's " +
                    "loopback address): " + Url);
}

THttpAnswer PostForm(const std::string& Url, const TUrlFormFields& Fields, const char* What,
                     const TOAuthHttpLimits& Limits) {
  CheckEndpointUrl(Url, What);
  // Parsed again to get the scheme, host and port that the options below need.
  const TParsedUrl P = ParseUrl(Url, What);
  // Declared before T, so it outlives the transfer whose POSTFIELDS points into it. It is wiped on
  // return or throw.
  TWiped Body{UrlFormBody(Fields)};
  // The protocols are narrowed to the URL's own scheme; an http loopback endpoint may speak only
  // http.
  TCurlTransfer T(Url, P.Scheme == "https" ? "https" : "http", Limits.Connect, Limits.Request, MaxAnswer);
  const TCurlApi& Api = Curl();
  CURL* H = T.Handle();
  Api.easy_setopt(H, CURLOPT_POST, 1L);
  Api.easy_setopt(H, CURLOPT_POSTFIELDS, Body.Text.c_str());
  Api.easy_setopt(H, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.Text.size()));
  Api.easy_setopt(H, CURLOPT_HTTPHEADER, T.List({"Accept: application/json"}));
  if (P.Scheme == "http" && ::strcasecmp(P.Host.c_str(), "localhost") == 0) {
    // "localhost" goes to 127.0.0.1, whatever a resolver would say.
    Api.easy_setopt(H, CURLOPT_RESOLVE, T.List({"localhost:" + std::to_string(P.Port) + ":127.0.0.1"}));
  }

  const CURLcode Rc = T.Perform();
  if (Rc != CURLE_OK) {
    // An oversized answer is named as such instead of curl's write error.
    if (T.Overflow())
      throw EOAuthError(std::string("The ") + What + " sent an answer larger than " + std::to_string(MaxAnswer) +
                        " bytes");
    throw EOAuthError(std::string("The ") + What + " could not be reached (" + Url + "): " + T.Reason(Rc));
  }
  // Every HTTP status comes back here; judging a 4xx or 5xx body is left to the caller.
  THttpAnswer Answer;
  Answer.Status = T.Status();
  Answer.Body = std::move(T.Body());
  return Answer;
}
