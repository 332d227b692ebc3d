// TMemTable: the in-memory table, its fields, rows, cursor and filter (see MemTable.h);
// its file format is in MemTableFile.cpp.
#include "config/MemTable.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>
#include <optional>

#include "config/MemTableInternal.h"
#include "platform/DataProtection.h"
#include "platform/SameText.h"
#include "platform/Trim.h"

using platform::SameText;

namespace memtable {

namespace {

// A text column holds at most Size bytes. Text in UTF-8 is cut before a character
// that would not fit whole, so a cut never leaves half a character behind; other
// bytes are cut exactly at Size.
std::string CutText(std::string_view Text, int Size) {
  const auto Limit = static_cast<std::size_t>(Size);
  if (Text.size() <= Limit) return std::string(Text);
  std::size_t End = Limit;
  // Text[End] exists because the text is longer than Limit. Stepping back over continuation bytes
  // (10xxxxxx) lands on the first byte of the character that straddles the cut. Example: "aé" is
  // 61 C3 A9; with Size 2, Text[2] is A9, End steps back to 1 and the result is "a" rather than
  // "a" plus a lone C3.
  if (ValidUtf8(Text))
    while (End > 0 && (static_cast<unsigned char>(Text[End]) & 0xC0) == 0x80) --End;
  return std::string(Text.substr(0, End));
}

// The column types a filter may compare against; CompileFilter rejects the others.
bool Numeric(TFieldType T) { return T == TFieldType::ftAutoInc || T == TFieldType::ftInteger || T == TFieldType::ftWord; }

// Accepts one optional leading '+', which std::from_chars alone does not, and nothing else around
// the digits, so callers trim first. Empty text, trailing characters and values beyond 64 bits
// give nullopt; the column's range is checked by the caller. Example: "+42" gives 42, "42x" gives
// nullopt.
std::optional<std::int64_t> ParseInteger(std::string_view Text) {
  std::int64_t V = 0;
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  const auto R = std::from_chars(Text.data(), Text.data() + Text.size(), V);
  if (R.ec != std::errc() || R.ptr != Text.data() + Text.size() || Text.empty()) return std::nullopt;
  return V;
}

// Compared without regard to ASCII case, so "YES", "Yes" and "y" all give true; any other word,
// such as "on", gives nullopt.
std::optional<bool> ParseBoolean(std::string_view Text) {
  std::string L;
  for (char C : Text) L += platform::AsciiLower(C);
  if (L == "true" || L == "t" || L == "yes" || L == "y" || L == "1") return true;
  if (L == "false" || L == "f" || L == "no" || L == "n" || L == "0") return false;
  return std::nullopt;
}

}  // namespace

// A strict check. Any of these gives false: a byte 80..BF where a character should start, a lead
// byte F8 or above, a sequence cut off by the end, an overlong encoding, a surrogate, or a code
// point above 10FFFF. It decides whether a text cut may step back over continuation bytes, and
// whether a text is saved as a JSON string or in hex form.
bool ValidUtf8(std::string_view S) {
  std::size_t I = 0;
  while (I < S.size()) {
    const auto C = static_cast<unsigned char>(S[I]);
    std::size_t Len = 0;
    std::uint32_t Cp = 0;
    if (C < 0x80) { ++I; continue; }
    // The lead byte fixes the sequence length and supplies its payload bits; each continuation
    // byte then adds six more bits.
    if ((C & 0xE0) == 0xC0) { Len = 2; Cp = C & 0x1F; }
    else if ((C & 0xF0) == 0xE0) { Len = 3; Cp = C & 0x0F; }
    else if ((C & 0xF8) == 0xF0) { Len = 4; Cp = C & 0x07; }
    else return false;
    if (I + Len > S.size()) return false;
    for (std::size_t K = 1; K < Len; ++K) {
      const auto D = static_cast<unsigned char>(S[I + K]);
      if ((D & 0xC0) != 0x80) return false;
      Cp = (Cp << 6) | (D & 0x3F);
    }
    // Example: C0 80 decodes to 0 with Len 2, which is below 0x80, so it is an overlong NUL and is
    // rejected. ED A0 80 decodes to D800, a surrogate, and is rejected too.
    if ((Len == 2 && Cp < 0x80) || (Len == 3 && Cp < 0x800) || (Len == 4 && (Cp < 0x10000 || Cp > 0x10FFFF)) ||
        (Cp >= 0xD800 && Cp <= 0xDFFF))
      return false;
    I += Len;
  }
  return true;
}

// Word columns are 0..65535; integer and auto-increment columns take the full signed 32-bit range.
// It is called only for the three numeric types.
std::pair<std::int64_t, std::int64_t> RangeOf(TFieldType T) {
  if (T == TFieldType::ftWord) return {0, 65535};
  return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
}

// Turns an input into what the column stores, or throws without touching anything, so a caller can
// fit first and store afterwards. A null input stays null for every type.
TFieldValue Fit(const TFieldDef& Def, const TFieldInput& In) {
  if (std::holds_alternative<std::monostate>(In)) return std::monostate{};
  switch (Def.DataType) {
    case TFieldType::ftAutoInc:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: {
      std::int64_t N = 0;
      // A Boolean input counts as 1 or 0. Text is trimmed first, and blank text becomes null
      // rather than an error.
      if (const auto* I = std::get_if<std::int64_t>(&In)) N = *I;
      else if (const auto* B = std::get_if<bool>(&In)) N = *B ? 1 : 0;
      else {
        const std::string T(platform::Trim(std::get<std::string_view>(In)));
        if (T.empty()) return std::monostate{};
        const auto P = ParseInteger(T);
        if (!P) throw EDatabaseError("'" + T + "' is not a valid integer value for field '" + Def.Name + "'");
        N = *P;
      }
      // The range is checked on the 64-bit value before narrowing. Example: 70000 into a word
      // column throws "...The allowed range is 0 to 65535"; into an integer column it is stored as
      // 70000.
      const auto [Lo, Hi] = RangeOf(Def.DataType);
      if (N < Lo || N > Hi)
        throw EDatabaseError(std::to_string(N) + " is not a valid value for field '" + Def.Name +
                             "'. The allowed range is " + std::to_string(Lo) + " to " + std::to_string(Hi));
      return static_cast<std::int32_t>(N);
    }
    case TFieldType::ftBoolean: {
      // A number is true when nonzero. Text goes through ParseBoolean, so "no" gives false and
      // "maybe" throws.
      if (const auto* B = std::get_if<bool>(&In)) return *B;
      if (const auto* I = std::get_if<std::int64_t>(&In)) return *I != 0;
      const std::string T(platform::Trim(std::get<std::string_view>(In)));
      if (T.empty()) return std::monostate{};
      const auto P = ParseBoolean(T);
      if (!P) throw EDatabaseError("'" + T + "' is not a valid boolean value for field '" + Def.Name + "'");
      return *P;
    }
    case TFieldType::ftString: {
      // Numbers and Booleans become their text ("True"/"False"). Every text is cut to the column
      // size, never rejected for its length.
      if (const auto* S = std::get_if<std::string_view>(&In)) return CutText(*S, Def.Size);
      if (const auto* I = std::get_if<std::int64_t>(&In)) return CutText(std::to_string(*I), Def.Size);
      return CutText(std::get<bool>(In) ? "True" : "False", Def.Size);
    }
  }
  return std::monostate{};
}

// The reverse of Fit's input side, used to run a stored value (a default, or the argument of
// SetValue) back through Fit. A text result views V's string, so V must outlive it.
TFieldInput AsInput(const TFieldValue& V) {
  if (const auto* I = std::get_if<std::int32_t>(&V)) return std::int64_t{*I};
  if (const auto* B = std::get_if<bool>(&V)) return *B;
  if (const auto* S = std::get_if<std::string>(&V)) return std::string_view(*S);
  return std::monostate{};
}

}  // namespace memtable

