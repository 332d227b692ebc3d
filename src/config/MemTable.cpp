#include "config/MemTable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/FileIo.h"
#include "platform/Hex.h"
#include "platform/SameText.h"
#include "platform/SharedFolder.h"
#include "platform/Trim.h"

using nlohmann::json;

namespace {

constexpr char FormatName[] = "torvane-table";
constexpr int FormatVersion = 1;
constexpr std::size_t TableFileLimit = 64u << 20;
constexpr mode_t TableFileMode = 0600;
constexpr int MaxTextSize = 65535;

using platform::SameText;

bool ValidUtf8(std::string_view S) {
  std::size_t I = 0;
  while (I < S.size()) {
    const auto C = static_cast<unsigned char>(S[I]);
    std::size_t Len = 0;
    std::uint32_t Cp = 0;
    if (C < 0x80) { ++I; continue; }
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
    if ((Len == 2 && Cp < 0x80) || (Len == 3 && Cp < 0x800) || (Len == 4 && (Cp < 0x10000 || Cp > 0x10FFFF)) ||
        (Cp >= 0xD800 && Cp <= 0xDFFF))
      return false;
    I += Len;
  }
  return true;
}

// A text column holds at most Size bytes. Text in UTF-8 is cut before a character
// that would not fit whole, so a cut never leaves half a character behind; other
// bytes are cut exactly at Size.
std::string CutText(std::string_view Text, int Size) {
  const auto Limit = static_cast<std::size_t>(Size);
  if (Text.size() <= Limit) return std::string(Text);
  std::size_t End = Limit;
  if (ValidUtf8(Text))
    while (End > 0 && (static_cast<unsigned char>(Text[End]) & 0xC0) == 0x80) --End;
  return std::string(Text.substr(0, End));
}

const char* TypeName(TFieldType T) {
  switch (T) {
    case TFieldType::ftAutoInc: return "autoinc";
    case TFieldType::ftInteger: return "integer";
    case TFieldType::ftWord: return "word";
    case TFieldType::ftBoolean: return "boolean";
    case TFieldType::ftString: return "text";
  }
  return "?";
}

std::optional<TFieldType> TypeFromName(const std::string& Name) {
  for (auto T : {TFieldType::ftAutoInc, TFieldType::ftInteger, TFieldType::ftWord, TFieldType::ftBoolean,
                 TFieldType::ftString})
    if (Name == TypeName(T)) return T;
  return std::nullopt;
}

bool Numeric(TFieldType T) { return T == TFieldType::ftAutoInc || T == TFieldType::ftInteger || T == TFieldType::ftWord; }

std::pair<std::int64_t, std::int64_t> RangeOf(TFieldType T) {
  if (T == TFieldType::ftWord) return {0, 65535};
  return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
}

std::optional<std::int64_t> ParseInteger(std::string_view Text) {
  std::int64_t V = 0;
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  const auto R = std::from_chars(Text.data(), Text.data() + Text.size(), V);
  if (R.ec != std::errc() || R.ptr != Text.data() + Text.size() || Text.empty()) return std::nullopt;
  return V;
}

std::optional<bool> ParseBoolean(std::string_view Text) {
  std::string L;
  for (char C : Text) L += platform::AsciiLower(C);
  if (L == "true" || L == "t" || L == "yes" || L == "y" || L == "1") return true;
  if (L == "false" || L == "f" || L == "no" || L == "n" || L == "0") return false;
  return std::nullopt;
}

// Input to a field write before it is fitted to the column.
using TInput = TFieldInput;

TFieldValue Fit(const TFieldDef& Def, const TInput& In) {
  if (std::holds_alternative<std::monostate>(In)) return std::monostate{};
  switch (Def.DataType) {
    case TFieldType::ftAutoInc:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: {
      std::int64_t N = 0;
      if (const auto* I = std::get_if<std::int64_t>(&In)) N = *I;
      else if (const auto* B = std::get_if<bool>(&In)) N = *B ? 1 : 0;
      else {
        const std::string T(platform::Trim(std::get<std::string_view>(In)));
        if (T.empty()) return std::monostate{};
        const auto P = ParseInteger(T);
        if (!P) throw EDatabaseError("'" + T + "' is not a valid integer value for field '" + Def.Name + "'");
        N = *P;
      }
      const auto [Lo, Hi] = RangeOf(Def.DataType);
      if (N < Lo || N > Hi)
        throw EDatabaseError(std::to_string(N) + " is not a valid value for field '" + Def.Name +
                             "'. The allowed range is " + std::to_string(Lo) + " to " + std::to_string(Hi));
      return static_cast<std::int32_t>(N);
    }
    case TFieldType::ftBoolean: {
      if (const auto* B = std::get_if<bool>(&In)) return *B;
      if (const auto* I = std::get_if<std::int64_t>(&In)) return *I != 0;
      const std::string T(platform::Trim(std::get<std::string_view>(In)));
      if (T.empty()) return std::monostate{};
      const auto P = ParseBoolean(T);
      if (!P) throw EDatabaseError("'" + T + "' is not a valid boolean value for field '" + Def.Name + "'");
      return *P;
    }
    case TFieldType::ftString: {
      if (const auto* S = std::get_if<std::string_view>(&In)) return CutText(*S, Def.Size);
      if (const auto* I = std::get_if<std::int64_t>(&In)) return CutText(std::to_string(*I), Def.Size);
      return CutText(std::get<bool>(In) ? "True" : "False", Def.Size);
    }
  }
  return std::monostate{};
}

TInput AsInput(const TFieldValue& V) {
  if (const auto* I = std::get_if<std::int32_t>(&V)) return std::int64_t{*I};
  if (const auto* B = std::get_if<bool>(&V)) return *B;
  if (const auto* S = std::get_if<std::string>(&V)) return std::string_view(*S);
  return std::monostate{};
}

void Wipe(TFieldValue& V) {
  if (auto* S = std::get_if<std::string>(&V)) platform::WipeString(*S);
}

}  // namespace

