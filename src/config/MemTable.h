// TMemTable: the in-memory table that holds Torvane's configuration (accounts,
// send-to addresses, settings), with its file persistence.
//
// A table has typed columns (auto-increment, 32-bit integer, word, Boolean,
// text(N)), rows in the order they were added, one cursor, an edit buffer with the
// usual states (inactive, browse, edit, insert), an optional filter on one integer
// column, and an after-insert hook. Every field may be null; a null reads as 0,
// false or "".
//
// Files are JSON: a format name and version, the column definitions, then every
// row. A save goes to a temporary file in the same folder and is renamed over the
// old file, so a reader sees the old or the new table, never half of one. Columns
// named in ProtectedFields are stored sealed with the machine key and are plain in
// memory.
//
// Failures raise EDatabaseError with the system's texts ("Cannot open file %s",
// "Cannot create file %s", ...). A table belongs to the thread that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/TorvaneError.h"

class EDatabaseError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

enum class TFieldType {
  ftAutoInc,   // 32-bit signed, numbered by the table on every new row
  ftInteger,   // 32-bit signed
  ftWord,      // 0..65535
  ftBoolean,
  ftString,    // text of at most Size bytes; longer values are cut on assignment
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// A field value: null, a number (auto-increment, integer, word), a Boolean or text.
using TFieldValue = std::variant<std::monostate, std::int32_t, bool, std::string>;

// A value on its way into a field, before it is fitted to the column's type.
using TFieldInput = std::variant<std::monostate, std::int64_t, bool, std::string_view>;

struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftInteger;
  int Size = 0;             // text(N): N bytes; 0 for the other types
  TFieldValue Default;      // null: no default (the field starts empty)
};

// Case-insensitive ordering for field names.
struct TFieldNameLess {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const;
};

class TMemTable;

// One column of the current row. Obtained from TMemTable::FieldByName; stays valid
// until the table's columns are replaced (LoadFromFile, SetFieldDefs).
class TField {
 public:
  const std::string& FieldName() const;
  TFieldType DataType() const;
  int Size() const;

  bool IsNull() const;
  // True when the field holds a protected value that this machine cannot open (a
  // file from another machine): it reads as null and is saved back unchanged.
  bool IsSealed() const;
  std::string AsString() const;     // null -> ""; Boolean -> "True"/"False"
  std::int32_t AsInteger() const;   // null -> 0; Boolean -> 1/0; text must hold a number
  bool AsBoolean() const;           // null -> false; number -> nonzero
  TFieldValue Value() const;

  // Writes need the table in edit or insert state. A value that does not fit the
  // column (a number out of range, text that is not a number or a Boolean) raises
  // EDatabaseError and leaves the field unchanged. Text columns cut to Size bytes.
  void SetAsString(std::string_view Text);   // "" stores null for non-text columns
  void SetAsInteger(std::int64_t Number);
  void SetAsBoolean(bool Flag);
  void SetValue(const TFieldValue& Value);
  void Clear();                              // back to null

  // Made by the table for each of its columns.
  TField(TMemTable& Table, int Index) : FTable(&Table), FIndex(Index) {}

 private:
  void Write(const TFieldInput& Input);
  TMemTable* FTable;
  int FIndex;
};

class TMemTable {
 public:
  using TDataSetNotifyEvent = std::function<void(TMemTable& DataSet)>;

  TMemTable();
  explicit TMemTable(std::vector<TFieldDef> Defs);
  ~TMemTable();
  TMemTable(const TMemTable&) = delete;
  TMemTable& operator=(const TMemTable&) = delete;

  // The table's name, for messages (e.g. "dbAccounts").
  std::string Name;

  // Runs after a new row has been started (Append/Insert, or Edit on an empty
  // table) and its defaults applied.
  TDataSetNotifyEvent AfterInsert;

  // Columns whose values are sealed with the machine key in the file and plain in
  // memory. A property of the table, not of the file: a file's column definitions
  // never say which columns are protected.
  std::set<std::string, TFieldNameLess> ProtectedFields;

