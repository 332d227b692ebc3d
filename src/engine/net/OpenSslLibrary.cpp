// OpenSslLibrary: see OpenSslLibrary.h.
#include "engine/net/OpenSslLibrary.h"

#include <atomic>
#include <string>

#include "engine/net/Tls.h"
#include "platform/RuntimeLibrary.h"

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
  platform::TRuntimeLibrary Library(LibraryName, "TLS");
#define TORVANE_OPENSSL_RESOLVE(Name) Library.Resolve(#Name, L.Api.Name);
  TORVANE_OPENSSL_FUNCTIONS(TORVANE_OPENSSL_RESOLVE)
#undef TORVANE_OPENSSL_RESOLVE
  L.Error = Library.Error();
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
