// OpenSslLibrary: see OpenSslLibrary.h.
#include "engine/net/OpenSslLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <type_traits>

#include "engine/net/Tls.h"

namespace {

// The run-time name of the library the headers describe (its soname); it brings its
// libcrypto, and dlsym on it finds the functions of both.
constexpr const char* LibraryName = "libssl.so.3";

std::atomic<bool> Loaded{false};

struct TLoaded {
  TOpenSslApi Api{};
  std::string Error;  // empty once loaded
};

TLoaded Load() {
  TLoaded L;
  // Kept for the life of the process: OpenSSL cleans up after itself at exit.
  void* Handle = ::dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!Handle) {
    const char* Why = ::dlerror();
    L.Error = std::string("Cannot load ") + LibraryName + " (needed for TLS): " + (Why ? Why : "unknown error");
    return L;
  }
  std::string Missing;
  auto Resolve = [&](const char* Name, auto& Into) {
    Into = reinterpret_cast<std::remove_reference_t<decltype(Into)>>(::dlsym(Handle, Name));
    if (!Into) Missing += (Missing.empty() ? "" : ", ") + std::string(Name);
  };
#define TORVANE_OPENSSL_RESOLVE(Name) Resolve(#Name, L.Api.Name);
  TORVANE_OPENSSL_FUNCTIONS(TORVANE_OPENSSL_RESOLVE)
#undef TORVANE_OPENSSL_RESOLVE
  if (!Missing.empty()) L.Error = std::string(LibraryName) + " is too old for Torvane (it lacks " + Missing + ")";
  return L;
}

}  // namespace

const TOpenSslApi& OpenSsl() {
  static const TLoaded Library = [] {
    TLoaded L = Load();
    Loaded = L.Error.empty();
    return L;
  }();
  if (!Library.Error.empty()) throw ETlsError(Library.Error);
  return Library.Api;
}

bool OpenSslLoaded() noexcept { return Loaded; }