bool TFieldNameLess::operator()(std::string_view A, std::string_view B) const { return platform::LessText(A, B); }

// ---------------------------------------------------------------------------
// Rows and the filter

struct TMemTable::TRow {
  explicit TRow(std::size_t Columns) : Values(Columns) {}
  TRow(const TRow&) = default;
  TRow& operator=(const TRow&) = delete;
  // Rows may hold passwords: their text is overwritten before release.
  ~TRow() {
    for (auto& V : Values) Wipe(V);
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

// ---------------------------------------------------------------------------
// TField

const std::string& TField::FieldName() const { return FTable->FDefs[FIndex].Name; }
TFieldType TField::DataType() const { return FTable->FDefs[FIndex].DataType; }
int TField::Size() const { return FTable->FDefs[FIndex].Size; }

TFieldValue TField::Value() const {
  const auto* Row = FTable->CurrentRow();
  return Row ? Row->Values[FIndex] : TFieldValue{};
}

bool TField::IsNull() const {
  const auto* Row = FTable->CurrentRow();
  return !Row || std::holds_alternative<std::monostate>(Row->Values[FIndex]);
}

bool TField::IsSealed() const {
  const auto* Row = FTable->CurrentRow();
  return Row && Row->Sealed.count(FIndex) > 0;
}

std::string TField::AsString() const {
  const auto* Row = FTable->CurrentRow();
  if (!Row) return {};
  const auto& V = Row->Values[FIndex];
  if (const auto* S = std::get_if<std::string>(&V)) return *S;
  if (const auto* I = std::get_if<std::int32_t>(&V)) return std::to_string(*I);
  if (const auto* B = std::get_if<bool>(&V)) return *B ? "True" : "False";
  return {};
}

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

namespace {
void Store(TFieldValue& Slot, TFieldValue&& New) {
  Wipe(Slot);
  Slot = std::move(New);
}
}  // namespace

void TField::Write(const TFieldInput& In) {
  auto* Row = FTable->WritableRow();
  TFieldValue New = Fit(FTable->FDefs[FIndex], In);
  Store(Row->Values[FIndex], std::move(New));
  if (auto It = Row->Sealed.find(FIndex); It != Row->Sealed.end()) {
    platform::WipeString(It->second);
    Row->Sealed.erase(It);
  }
}

// Text goes straight into the row: a password makes no stray copies on the way.
void TField::SetAsString(std::string_view Text) {
  const TInput In{Text};
  Write(In);
}

void TField::SetAsInteger(std::int64_t Number) {
  const TInput In{Number};
  Write(In);
}

void TField::SetAsBoolean(bool Flag) {
  const TInput In{Flag};
  Write(In);
}

void TField::SetValue(const TFieldValue& Value) {
  const TInput In = AsInput(Value);
  Write(In);
}

void TField::Clear() { SetValue(TFieldValue{}); }

// ---------------------------------------------------------------------------
// TMemTable: structure and state

TMemTable::TMemTable() = default;

TMemTable::TMemTable(std::vector<TFieldDef> Defs) { SetFieldDefs(std::move(Defs)); }

TMemTable::~TMemTable() = default;

void TMemTable::SetFieldDefs(std::vector<TFieldDef> Defs) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  for (std::size_t I = 0; I < Defs.size(); ++I) {
    if (Defs[I].DataType == TFieldType::ftString && (Defs[I].Size < 1 || Defs[I].Size > MaxTextSize))
      throw EDatabaseError("Invalid size for field '" + Defs[I].Name + "'");
    for (std::size_t K = 0; K < I; ++K)
      if (SameText(Defs[K].Name, Defs[I].Name)) throw EDatabaseError("Duplicate field name '" + Defs[I].Name + "'");
  }
  FDefs = std::move(Defs);
  RebuildFields();
}

void TMemTable::RebuildFields() {
  FFields.clear();
  for (std::size_t I = 0; I < FDefs.size(); ++I)
    FFields.push_back(std::make_unique<TField>(*this, static_cast<int>(I)));
}

void TMemTable::Open() {
  if (Active()) return;
  if (FFiltered) CompileFilter();
  FRows.clear();
  FBuffer.reset();
  FState = TDataSetState::dsBrowse;
  FCursor = -1;
  FEof = true;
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

void TMemTable::CheckBrowseMode() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) Post();
}