using namespace memtable;

// Case-insensitive order, so ProtectedFields finds an entry "password" for a column named
// "Password".
bool TFieldNameLess::operator()(std::string_view A, std::string_view B) const { return platform::LessText(A, B); }

// ---------------------------------------------------------------------------
// TField

const std::string& TField::FieldName() const { return FTable->FDefs[FIndex].Name; }
TFieldType TField::DataType() const { return FTable->FDefs[FIndex].DataType; }
int TField::Size() const { return FTable->FDefs[FIndex].Size; }

// With the table closed or no row under the cursor, the value is null.
TFieldValue TField::Value() const {
  const auto* Row = FTable->CurrentRow();
  return Row ? Row->Values[FIndex] : TFieldValue{};
}

bool TField::IsNull() const {
  const auto* Row = FTable->CurrentRow();
  return !Row || std::holds_alternative<std::monostate>(Row->Values[FIndex]);
}

// Sealed maps a column index to the stored sealed text of a value this machine could not open; the
// value in that column beside it is null.
bool TField::IsSealed() const {
  const auto* Row = FTable->CurrentRow();
  return Row && Row->Sealed.count(FIndex) > 0;
}

// In edit or insert state this reads the edit buffer, so values not yet posted are visible here.
std::string TField::AsString() const {
  const auto* Row = FTable->CurrentRow();
  if (!Row) return {};
  const auto& V = Row->Values[FIndex];
  if (const auto* S = std::get_if<std::string>(&V)) return *S;
  if (const auto* I = std::get_if<std::int32_t>(&V)) return std::to_string(*I);
  if (const auto* B = std::get_if<bool>(&V)) return *B ? "True" : "False";
  return {};
}

