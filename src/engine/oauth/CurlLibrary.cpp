// CurlLibrary: see CurlLibrary.h.
#include "engine/oauth/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "engine/oauth/OAuthError.h"

namespace {

// The run-time name of the library the headers describe (its soname).
constexpr const char* LibraryName = "libcurl.so.4";

template <typename TFunction>
void Resolve(void* Handle, const char* Name, TFunction& Into, std::string& Missing) {
  Into = reinterpret_cast<TFunction>(::dlsym(Handle, Name));
  if (!Into) Missing += (Missing.empty() ? "" : ", ") + std::string(Name);
}

struct TLoaded {
  TCurlApi Api{};
  std::string Error;  // empty once loaded
};

TLoaded Load() {
  TLoaded L;
  // Kept for the life of the process: libcurl's global state is never torn down.
  void* Handle = ::dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!Handle) {
    const char* Why = ::dlerror();
    L.Error = std::string("Cannot load ") + LibraryName + " (needed for OAuth2 sign-in): " + (Why ? Why : "unknown error");
    return L;
  }
  std::string Missing;
  TCurlApi& A = L.Api;
  Resolve(Handle, "curl_global_init", A.global_init, Missing);
  Resolve(Handle, "curl_easy_init", A.easy_init, Missing);
  Resolve(Handle, "curl_easy_setopt", A.easy_setopt, Missing);
  Resolve(Handle, "curl_easy_perform", A.easy_perform, Missing);
  Resolve(Handle, "curl_easy_getinfo", A.easy_getinfo, Missing);
  Resolve(Handle, "curl_easy_strerror", A.easy_strerror, Missing);
  Resolve(Handle, "curl_easy_cleanup", A.easy_cleanup, Missing);
  Resolve(Handle, "curl_slist_append", A.slist_append, Missing);
  Resolve(Handle, "curl_slist_free_all", A.slist_free_all, Missing);
  Resolve(Handle, "curl_url", A.url, Missing);
  Resolve(Handle, "curl_url_set", A.url_set, Missing);
  Resolve(Handle, "curl_url_get", A.url_get, Missing);
  Resolve(Handle, "curl_url_cleanup", A.url_cleanup, Missing);
  Resolve(Handle, "curl_free", A.free, Missing);
  if (!Missing.empty()) {
    L.Error = std::string(LibraryName) + " is too old for Torvane (it lacks " + Missing + ")";
    return L;
  }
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
