// CurlLibrary: see CurlLibrary.h.
#include "engine/oauth/CurlLibrary.h"

#include <mutex>
#include <string>

#include "engine/oauth/OAuthError.h"
#include "platform/RuntimeLibrary.h"

namespace {

// The run-time name of the library the headers describe (its soname).
constexpr const char* LibraryName = "libcurl.so.4";

// Result of the one load attempt; the pointers in Api are meaningful only while Error is empty.
struct TLoaded {
  TCurlApi Api{};
  std::string Error;  // empty once loaded
};

// Resolves each listed function, then calls global_init once. A failure is kept in Error rather
// than thrown, so that Curl() can cache it.
TLoaded Load() {
  TLoaded L;
  platform::TRuntimeLibrary Library(LibraryName, "OAuth2 sign-in");
  TCurlApi& A = L.Api;
#define TORVANE_CURL_RESOLVE(Name) Library.Resolve("curl_" #Name, A.Name);
  TORVANE_CURL_FUNCTIONS(TORVANE_CURL_RESOLVE)
#undef TORVANE_CURL_RESOLVE
  L.Error = Library.Error();
  if (!L.Error.empty()) return L;
  if (const CURLcode Rc = A.global_init(CURL_GLOBAL_DEFAULT); Rc != CURLE_OK)
    L.Error = std::string("Cannot initialise ") + LibraryName + ": " + A.easy_strerror(Rc);
  return L;
}

}  // namespace

const TCurlApi& Curl() {
  // A function-local static runs Load once per process, even when the first calls come at the same
  // time. A failure is thrown again on every later call and never retried.
  static const TLoaded Loaded = Load();
  if (!Loaded.Error.empty()) throw EOAuthError(Loaded.Error);
  return Loaded.Api;
}