// Text is parsed after trimming: blank text reads as 0, and text that is not a number or lies
// outside the signed 32-bit range throws. Example: " 12 " gives 12.
std::int32_t TField::AsInteger() const {
  const auto* Row = FTable->CurrentRow();
  if (!Row) return 0;
  const auto& V = Row->Values[FIndex];
  if (const auto* I = std::get_if<std::int32_t>(&V)) return *I;
  if (const auto* B = std::get_if<bool>(&V)) return *B ? 1 : 0;
  if (const auto* S = std::get_if<std::string>(&V)) {
    const std::string T(platform::Trim(*S));
    if (T.empty()) return 0;
    const auto P = ParseInteger(T);
    if (!P || *P < INT32_MIN || *P > INT32_MAX)
      throw EDatabaseError("'" + T + "' is not a valid integer value for field '" + FieldName() + "'");
    return static_cast<std::int32_t>(*P);
  }
  return 0;
}

// Same shape as AsInteger: blank text reads as false, and text that ParseBoolean does not know
// throws.
bool TField::AsBoolean() const {
  const auto* Row = FTable->CurrentRow();
  if (!Row) return false;
  const auto& V = Row->Values[FIndex];
  if (const auto* B = std::get_if<bool>(&V)) return *B;
  if (const auto* I = std::get_if<std::int32_t>(&V)) return *I != 0;
  if (const auto* S = std::get_if<std::string>(&V)) {
    const std::string T(platform::Trim(*S));
    if (T.empty()) return false;
    const auto P = ParseBoolean(T);
    if (!P) throw EDatabaseError("'" + T + "' is not a valid boolean value for field '" + FieldName() + "'");
    return *P;
  }
  return false;
}

// WritableRow throws outside edit and insert state, and Fit throws on a bad value. Both happen
// before anything is stored, so a failed write leaves the field as it was.
void TField::Write(const TFieldInput& In) {
  auto* Row = FTable->WritableRow();
  TFieldValue New = Fit(FTable->FDefs[FIndex], In);
  Store(Row->Values[FIndex], std::move(New));
  // A new value replaces a sealed one. The sealed text is wiped and dropped, so SaveToFile seals
  // the new value instead of writing the old blob back.
  if (auto It = Row->Sealed.find(FIndex); It != Row->Sealed.end()) {
    platform::WipeString(It->second);
    Row->Sealed.erase(It);
  }
}

// Text goes straight into the row: a password makes no stray copies on the way.
void TField::SetAsString(std::string_view Text) {
  const TFieldInput In{Text};
  Write(In);
}

