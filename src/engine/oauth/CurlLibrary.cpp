// CurlLibrary: see CurlLibrary.h.
#include "engine/oauth/CurlLibrary.h"

#include <mutex>
#include <string>

#include "engine/oauth/OAuthError.h"
#include "platform/RuntimeLibrary.h"

namespace {

// The run-time name of the library the headers describe (its soname).
constexpr const char* LibraryName = "libcurl.so.4";

struct TLoaded {
  TCurlApi Api{};
  std::string Error;  // empty once loaded
};

TLoaded Load() {
  TLoaded L;
  platform::TRuntimeLibrary Library(LibraryName, "OAuth2 sign-in");
  TCurlApi& A = L.Api;
  Library.Resolve("curl_global_init", A.global_init);
  Library.Resolve("curl_easy_init", A.easy_init);
  Library.Resolve("curl_easy_setopt", A.easy_setopt);
  Library.Resolve("curl_easy_perform", A.easy_perform);
  Library.Resolve("curl_easy_getinfo", A.easy_getinfo);
  Library.Resolve("curl_easy_strerror", A.easy_strerror);
  Library.Resolve("curl_easy_cleanup", A.easy_cleanup);
  Library.Resolve("curl_slist_append", A.slist_append);
  Library.Resolve("curl_slist_free_all", A.slist_free_all);
  Library.Resolve("curl_url", A.url);
  Library.Resolve("curl_url_set", A.url_set);
  Library.Resolve("curl_url_get", A.url_get);
  Library.Resolve("curl_url_cleanup", A.url_cleanup);
  Library.Resolve("curl_free", A.free);
  L.Error = Library.Error();
  if (!L.Error.empty()) return L;
  if (const CURLcode Rc = A.global_init(CURL_GLOBAL_DEFAULT); Rc != CURLE_OK)
    L.Error = std::string("Cannot initialise ") + LibraryName + ": " + A.easy_strerror(Rc);
  return L;
}

}  // namespace

const TCurlApi& Curl() {
  static const TLoaded Loaded = Load();
  if (!Loaded.Error.empty()) throw EOAuthError(Loaded.Error);
  return Loaded.Api;
}
