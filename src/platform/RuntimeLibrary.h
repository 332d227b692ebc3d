// RuntimeLibrary: a shared library loaded when first needed instead of linked into
// every program, and kept for the life of the process. What it cannot do (the library
// is missing, or lacks a function Torvane calls) becomes a reason in words, for the
// caller to raise as its own error.
#pragma once

#include <string>

namespace platform {

class TRuntimeLibrary {
 public:
  // Loads Soname ("libssl.so.3"); Purpose says what needs it ("TLS"), for the reason.
  TRuntimeLibrary(const char* Soname, const char* Purpose);
  TRuntimeLibrary(const TRuntimeLibrary&) = delete;
  TRuntimeLibrary& operator=(const TRuntimeLibrary&) = delete;

  // Looks up one function; a missing one is noted, and Into stays null.
  template <typename TFunction>
  void Resolve(const char* Name, TFunction& Into) {
    Into = reinterpret_cast<TFunction>(Symbol(Name));
  }
  // Why the library cannot be used: it did not load, or a function looked up so far is
  // missing ("... is too old for Torvane (it lacks ...)"); empty when it can.
  std::string Error() const;

 private:
  void* Symbol(const char* Name);

  void* FHandle = nullptr;
  std::string FSoname;
  std::string FLoadError;
  std::string FMissing;
};

}  // namespace platform