void TField::SetAsInteger(std::int64_t Number) {
  const TFieldInput In{Number};
  Write(In);
}

void TField::SetAsBoolean(bool Flag) {
  const TFieldInput In{Flag};
  Write(In);
}

// The value is turned back into an input and fitted again, so a value of another column type is
// converted or rejected like any other input.
void TField::SetValue(const TFieldValue& Value) {
  const TFieldInput In = AsInput(Value);
  Write(In);
}

// A null input passes Fit unchanged for every type, so this also removes a sealed value.
void TField::Clear() { SetValue(TFieldValue{}); }

// ---------------------------------------------------------------------------
// TMemTable: structure and state

TMemTable::TMemTable() = default;

TMemTable::TMemTable(std::vector<TFieldDef> Defs) { SetFieldDefs(std::move(Defs)); }

TMemTable::~TMemTable() = default;

// All checks run before anything changes, so a rejected set leaves the old columns in place. Names
// are compared pairwise without regard to case.
void TMemTable::SetFieldDefs(std::vector<TFieldDef> Defs) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  for (std::size_t I = 0; I < Defs.size(); ++I) {
    if (Defs[I].DataType == TFieldType::ftString && (Defs[I].Size < 1 || Defs[I].Size > MaxTextSize))
      throw EDatabaseError("Invalid size for field '" + Defs[I].Name + "'");
    for (std::size_t K = 0; K < I; ++K)
      if (SameText(Defs[K].Name, Defs[I].Name)) throw EDatabaseError("Duplicate field name '" + Defs[I].Name + "'");
  }
  FDefs = std::move(Defs);
  // The existing TField objects are destroyed here, so references obtained from FieldByName are
  // invalid afterwards.
  RebuildFields();
}

// One TField per column, each holding its index; FFields and FDefs keep the same length and order.
void TMemTable::RebuildFields() {
  FFields.clear();
  for (std::size_t I = 0; I < FDefs.size(); ++I)
    FFields.push_back(std::make_unique<TField>(*this, static_cast<int>(I)));
}

// The filter is compiled before the state changes. A bad filter, or one naming an unknown column,
// throws and leaves the table closed.
void TMemTable::Open() {
  if (Active()) return;
  if (FFiltered) CompileFilter();
  FRows.clear();
  FBuffer.reset();
  FState = TDataSetState::dsBrowse;
  FCursor = -1;
  FEof = true;
}

// Close first drops this table's own rows and any pending edit. Source's pending edit or insertion
// is not in its FRows, so only posted rows are copied, each as its own copy. AfterInsert is not
// copied.
void TMemTable::CopyFrom(const TMemTable& Source) {
  Close();
  Name = Source.Name;
  ProtectedFields = Source.ProtectedFields;
  AddedColumns = Source.AddedColumns;
  FDefs = Source.FDefs;
  RebuildFields();
  FRows.clear();
  FRows.reserve(Source.FRows.size());
  for (const auto& Row : Source.FRows) FRows.push_back(std::make_unique<TRow>(*Row));
  FAutoInc = Source.FAutoInc;
  FFilter = Source.FFilter;
  FFiltered = Source.FFiltered;
  // Compiled again because a filter term holds a column index of this table.
  if (FFiltered) CompileFilter();
  FState = Source.Active() ? TDataSetState::dsBrowse : TDataSetState::dsInactive;
  if (Active()) First();
}

void TMemTable::Close() {
  FBuffer.reset();
  FRows.clear();
  FState = TDataSetState::dsInactive;
  FCursor = -1;
  FEof = true;
}

void TMemTable::CheckActive() const {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

// Navigation and row starts call this, which is why moving the cursor or starting a new row
// silently posts a pending edit or insertion.
void TMemTable::CheckBrowseMode() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) Post();
}

// A linear search without regard to case; -1 when no column has the name.
int TMemTable::ColumnIndex(std::string_view FieldName) const {
  for (std::size_t I = 0; I < FDefs.size(); ++I)
    if (SameText(FDefs[I].Name, FieldName)) return static_cast<int>(I);
  return -1;
}

