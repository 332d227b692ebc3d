// Helpers shared by the dial-up providers: the export marker and the fixed-width,
// zero-terminated text fields of the RAS structures.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dialup/RasApi.h"

// A function the provider exports by name (the module hides everything else).
#define RAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace provider {

using namespace ras;

// Copies Text into Field, cut to the field's width, always zero-terminated.
template <std::size_t N>
void SetText(char (&Field)[N], std::string_view Text) {
  const std::size_t Len = std::min(Text.size(), N - 1);
  std::memcpy(Field, Text.data(), Len);
  std::memset(Field + Len, 0, N - Len);
}

// The text of a field up to its terminator within the field.
template <std::size_t N>
std::string Text(const char (&Field)[N]) {
  return std::string(Field, ::strnlen(Field, N));
}

// The enumeration protocol of the RAS calls: the caller's buffer (Records, *Cb bytes)
// gets one record per item, its size field set and the rest filled by Fill; a buffer
// that is missing or too small gets the size it needs and ERROR_BUFFER_TOO_SMALL.
// *Count is the number of items either way.
template <typename TRecord, typename TItems, typename TFill>
DWORD FillRecords(TRecord* Records, DWORD* Cb, DWORD* Count, const TItems& Items, TFill Fill) {
  const DWORD Needed = static_cast<DWORD>(Items.size() * sizeof(TRecord));
  *Count = static_cast<DWORD>(Items.size());
  if (!Records || *Cb < Needed) {
    *Cb = Needed;
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (std::size_t I = 0; I < Items.size(); ++I) {
    Records[I].dwSize = sizeof(TRecord);
    Fill(Records[I], Items[I]);
  }
  *Cb = Needed;
  return ERROR_SUCCESS;
}

}  // namespace provider
