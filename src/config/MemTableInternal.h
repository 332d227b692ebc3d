// What the in-memory table (MemTable.cpp) and its file format (MemTableFile.cpp)
// share: a row, the filter's term, and how a value is fitted to its column. For
// those two files only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/MemTable.h"
#include "platform/DataProtection.h"

namespace memtable {

// The widest a text column may be, in bytes.
inline constexpr int MaxTextSize = 65535;

bool ValidUtf8(std::string_view S);

// The values a numeric column holds.
std::pair<std::int64_t, std::int64_t> RangeOf(TFieldType T);

// Input to a field write, fitted to the column: a number or a flag checked against
// the column's type, text cut to its size. Raises EDatabaseError for input that
// does not fit.
TFieldValue Fit(const TFieldDef& Def, const TFieldInput& In);

// A stored value as input to a write.
TFieldInput AsInput(const TFieldValue& V);

// Overwrites a value's text before it is released.
inline void Wipe(TFieldValue& V) {
  if (auto* S = std::get_if<std::string>(&V)) platform::WipeString(*S);
}

// Puts New into Slot, wiping what Slot held.
inline void Store(TFieldValue& Slot, TFieldValue&& New) {
  Wipe(Slot);
  Slot = std::move(New);
}

}  // namespace memtable

struct TMemTable::TRow {
  explicit TRow(std::size_t Columns) : Values(Columns) {}
  TRow(const TRow&) = default;
  TRow& operator=(const TRow&) = delete;
  // Rows may hold passwords: their text is overwritten before release.
  ~TRow() {
    for (auto& V : Values) memtable::Wipe(V);
    for (auto& [Column, Blob] : Sealed) platform::WipeString(Blob);
  }

  std::vector<TFieldValue> Values;
  // Protected values that this machine cannot open, kept exactly as stored so a
  // save writes them back unchanged; the field reads as null. Any write to the
  // field drops the sealed value.
  std::map<int, std::string> Sealed;
};

struct TMemTable::TFilterTerm {
  int Column = -1;
  std::int32_t Value = 0;
};