// ProtectedFields compares names without regard to case, so an entry "password" protects a file
// column "Password".
bool TMemTable::IsProtected(int Column) const { return ProtectedFields.count(FDefs[Column].Name) > 0; }

TField* TMemTable::FindField(std::string_view FieldName) {
  const int I = ColumnIndex(FieldName);
  return I < 0 ? nullptr : FFields[I].get();
}

TField& TMemTable::FieldByName(std::string_view FieldName) {
  if (auto* F = FindField(FieldName)) return *F;
  throw EDatabaseError("Field '" + std::string(FieldName) + "' not found");
}

TField& TMemTable::Fields(int Index) {
  if (Index < 0 || Index >= FieldCount()) throw EDatabaseError("Field index out of range");
  return *FFields[Index];
}

// In edit and insert state the current row is the buffer, not a row of FRows. Otherwise it is the
// row under the cursor, or null when there is none.
const TMemTable::TRow* TMemTable::CurrentRow() const {
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return FBuffer.get();
  if (FState == TDataSetState::dsInactive || FCursor < 0) return nullptr;
  return FRows[static_cast<std::size_t>(FCursor)].get();
}

TMemTable::TRow* TMemTable::WritableRow() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    throw EDatabaseError("Dataset not in edit or insert mode");
  return FBuffer.get();
}

// ---------------------------------------------------------------------------
// Walking

bool TMemTable::Visible(std::size_t Index) const {
  // Without a compiled term (filter off, or blank filter text) every row is visible. A row whose
  // filter column is null never passes.
  if (!FFiltered || !FFilterTerm) return true;
  const auto& V = FRows[Index]->Values[FFilterTerm->Column];
  const auto* I = std::get_if<std::int32_t>(&V);
  return I && *I == FFilterTerm->Value;
}

// Steps from From in direction Step (+1 or -1) and returns the first visible index, or -1. A start
// outside 0..size-1 returns -1 at once, e.g. From = -1 going back or From = size going forward.
long TMemTable::FindVisible(long From, int Step) const {
  for (long I = From; I >= 0 && I < static_cast<long>(FRows.size()); I += Step)
    if (Visible(static_cast<std::size_t>(I))) return I;
  return -1;
}

// Keeps the cursor when it stands on a visible row. Otherwise it prefers the nearest visible row
// at or after it, then the nearest before it. Example: rows 0..4, cursor 3 now hidden, only row 1
// visible; the forward search from 3 finds none and the backward search from 2 finds 1.
void TMemTable::SettleCursor() {
  if (FCursor >= 0 && FCursor < static_cast<long>(FRows.size()) && Visible(static_cast<std::size_t>(FCursor))) return;
  // Clamping to 0..size lets the forward search start past the end (giving -1) while the backward
  // search still starts from the last row.
  const long From = std::min<long>(std::max<long>(FCursor, 0), static_cast<long>(FRows.size()));
  long N = FindVisible(From, +1);
  if (N < 0) N = FindVisible(From - 1, -1);
  FCursor = N;
  FEof = N < 0;
}

void TMemTable::First() {
  CheckBrowseMode();
  FCursor = FindVisible(0, +1);
  FEof = FCursor < 0;
}

// At the last visible row Next sets Eof and leaves the cursor on that row, so field reads after a
// loop still see it.
void TMemTable::Next() {
  CheckBrowseMode();
  const long N = FCursor < 0 ? -1 : FindVisible(FCursor + 1, +1);
  if (N < 0) {
    FEof = true;
    return;
  }
  FCursor = N;
  FEof = false;
}

bool TMemTable::Eof() const { return !Active() || FEof; }

// Counts by testing every row against the filter, a full pass on each call.
int TMemTable::RecordCount() const {
  if (!Active()) return 0;
  int N = 0;
  for (std::size_t I = 0; I < FRows.size(); ++I)
    if (Visible(I)) ++N;
  return N;
}

bool TMemTable::IsEmpty() const { return !Active() || FindVisible(0, +1) < 0; }