int TMemTable::ColumnIndex(std::string_view FieldName) const {
  for (std::size_t I = 0; I < FDefs.size(); ++I)
    if (SameText(FDefs[I].Name, FieldName)) return static_cast<int>(I);
  return -1;
}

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
  if (!FFiltered || !FFilterTerm) return true;
  const auto& V = FRows[Index]->Values[FFilterTerm->Column];
  const auto* I = std::get_if<std::int32_t>(&V);
  return I && *I == FFilterTerm->Value;
}

long TMemTable::FindVisible(long From, int Step) const {
  for (long I = From; I >= 0 && I < static_cast<long>(FRows.size()); I += Step)
    if (Visible(static_cast<std::size_t>(I))) return I;
  return -1;
}

void TMemTable::SettleCursor() {
  if (FCursor >= 0 && FCursor < static_cast<long>(FRows.size()) && Visible(static_cast<std::size_t>(FCursor))) return;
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

int TMemTable::RecordCount() const {
  if (!Active()) return 0;
  int N = 0;
  for (std::size_t I = 0; I < FRows.size(); ++I)
    if (Visible(I)) ++N;
  return N;
}

bool TMemTable::IsEmpty() const { return !Active() || FindVisible(0, +1) < 0; }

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
  for (std::size_t I = 0; I < FDefs.size(); ++I) {
    const auto& Def = FDefs[I];
    if (Def.DataType == TFieldType::ftAutoInc) {
      if (FAutoInc == std::numeric_limits<std::int32_t>::max())
        throw EDatabaseError("Auto-increment of field '" + Def.Name + "' exhausted");
      Row.Values[I] = ++FAutoInc;
    } else if (!std::holds_alternative<std::monostate>(Def.Default)) {
      Row.Values[I] = Fit(Def, AsInput(Def.Default));
    }
  }
}