  // Columns that later versions added to this table. A file written before one of
  // them existed still loads: the column is added after the file's own columns and
  // every row holds the column's default (null when it has none). Like
  // ProtectedFields, a property of the table, not of the file.
  std::vector<TFieldDef> AddedColumns;

  // Column definitions. SetFieldDefs needs an inactive table.
  const std::vector<TFieldDef>& FieldDefs() const { return FDefs; }
  void SetFieldDefs(std::vector<TFieldDef> Defs);

  // open / close: Open makes the empty table with its columns usable (no-op when
  // open); Close drops the rows and any pending edit.
  void Open();
  void Close();
  bool Active() const { return FState != TDataSetState::dsInactive; }
  TDataSetState State() const { return FState; }

  // Replaces columns and rows with those of the file (plus the AddedColumns the file
  // lacks) and leaves the table open on its first row. Errors: "Cannot open file %s"; a damaged file names the file
  // and what is wrong. On any error the table is left as it was.
  void LoadFromFile(const std::string& Path);
  // Makes this table a copy of Source: its columns, every posted row, its
  // auto-increment counter and its filter; open on the first row. For a thread that
  // needs the same table as another (a table belongs to one thread).
  void CopyFrom(const TMemTable& Source);
  // Writes the column definitions and every posted row, also rows hidden by the
  // filter. Errors: "Cannot create file %s" (the earlier file stays untouched).
  void SaveToFile(const std::string& Path) const;

  // Walking the visible rows (those passing the filter, when filtered).
  bool IsEmpty() const;
  void First();
  void Next();
  bool Eof() const;
  int RecordCount() const;
  int RecNo() const;            // 1-based position among the visible rows; 0 when empty
  void SetRecNo(int Position);  // moves the cursor to that visible row

  // Column of the current row, name without regard to case. FieldByName raises
  // "Field '%s' not found" for an unknown name; FindField returns nullptr.
  TField& FieldByName(std::string_view FieldName);
  TField* FindField(std::string_view FieldName);
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int Index);

  // Row operations. Navigation, Append, Insert and filter changes post a pending
  // row first. New rows always go to the end of the table: there is no index and
  // no sort order, rows stand in the order they were added.
  void Append();
  void Insert();
  void Edit();     // on an empty table: starts a new row instead (as Insert)
  void Post();
  void Cancel();
  void Delete();

  // Filter: "AccountID = %d" or "AccountID=%d" (any integer column by name). An
  // expression the table cannot evaluate raises EDatabaseError when in force.
  const std::string& Filter() const { return FFilter; }
  void SetFilter(const std::string& Expression);
  bool Filtered() const { return FFiltered; }
  void SetFiltered(bool On);

  // A digest of what SaveToFile would write after a Post: the column definitions and
  // every row, also rows hidden by the filter, with a pending edit or insertion as if
  // it were posted. Equal digests mean nothing to save; the digest holds no value.
  std::uint64_t ContentDigest() const;

 private:
  friend class TField;
  struct TRow;
  struct TFilterTerm;

  void CheckActive() const;
  void CheckBrowseMode();
  void BeginNewRow();
  void ApplyDefaults(TRow& Row);
  void RebuildFields();
  void WipeRow(TRow& Row) const;
  bool Visible(std::size_t Index) const;
  long FindVisible(long From, int Step) const;
  void SettleCursor();
  const TRow* CurrentRow() const;
  TRow* WritableRow();
  void CompileFilter();
  int ColumnIndex(std::string_view FieldName) const;
  bool IsProtected(int Column) const;

  std::vector<TFieldDef> FDefs;
  std::vector<std::unique_ptr<TField>> FFields;
  std::vector<std::unique_ptr<TRow>> FRows;
  std::unique_ptr<TRow> FBuffer;      // the row being edited or inserted
  TDataSetState FState = TDataSetState::dsInactive;
  long FCursor = -1;                  // index into FRows, -1 when no row
  bool FEof = true;
  std::int32_t FAutoInc = 0;          // last auto-increment value handed out
  std::string FFilter;
  bool FFiltered = false;
  std::unique_ptr<TFilterTerm> FFilterTerm;
};
