// RuntimeLibrary: see RuntimeLibrary.h.
#include "platform/RuntimeLibrary.h"

#include <dlfcn.h>

namespace platform {

TRuntimeLibrary::TRuntimeLibrary(const char* Soname, const char* Purpose) : FSoname(Soname) {
  // Never closed: the libraries clean up after themselves at exit, or keep global state
  // that is never torn down.
  FHandle = ::dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
  if (!FHandle) {
    const char* Why = ::dlerror();
    FLoadError = "Cannot load " + FSoname + " (needed for " + Purpose + "): " + (Why ? Why : "unknown error");
  }
}

void* TRuntimeLibrary::Symbol(const char* Name) {
  if (!FHandle) return nullptr;
  void* Address = ::dlsym(FHandle, Name);
  if (!Address) FMissing += (FMissing.empty() ? "" : ", ") + std::string(Name);
  return Address;
}

std::string TRuntimeLibrary::Error() const {
  if (!FLoadError.empty()) return FLoadError;
  if (!FMissing.empty()) return FSoname + " is too old for Torvane (it lacks " + FMissing + ")";
  return "";
}

}  // namespace platform
