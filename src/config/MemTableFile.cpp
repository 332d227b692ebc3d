// TMemTable's file format (see MemTable.h): one JSON document per table with its
// format name and version, the auto-increment counter, the column definitions and
// the rows; protected columns are stored sealed.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/MemTable.h"
#include "config/MemTableInternal.h"
#include "platform/DataFile.h"
#include "platform/DataProtection.h"
#include "platform/FileIo.h"
#include "platform/Hex.h"
#include "platform/SameText.h"

using nlohmann::json;
using namespace memtable;
using platform::SameText;

namespace {

// Written on save and required exactly on load; a file with another format name or version is
// refused as damaged.
constexpr char FormatName[] = "torvane-table";
constexpr int FormatVersion = 1;
// 64 MiB (64 << 20 bytes). ReadDataFile refuses larger files, and LoadFromFile reports them as
// damaged.
constexpr std::size_t TableFileLimit = 64u << 20;

// The names written for each column type. TypeFromName maps them back, so the two must stay in
// step.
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

// An exact, case-sensitive match. An unknown name gives nullopt, which the loader reports as "has
// an unknown type".
std::optional<TFieldType> TypeFromName(const std::string& Name) {
  for (auto T : {TFieldType::ftAutoInc, TFieldType::ftInteger, TFieldType::ftWord, TFieldType::ftBoolean,
                 TFieldType::ftString})
    if (Name == TypeName(T)) return T;
  return std::nullopt;
}

// Text that is not UTF-8 cannot be a JSON string: it is carried as {"hex": ...}.
json TextToJson(const std::string& Text) {
  if (ValidUtf8(Text)) return Text;
  return json{{"hex", platform::HexEncode(Text)}};
}

// Null becomes JSON null, and CellFromJson reads null back as null for every column type.
json ValueToJson(const TFieldValue& V) {
  if (const auto* I = std::get_if<std::int32_t>(&V)) return *I;
  if (const auto* B = std::get_if<bool>(&V)) return *B;
  if (const auto* S = std::get_if<std::string>(&V)) return TextToJson(*S);
  return nullptr;
}

// Used only while loading: LoadFromFile catches it and rethrows it as EDatabaseError naming the
// file.
class TDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cell read from a file, checked against its column.
TFieldValue CellFromJson(const json& J, const TFieldDef& Def, const std::string& Where) {
  // JSON numbers with a fraction part, even 1.0, are not whole numbers here and are refused.
  if (J.is_null()) return std::monostate{};
  switch (Def.DataType) {
    case TFieldType::ftAutoInc:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: {
      if (!J.is_number_integer()) throw TDamaged(Where + " is not a whole number");
      const auto [Lo, Hi] = RangeOf(Def.DataType);
      std::int64_t N = 0;
      // Large unsigned values are checked against the upper bound before the cast, because a value
      // above the signed 64-bit range would turn negative. Example: 4294967296 in an integer
      // column is "out of range".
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

// Only posted rows in FRows are written, including rows hidden by the filter; a pending edit or
// insertion is not written. The header is assembled by hand so its keys keep a fixed order and
// each column and row gets its own line.
void TMemTable::SaveToFile(const std::string& Path) const {
  CheckActive();
  std::string Out;
  Out += "{\"format\":" + json(FormatName).dump() + ",\"version\":" + std::to_string(FormatVersion) +
         ",\"autoinc\":" + std::to_string(FAutoInc) + ",\n\"columns\":[";
  for (std::size_t I = 0; I < FDefs.size(); ++I) {
    const auto& D = FDefs[I];
    // ordered_json keeps the keys in the order given here instead of sorting them.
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
      // In protected columns, a sealed value this machine could not open is written back as it
      // was, and plain text is sealed now. Null, numbers and Booleans are written plain. A sealing
      // failure throws before anything reaches the disk.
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
  if (const int Err = platform::ReplaceDataFile(Path, Out); Err != 0)
    throw EDatabaseError("Cannot create file " + Path + ": " + platform::ReasonText(Err));
}

// Everything is read into locals and checked before the table changes, so any error leaves the
// columns, rows, counter and filter as they were.
void TMemTable::LoadFromFile(const std::string& Path) {
  int Err = 0;
  const auto Text = platform::ReadDataFile(Path, TableFileLimit, Err);
  if (!Text) {
    // EFBIG from ReadDataFile means the file is larger than TableFileLimit.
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

    // Column numbers in messages count from 1. Size may be missing for non-text columns, where it
    // stays 0. When given, it must be 1..MaxTextSize for text and 0 for every other type.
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
      // The default is checked by the same rules as a cell, so a default of "x" on an integer
      // column makes the file damaged.
      if (C.contains("default")) D.Default = CellFromJson(C["default"], D, Where + " default");
      for (const auto& Other : Defs)
        if (SameText(Other.Name, D.Name)) throw TDamaged(Where + " repeats the name '" + D.Name + "'");
      Defs.push_back(std::move(D));
    }

    // The counter is optional. Without it the counter starts from 0 and is raised by the row
    // values below. A negative counter is refused.
    if (Doc.contains("autoinc")) {
      if (!Doc["autoinc"].is_number_integer()) throw TDamaged("bad auto-increment counter");
      const auto A = Doc["autoinc"].get<std::int64_t>();
      if (A < 0 || A > INT32_MAX) throw TDamaged("bad auto-increment counter");
      AutoInc = static_cast<std::int32_t>(A);
    }

    for (const auto& R : Doc["rows"]) {
      const std::string RowName = "row " + std::to_string(Rows.size() + 1);
      // Every row must hold exactly one cell per column, nulls included.
      if (!R.is_array() || R.size() != Defs.size())
        throw TDamaged(RowName + " does not have " + std::to_string(Defs.size()) + " fields");
      auto Row = std::make_unique<TRow>(Defs.size());
      for (std::size_t I = 0; I < Defs.size(); ++I) {
        TFieldValue V = CellFromJson(R[I], Defs[I], RowName + " field '" + Defs[I].Name + "'");
        // Only text already in sealed form is opened. Plain text in a protected column is taken as
        // it stands and gets sealed at the next save. A value that cannot be opened is kept
        // sealed, and its cell reads as null.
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
        // The counter ends at least as high as the largest number in an auto-increment column, so
        // new rows do not repeat a stored number.
        if (Defs[I].DataType == TFieldType::ftAutoInc)
          if (const auto* N = std::get_if<std::int32_t>(&V)) AutoInc = std::max(AutoInc, *N);
        Row->Values[I] = std::move(V);
      }
      Rows.push_back(std::move(Row));
    }
    // A file from before a column was added gets it, holding its default.
    for (const auto& Added : AddedColumns) {
      // Added columns are matched by name without regard to case. A column the file already has
      // keeps the file's definition and values.
      if (std::any_of(Defs.begin(), Defs.end(), [&](const TFieldDef& D) { return SameText(D.Name, Added.Name); }))
        continue;
      TFieldValue Value;
      // The default goes through Fit once, and every loaded row gets that same fitted value.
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
  // FDefs must be in place before CompileFilter, which looks the filter column up by name. On
  // failure both the old definitions and the old term are put back.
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
  // The existing TField objects are kept when names (compared case-sensitively) and types match in
  // the same order, so references taken before the load stay valid. A change of size alone does
  // not rebuild them, since a TField reads its definition by index.
  const bool SameColumns = OldDefs.size() == FDefs.size() &&
                           std::equal(OldDefs.begin(), OldDefs.end(), FDefs.begin(), [](const auto& A, const auto& B) {
                             return A.Name == B.Name && A.DataType == B.DataType;
                           });
  if (!SameColumns) RebuildFields();
  FBuffer.reset();
  FRows = std::move(Rows);
  // The counter never goes backwards: loading an older file keeps the higher number this table has
  // already handed out.
  FAutoInc = std::max(FAutoInc, AutoInc);
  FState = TDataSetState::dsBrowse;
  // The state is set to browse just before, so First() finds nothing pending to post.
  First();
}