// Counts the visible rows up to and including the cursor. Example: rows 0..3 with rows 1 and 3
// visible and the cursor on 3 gives 2. A row being inserted has no position yet and gives 0.
int TMemTable::RecNo() const {
  if (!Active() || FState == TDataSetState::dsInsert || FCursor < 0) return 0;
  int N = 0;
  for (long I = 0; I <= FCursor; ++I)
    if (Visible(static_cast<std::size_t>(I))) ++N;
  return N;
}

void TMemTable::SetRecNo(int Position) {
  CheckBrowseMode();
  int N = 0;
  for (std::size_t I = 0; I < FRows.size(); ++I) {
    // Short-circuit: N grows only for visible rows, so Position counts visible rows from 1. A
    // Position of 0, a negative one, or one beyond the visible count falls through to "Record not
    // found".
    if (!Visible(I) || ++N != Position) continue;
    FCursor = static_cast<long>(I);
    FEof = false;
    return;
  }
  throw EDatabaseError("Record not found");
}

// ---------------------------------------------------------------------------
// Row operations

void TMemTable::ApplyDefaults(TRow& Row) {
  // Auto-increment columns take the next counter value and other columns their fitted default;
  // columns without a default stay null.
  for (std::size_t I = 0; I < FDefs.size(); ++I) {
    const auto& Def = FDefs[I];
    if (Def.DataType == TFieldType::ftAutoInc) {
      // Checked before incrementing, so at INT32_MAX the counter stays put and the new row is
      // refused. A number once handed out is never given back, even when its row is cancelled.
      if (FAutoInc == std::numeric_limits<std::int32_t>::max())
        throw EDatabaseError("Auto-increment of field '" + Def.Name + "' exhausted");
      Row.Values[I] = ++FAutoInc;
    } else if (!std::holds_alternative<std::monostate>(Def.Default)) {
      Row.Values[I] = Fit(Def, AsInput(Def.Default));
    }
  }
}

// CheckBrowseMode posts any pending row first. The new row is built and given its defaults before
// it becomes the buffer, so a failure in ApplyDefaults leaves the table in browse state.
void TMemTable::BeginNewRow() {
  CheckBrowseMode();
  auto Row = std::make_unique<TRow>(FDefs.size());
  ApplyDefaults(*Row);
  FBuffer = std::move(Row);
  FState = TDataSetState::dsInsert;
  if (!AfterInsert) return;
  // If the hook throws while the table is still inserting, the half-made row is cancelled before
  // the exception goes on. If the hook itself posted or cancelled the row, nothing is undone.
  try {
    AfterInsert(*this);
  } catch (...) {
    if (FState == TDataSetState::dsInsert) Cancel();
    throw;
  }
}

void TMemTable::Append() { BeginNewRow(); }

// Rows have no index and no sort order: a new row always joins the end, so rows
// stand in the order in which they were added.
void TMemTable::Insert() { BeginNewRow(); }

// A second Edit during edit or insert does nothing and keeps the pending changes.
void TMemTable::Edit() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  if (IsEmpty()) {
    Insert();
    return;
  }
  // A cursor of -1 on a table with visible rows is first moved onto one of them, so the copy below
  // has a row to copy.
  if (FCursor < 0) SettleCursor();
  // The buffer is a copy, so reads in edit state see the copy and Cancel simply drops it.
  FBuffer = std::make_unique<TRow>(*FRows[static_cast<std::size_t>(FCursor)]);
  FState = TDataSetState::dsEdit;
}

void TMemTable::Post() {
  CheckActive();
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  // A number put into an auto-increment column by hand moves the counter on, so
  // the table never hands it out again.
  for (std::size_t I = 0; I < FDefs.size(); ++I)
    if (FDefs[I].DataType == TFieldType::ftAutoInc)
      if (const auto* V = std::get_if<std::int32_t>(&FBuffer->Values[I])) FAutoInc = std::max(FAutoInc, *V);
  // An inserted row is moved in whole and becomes current at the end. An edited row's contents
  // replace those of the old row in place, so the row object itself stays the same.
  if (FState == TDataSetState::dsInsert) {
    FRows.push_back(std::move(FBuffer));
    FCursor = static_cast<long>(FRows.size()) - 1;
  } else {
    auto& Old = *FRows[static_cast<std::size_t>(FCursor)];
    std::swap(Old.Values, FBuffer->Values);  // the old version is wiped with the buffer
    std::swap(Old.Sealed, FBuffer->Sealed);
    FBuffer.reset();
  }
  FState = TDataSetState::dsBrowse;
  FEof = false;
  // A posted row may no longer pass the filter, and the cursor then moves to the nearest visible
  // row. Example: with filter "AccountID = 3", an edit that sets AccountID to 4 hides the row and
  // the cursor moves on.
  SettleCursor();
}

