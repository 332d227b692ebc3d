// OAuthHttp: see OAuthHttp.h.
#include "engine/oauth/OAuthHttp.h"

#include <strings.h>

#include <memory>

#include "engine/oauth/CurlLibrary.h"
#include "engine/net/Net.h"
#include "platform/DataProtection.h"
#include "platform/ProgramVersion.h"
#include "platform/SameText.h"

namespace {

constexpr std::size_t MaxAnswer = 1024 * 1024;

struct TCurlDeleter {
  void operator()(CURL* C) const noexcept { Curl().easy_cleanup(C); }
};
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
  if (P.Host.size() >= 2 && P.Host.front() == '[' && P.Host.back() == ']') P.Host = P.Host.substr(1, P.Host.size() - 2);
  P.Scheme = platform::AsciiLowerCase(P.Scheme);
  return P;
}

struct TSink {
  std::string* Body;
  bool Overflow = false;
};

std::size_t Collect(char* Data, std::size_t Size, std::size_t Count, void* User) {
  auto* Sink = static_cast<TSink*>(User);
  const std::size_t N = Size * Count;
  if (Sink->Body->size() + N > MaxAnswer) {
    Sink->Overflow = true;
    return 0;  // ends the transfer with a write error
  }
  Sink->Body->append(Data, N);
  return N;
}

// Wipes a string that held secrets when it goes.
struct TWiped {
  std::string Text;
  ~TWiped() { platform::WipeString(Text); }
};

}  // namespace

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
  const TParsedUrl P = ParseUrl(Url, What);
  const TCurlApi& Api = Curl();
  std::unique_ptr<CURL, TCurlDeleter> C(Api.easy_init());
  if (!C) throw EOAuthError("Out of memory");

  TWiped Body{UrlFormBody(Fields)};
  THttpAnswer Answer;
  char Error[CURL_ERROR_SIZE] = {};
  curl_slist* Resolve = nullptr;
  struct TSlistGuard {
    curl_slist*& L;
    ~TSlistGuard() { Curl().slist_free_all(L); }
  } ResolveGuard{Resolve};
  curl_slist* Headers = Api.slist_append(nullptr, "Accept: application/json");
  TSlistGuard HeaderGuard{Headers};

  CURL* H = C.get();
  Api.easy_setopt(H, CURLOPT_URL, Url.c_str());
  Api.easy_setopt(H, CURLOPT_PROTOCOLS_STR, P.Scheme == "https" ? "https" : "http");
  Api.easy_setopt(H, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  Api.easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
  Api.easy_setopt(H, CURLOPT_PROXY, "");
  Api.easy_setopt(H, CURLOPT_NOPROXY, "*");
  Api.easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
  Api.easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
  Api.easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  Api.easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Limits.Connect.count()));
  Api.easy_setopt(H, CURLOPT_TIMEOUT_MS, static_cast<long>(Limits.Request.count()));
  Api.easy_setopt(H, CURLOPT_POST, 1L);
  Api.easy_setopt(H, CURLOPT_POSTFIELDS, Body.Text.c_str());
  Api.easy_setopt(H, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.Text.size()));
  Api.easy_setopt(H, CURLOPT_HTTPHEADER, Headers);
  Api.easy_setopt(H, CURLOPT_USERAGENT, platform::HttpUserAgent);
  Api.easy_setopt(H, CURLOPT_WRITEFUNCTION, Collect);
  TSink Sink{&Answer.Body};
  Api.easy_setopt(H, CURLOPT_WRITEDATA, &Sink);
  Api.easy_setopt(H, CURLOPT_ERRORBUFFER, Error);
  if (P.Scheme == "http" && ::strcasecmp(P.Host.c_str(), "localhost") == 0) {
    // "localhost" goes to 127.0.0.1, whatever a resolver would say.
    const std::string Pin = "localhost:" + std::to_string(P.Port) + ":127.0.0.1";
    Resolve = Api.slist_append(nullptr, Pin.c_str());
    Api.easy_setopt(H, CURLOPT_RESOLVE, Resolve);
  }

  const CURLcode Rc = Api.easy_perform(H);
  if (Rc != CURLE_OK) {
    if (Sink.Overflow)
      throw EOAuthError(std::string("The ") + What + " sent an answer larger than " + std::to_string(MaxAnswer) +
                        " bytes");
    throw EOAuthError(std::string("The ") + What + " could not be reached (" + Url + "): " +
                      (Error[0] ? Error : Api.easy_strerror(Rc)));
  }
  Api.easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Answer.Status);
  return Answer;
}
