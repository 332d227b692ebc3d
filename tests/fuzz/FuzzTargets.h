// Torvane's fuzz targets. A target is one function that must neither crash, leak, hang
// nor break one of the properties it checks, whatever the input; a broken property
// ends the process (FuzzCheck), so libFuzzer keeps the input that did it.
//
// Each target lives in tests/fuzz/<Name>Fuzz.cpp and keeps its seeds in
// tests/fuzz/corpus/<Name>/. Built with TORVANE_FUZZ (clang, scripts/fuzz) every target
// is a libFuzzer program of its own, fuzz_<Name>; in the normal test build the test
// program test_fuzz runs every target once over each of its seeds.
#pragma once

#include <cstddef>
#include <cstdint>

// Ends the process with a message when a property does not hold (in the libFuzzer
// programs; test_fuzz makes it a test failure).
void FuzzCheck(bool Holds, const char* Property);

// The message path: a message loaded in chunks of random sizes, recipients resolved by
// one of the forward methods, and written out as the DATA stream of SMTP.
void FuzzMessagePath(const std::uint8_t* Data, std::size_t Size);

// The loaders of files left in Torvane's folders: a table file, the registry's key
// file of the data directory setting, the machine identity, an account's delivery
// ledger and its OAuth2 token file (the first byte picks).
void FuzzConfigFiles(const std::uint8_t* Data, std::size_t Size);

// libFuzzer's entry for the target built into this program.
#ifdef TORVANE_LIBFUZZER
#define TORVANE_FUZZ_ENTRY(Target)                                                    \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) { \
    Target(Data, Size);                                                               \
    return 0;                                                                         \
  }
#else
#define TORVANE_FUZZ_ENTRY(Target)
#endif