// Outside edit and insert state it does nothing. Cancelling an insertion keeps the auto-increment
// number that row used up.
void TMemTable::Cancel() {
  CheckActive();
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  FBuffer.reset();
  FState = TDataSetState::dsBrowse;
  SettleCursor();
}

// Deleting a row that is still being inserted only cancels it. Deleting during an edit drops the
// edit and then deletes the stored row.
void TMemTable::Delete() {
  CheckActive();
  if (FState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (FState == TDataSetState::dsEdit) Cancel();
  if (FCursor < 0 || IsEmpty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  FRows.erase(FRows.begin() + FCursor);
  // The cursor goes to the following row; after the last row it stays on the new
  // last row with Eof set, so "while not Eof: delete or next" ends.
  const long N = FindVisible(FCursor, +1);
  if (N >= 0) {
    FCursor = N;
    FEof = false;
  } else {
    // With no visible row left on either side this gives -1, and the table then reads as empty.
    FCursor = FindVisible(FCursor - 1, -1);
    FEof = true;
  }
}

// ---------------------------------------------------------------------------
// Filter

namespace {
// "Field = Number" or "Field=Number"; nullopt when the text has another shape.
std::optional<std::pair<std::string, std::int32_t>> ParseFilter(std::string_view Text) {
  // The first '=' splits name from number, so "A = 1 = 2" fails because "1 = 2" is not a number.
  // Names may use only ASCII letters, digits and underscore, and the number must fit in 32 signed
  // bits.
  const auto Eq = Text.find('=');
  if (Eq == std::string_view::npos) return std::nullopt;
  const std::string Name(platform::Trim(Text.substr(0, Eq)));
  const std::string Number(platform::Trim(Text.substr(Eq + 1)));
  if (Name.empty()) return std::nullopt;
  for (char C : Name)
    if (!((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_')) return std::nullopt;
  const auto V = ParseInteger(Number);
  if (!V || *V < INT32_MIN || *V > INT32_MAX) return std::nullopt;
  return std::make_pair(Name, static_cast<std::int32_t>(*V));
}
}  // namespace

// Blank text means no term, so every row is visible. An unknown name or a non-numeric column
// throws and leaves the earlier term in place. Example: "AccountID = 7", with AccountID as column
// 0, gives a term for column 0 and value 7.
void TMemTable::CompileFilter() {
  if (platform::Trim(FFilter).empty()) {
    FFilterTerm.reset();
    return;
  }
  const auto Parsed = ParseFilter(FFilter);
  if (!Parsed) throw EDatabaseError("Invalid filter expression '" + FFilter + "'");
  const int Column = ColumnIndex(Parsed->first);
  if (Column < 0) throw EDatabaseError("Field '" + Parsed->first + "' not found");
  if (!Numeric(FDefs[Column].DataType))
    throw EDatabaseError("Invalid filter expression '" + FFilter + "': field '" + FDefs[Column].Name + "' is not a number");
  auto Term = std::make_unique<TFilterTerm>();
  Term->Column = Column;
  Term->Value = Parsed->second;
  FFilterTerm = std::move(Term);
}

// The text is stored even when the filter is off or the table is closed. Open or SetFiltered
// compiles it later and raises any error then.
void TMemTable::SetFilter(const std::string& Expression) {
  if (Expression == FFilter) return;
  if (Active()) CheckBrowseMode();
  const std::string Old = FFilter;
  FFilter = Expression;
  if (!FFiltered || !Active()) return;
  try {
    // On failure the old text comes back, so Filter() still matches the term in force.
    CompileFilter();
  } catch (...) {
    FFilter = Old;
    throw;
  }
  First();
}

// The term is compiled before the flag is set, so a filter that cannot be evaluated throws and
// leaves the table unfiltered.
void TMemTable::SetFiltered(bool On) {
  if (On == FFiltered) return;
  if (Active()) {
    CheckBrowseMode();
    if (On) CompileFilter();
  }
  FFiltered = On;
  if (!On) FFilterTerm.reset();
  // Turning the filter on or off moves the cursor to the first visible row.
  if (Active()) First();
}

// ---------------------------------------------------------------------------
// Content digest (FNV-1a, 64 bits): only ever compared with an earlier digest of the
// same table in the same process, so no stronger hash is needed.

namespace {
class TDigest {
 public:
  void Add(const void* Data, std::size_t Size) {
    const auto* Byte = static_cast<const unsigned char*>(Data);
    // The FNV-1a step: each byte is XORed in, then the value is multiplied by the 64-bit FNV
    // prime, wrapping modulo 2^64.
    for (std::size_t I = 0; I < Size; ++I) FValue = (FValue ^ Byte[I]) * 1099511628211ULL;
  }
  void Add(const std::string& Text) {
    // The length goes in first, so "ab" then "c" and "a" then "bc" give different digests.
    AddNumber(Text.size());
    Add(Text.data(), Text.size());
  }
  // Hashes the eight bytes of the number as they lie in memory.
  void AddNumber(std::uint64_t Number) { Add(&Number, sizeof Number); }
  std::uint64_t Value() const { return FValue; }

 private:
  std::uint64_t FValue = 14695981039346656037ULL;
};
}  // namespace

std::uint64_t TMemTable::ContentDigest() const {
  TDigest Digest;
  // A closed table and an open empty one with the same columns give different digests.
  Digest.AddNumber(static_cast<std::uint64_t>(FState == TDataSetState::dsInactive));
  for (const TFieldDef& Def : FDefs) {
    Digest.Add(Def.Name);
    Digest.AddNumber(static_cast<std::uint64_t>(Def.DataType));
    Digest.AddNumber(static_cast<std::uint64_t>(Def.Size));
  }
  auto AddRow = [&Digest](const TRow& Row) {
    Digest.AddNumber(Row.Values.size());
    for (const TFieldValue& Value : Row.Values) {
      // An emptied text box leaves "" where null stood: no change to the user.
      const auto* Text = std::get_if<std::string>(&Value);
      // Variant index 0 is null, so an empty text hashes exactly like a null. Non-empty texts add
      // index 3 followed by their length and bytes.
      Digest.AddNumber(Text && Text->empty() ? 0 : Value.index());
      // Cast to unsigned 32 bits first, so a negative number hashes its own 32-bit pattern rather
      // than a sign-extended one.
      if (const auto* Number = std::get_if<std::int32_t>(&Value)) Digest.AddNumber(static_cast<std::uint32_t>(*Number));
      if (const auto* Flag = std::get_if<bool>(&Value)) Digest.AddNumber(*Flag ? 1 : 0);
      if (Text && !Text->empty()) Digest.Add(*Text);
    }
    // Sealed blobs count, so replacing a value this machine could not open changes the digest.
    Digest.AddNumber(Row.Sealed.size());
    for (const auto& [Column, Blob] : Row.Sealed) {
      Digest.AddNumber(static_cast<std::uint64_t>(Column));
      Digest.Add(Blob);
    }
  };
  for (std::size_t I = 0; I < FRows.size(); ++I) {
    // The edit buffer stands in for the row being edited. A row being inserted is hashed after all
    // the others, where Post would put it.
    const bool Edited = FState == TDataSetState::dsEdit && FBuffer && static_cast<long>(I) == FCursor;
    AddRow(Edited ? *FBuffer : *FRows[I]);
  }
  if (FState == TDataSetState::dsInsert && FBuffer) AddRow(*FBuffer);
  return Digest.Value();
}