void TMemTable::BeginNewRow() {
  CheckBrowseMode();
  auto Row = std::make_unique<TRow>(FDefs.size());
  ApplyDefaults(*Row);
  FBuffer = std::move(Row);
  FState = TDataSetState::dsInsert;
  if (!AfterInsert) return;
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

void TMemTable::Edit() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  if (IsEmpty()) {
    Insert();
    return;
  }
  if (FCursor < 0) SettleCursor();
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
  SettleCursor();
}

void TMemTable::Cancel() {
  CheckActive();
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  FBuffer.reset();
  FState = TDataSetState::dsBrowse;
  SettleCursor();
}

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
    FCursor = FindVisible(FCursor - 1, -1);
    FEof = true;
  }
}

// ---------------------------------------------------------------------------
// Filter

namespace {
// "Field = Number" or "Field=Number"; nullopt when the text has another shape.
std::optional<std::pair<std::string, std::int32_t>> ParseFilter(std::string_view Text) {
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

void TMemTable::SetFilter(const std::string& Expression) {
  if (Expression == FFilter) return;
  if (Active()) CheckBrowseMode();
  const std::string Old = FFilter;
  FFilter = Expression;
  if (!FFiltered || !Active()) return;
  try {
    CompileFilter();
  } catch (...) {
    FFilter = Old;
    throw;
  }
  First();
}

void TMemTable::SetFiltered(bool On) {
  if (On == FFiltered) return;
  if (Active()) {
    CheckBrowseMode();
    if (On) CompileFilter();
  }
  FFiltered = On;
  if (!On) FFilterTerm.reset();
  if (Active()) First();
}

// ---------------------------------------------------------------------------
// Files

namespace {

// Text that is not UTF-8 cannot be a JSON string: it is carried as {"hex": ...}.
json TextToJson(const std::string& Text) {
  if (ValidUtf8(Text)) return Text;
  return json{{"hex", platform::HexEncode(Text)}};
}

json ValueToJson(const TFieldValue& V) {
  if (const auto* I = std::get_if<std::int32_t>(&V)) return *I;
  if (const auto* B = std::get_if<bool>(&V)) return *B;
  if (const auto* S = std::get_if<std::string>(&V)) return TextToJson(*S);
  return nullptr;
}

class TDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cell read from a file, checked against its column.
TFieldValue CellFromJson(const json& J, const TFieldDef& Def, const std::string& Where) {
  if (J.is_null()) return std::monostate{};
  switch (Def.DataType) {
    case TFieldType::ftAutoInc:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: {
      if (!J.is_number_integer()) throw TDamaged(Where + " is not a whole number");
      const auto [Lo, Hi] = RangeOf(Def.DataType);
      std::int64_t N = 0;
      if (J.is_number_unsigned()) {
        const auto U = J.get<std::uint64_t>();
        if (U > static_cast<std::uint64_t>(Hi)) throw TDamaged(Where + " is out of range");
        N = static_cast<std::int64_t>(U);
      } else {
        N = J.get<std::int64_t>();
      }
      if (N < Lo || N > Hi) throw TDamaged(Where + " is out of range");
      return static_cast<std::int32_t>(N);
    }
    case TFieldType::ftBoolean:
      if (!J.is_boolean()) throw TDamaged(Where + " is not true or false");
      return J.get<bool>();
    case TFieldType::ftString: {
      std::string Text;
      if (J.is_string()) {
        Text = J.get<std::string>();
      } else if (J.is_object() && J.size() == 1 && J.contains("hex") && J["hex"].is_string()) {
        auto Bytes = platform::HexDecode(J["hex"].get<std::string>());
        if (!Bytes) throw TDamaged(Where + " has bad hex text");
        Text = std::move(*Bytes);
      } else {
        throw TDamaged(Where + " is not text");
      }
      return Text;
    }
  }
  return std::monostate{};
}

}  // namespace

void TMemTable::SaveToFile(const std::string& Path) const {
  CheckActive();
  std::string Out;
  Out += "{\"format\":" + json(FormatName).dump() + ",\"version\":" + std::to_string(FormatVersion) +
         ",\"autoinc\":" + std::to_string(FAutoInc) + ",\n\"columns\":[";
  for (std::size_t I = 0; I < FDefs.size(); ++I) {
    const auto& D = FDefs[I];
    nlohmann::ordered_json Col = {{"name", TextToJson(D.Name)}, {"type", TypeName(D.DataType)}, {"size", D.Size},
                {"default", ValueToJson(D.Default)}};
    Out += (I ? ",\n " : "\n ") + Col.dump();
  }
  Out += "],\n\"rows\":[";
  bool FirstRow = true;
  for (const auto& Row : FRows) {
    json Cells = json::array();
    for (std::size_t I = 0; I < FDefs.size(); ++I) {
      const auto& V = Row->Values[I];
      if (!IsProtected(static_cast<int>(I))) {
        Cells.push_back(ValueToJson(V));
      } else if (auto It = Row->Sealed.find(static_cast<int>(I)); It != Row->Sealed.end()) {
        Cells.push_back(It->second);
      } else if (const auto* S = std::get_if<std::string>(&V)) {
        try {
          Cells.push_back(platform::ProtectData(*S));
        } catch (const platform::EProtectionError& E) {
          throw EDatabaseError("Cannot create file " + Path + ": " + E.what());
        }
      } else {
        Cells.push_back(ValueToJson(V));
      }
    }
    Out += (FirstRow ? "\n" : ",\n") + Cells.dump();
    FirstRow = false;
  }
  Out += "]}\n";
  // Private to its writer, or to the group of a shared data directory.
  if (const int Err = platform::ReplaceFile(Path, Out, platform::FileModeFor(Path, TableFileMode)); Err != 0)
    throw EDatabaseError("Cannot create file " + Path + ": " + platform::ReasonText(Err));
}

void TMemTable::LoadFromFile(const std::string& Path) {
  int Err = 0;
  const auto Text = platform::ReadWholeFile(Path, TableFileLimit, Err);
  if (!Text) {
    if (Err == EFBIG) throw EDatabaseError("Table file " + Path + " is damaged: it is larger than a table file can be");
    throw EDatabaseError("Cannot open file " + Path + ": " + platform::ReasonText(Err));
  }

  std::vector<TFieldDef> Defs;
  std::vector<std::unique_ptr<TRow>> Rows;
  std::int32_t AutoInc = 0;
  try {
    json Doc;
    try {
      Doc = json::parse(*Text);
    } catch (const json::parse_error& E) {
      throw TDamaged(std::string("not a table file (") + E.what() + ")");
    }
    if (!Doc.is_object() || !Doc.contains("format") || Doc["format"] != FormatName)
      throw TDamaged("not a table file (no format \"" + std::string(FormatName) + "\")");
    if (!Doc.contains("version") || !Doc["version"].is_number_integer() || Doc["version"] != FormatVersion)
      throw TDamaged("unknown format version");
    if (!Doc.contains("columns") || !Doc["columns"].is_array() || Doc["columns"].empty())
      throw TDamaged("no column definitions");
    if (!Doc.contains("rows") || !Doc["rows"].is_array()) throw TDamaged("no rows");

    for (const auto& C : Doc["columns"]) {
      const std::string Where = "column " + std::to_string(Defs.size() + 1);
      if (!C.is_object() || !C.contains("name") || !C["name"].is_string() || C["name"].get<std::string>().empty())
        throw TDamaged(Where + " has no name");
      if (!C.contains("type") || !C["type"].is_string()) throw TDamaged(Where + " has no type");
      TFieldDef D;
      D.Name = C["name"].get<std::string>();
      const auto T = TypeFromName(C["type"].get<std::string>());
      if (!T) throw TDamaged(Where + " has an unknown type");
      D.DataType = *T;
      if (C.contains("size")) {
        if (!C["size"].is_number_integer()) throw TDamaged(Where + " has a bad size");
        const auto S = C["size"].get<std::int64_t>();
        if (D.DataType == TFieldType::ftString ? (S < 1 || S > MaxTextSize) : S != 0)
          throw TDamaged(Where + " has a bad size");
        D.Size = static_cast<int>(S);
      } else if (D.DataType == TFieldType::ftString) {
        throw TDamaged(Where + " has no size");
      }
      if (C.contains("default")) D.Default = CellFromJson(C["default"], D, Where + " default");
      for (const auto& Other : Defs)
        if (SameText(Other.Name, D.Name)) throw TDamaged(Where + " repeats the name '" + D.Name + "'");
      Defs.push_back(std::move(D));
    }

    if (Doc.contains("autoinc")) {
      if (!Doc["autoinc"].is_number_integer()) throw TDamaged("bad auto-increment counter");
      const auto A = Doc["autoinc"].get<std::int64_t>();
      if (A < 0 || A > INT32_MAX) throw TDamaged("bad auto-increment counter");
      AutoInc = static_cast<std::int32_t>(A);
    }

    for (const auto& R : Doc["rows"]) {
      const std::string RowName = "row " + std::to_string(Rows.size() + 1);
      if (!R.is_array() || R.size() != Defs.size())
        throw TDamaged(RowName + " does not have " + std::to_string(Defs.size()) + " fields");
      auto Row = std::make_unique<TRow>(Defs.size());
      for (std::size_t I = 0; I < Defs.size(); ++I) {
        TFieldValue V = CellFromJson(R[I], Defs[I], RowName + " field '" + Defs[I].Name + "'");
        if (auto* S = std::get_if<std::string>(&V); S && ProtectedFields.count(Defs[I].Name)) {
          if (platform::IsProtectedForm(*S)) {
            std::string Plain;
            if (platform::UnprotectData(*S, Plain)) {
              Store(V, std::move(Plain));
            } else {
              Row->Sealed[static_cast<int>(I)] = std::move(*S);
              V = std::monostate{};
            }
          }
        }
        // The sealed form of a protected value is wider than the value itself; a
        // table that does not know the column as protected sees it as stored.
        if (auto* S = std::get_if<std::string>(&V);
            S && static_cast<int>(S->size()) > Defs[I].Size && !platform::IsProtectedForm(*S))
          throw TDamaged(RowName + " field '" + Defs[I].Name + "' is longer than its column");
        if (Defs[I].DataType == TFieldType::ftAutoInc)
          if (const auto* N = std::get_if<std::int32_t>(&V)) AutoInc = std::max(AutoInc, *N);
        Row->Values[I] = std::move(V);
      }
      Rows.push_back(std::move(Row));
    }
    // A file from before a column was added gets it, holding its default.
    for (const auto& Added : AddedColumns) {
      if (std::any_of(Defs.begin(), Defs.end(), [&](const TFieldDef& D) { return SameText(D.Name, Added.Name); }))
        continue;
      TFieldValue Value;
      if (!std::holds_alternative<std::monostate>(Added.Default)) Value = Fit(Added, AsInput(Added.Default));
      for (auto& Row : Rows) Row->Values.push_back(Value);
      Defs.push_back(Added);
    }
  } catch (const platform::EProtectionError& E) {
    throw EDatabaseError("Cannot open file " + Path + ": " + E.what());
  } catch (const TDamaged& E) {
    throw EDatabaseError("Table file " + Path + " is damaged: " + E.what());
  } catch (const json::exception& E) {
    throw EDatabaseError("Table file " + Path + " is damaged: " + E.what());
  }

  // Everything is read and checked: now the table takes it over.
  std::unique_ptr<TFilterTerm> OldTerm = std::move(FFilterTerm);
  std::vector<TFieldDef> OldDefs = std::move(FDefs);
  FDefs = std::move(Defs);
  if (FFiltered) {
    try {
      CompileFilter();
    } catch (...) {
      FDefs = std::move(OldDefs);
      FFilterTerm = std::move(OldTerm);
      throw;
    }
  }
  const bool SameColumns = OldDefs.size() == FDefs.size() &&
                           std::equal(OldDefs.begin(), OldDefs.end(), FDefs.begin(), [](const auto& A, const auto& B) {
                             return A.Name == B.Name && A.DataType == B.DataType;
                           });
  if (!SameColumns) RebuildFields();
  FBuffer.reset();
  FRows = std::move(Rows);
  FAutoInc = std::max(FAutoInc, AutoInc);
  FState = TDataSetState::dsBrowse;
  First();
}
