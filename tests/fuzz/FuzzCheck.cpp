// FuzzCheck: a broken property ends the process, so the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzTargets.h"

void FuzzCheck(bool Holds, const char* Property) {
  if (Holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", Property);
  std::abort();
}
