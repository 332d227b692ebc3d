// TMemTable in memory: states, typed fields and their conversions, null reads,
// defaults and the after-insert hook, the cursor, delete and the filter.
#include "config/MemTable.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Six columns for the tests below; the fourth item is the column's default, and {} means none.
// AccountID and Name have no default, so a new row starts them null. Port (110), Flag (false) and
// Count (7) start with their values, as the defaults test reads back. Name holds at most 10 bytes.
std::vector<TFieldDef> Schema() {
  return {
      {"ID", TFieldType::ftAutoInc, 0, {}},
      {"AccountID", TFieldType::ftInteger, 0, {}},
      {"Port", TFieldType::ftWord, 0, std::int32_t{110}},
      {"Flag", TFieldType::ftBoolean, 0, false},
      {"Name", TFieldType::ftString, 10, {}},
      {"Count", TFieldType::ftInteger, 0, std::int32_t{7}},
  };
}

class MemTableTest : public ::testing::Test {
 protected:
  // Each test starts with an open, empty table in browse state. A table built the same way but
  // never opened stays inactive, as the first test shows.
  MemTableTest() : T(Schema()) { T.Open(); }

  // Leaves the table back in browse state after the Post.
  void AddRow(std::int32_t Account, const std::string& Name) {
    T.Append();
    T.FieldByName("AccountID").SetAsInteger(Account);
    T.FieldByName("Name").SetAsString(Name);
    T.Post();
  }
  // Walks only the rows that pass the current filter and leaves the cursor at Eof. A caller that
  // wants a particular row afterwards has to move there again with First or SetRecNo.
  std::vector<std::string> Names() {
    std::vector<std::string> Out;
    for (T.First(); !T.Eof(); T.Next()) Out.push_back(T.FieldByName("Name").AsString());
    return Out;
  }

  TMemTable T;
};

// Returns the text of an EDatabaseError, or the marker "(no error)" when the call returns
// normally. Other exception types are not caught here, so they fail the test.
std::string ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EDatabaseError& E) {
    return E.what();
  }
  return "(no error)";
}

}  // namespace

TEST_F(MemTableTest, StatesFollowTheOperations) {
  // On a closed table the reads do not throw: Eof and IsEmpty are true and AsString gives "". Of
  // the operations tried, only Append is refused.
  TMemTable Closed(Schema());
  EXPECT_EQ(Closed.State(), TDataSetState::dsInactive);
  EXPECT_EQ(ErrorOf([&] { Closed.Append(); }), "Cannot perform this operation on a closed dataset");
  EXPECT_TRUE(Closed.Eof());
  EXPECT_TRUE(Closed.IsEmpty());
  EXPECT_EQ(Closed.FieldByName("Name").AsString(), "");

  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(T.IsEmpty());
  EXPECT_TRUE(T.Eof());
  T.Append();
  EXPECT_EQ(T.State(), TDataSetState::dsInsert);
  T.Post();
  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  T.Edit();
  EXPECT_EQ(T.State(), TDataSetState::dsEdit);
  T.Cancel();
  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  // Column definitions can only change while the table is closed.
  EXPECT_EQ(ErrorOf([&] { T.SetFieldDefs(Schema()); }), "Cannot perform this operation on an open dataset");
  T.Close();
  EXPECT_EQ(T.State(), TDataSetState::dsInactive);
  T.Open();
  EXPECT_TRUE(T.IsEmpty()) << "closing drops the rows";
}

TEST_F(MemTableTest, FieldsConvertCheckRangesAndCutText) {
  struct TCase {
    const char* Field;
    std::function<void(TField&)> Write;
    std::string AsString;      // expected on success
    std::string Error;         // expected error text, "" = success
  };
  // Worked limits. AccountID takes -2147483648 to 2147483647, so 2147483648, one past the top, is
  // refused. Port is a word, 0 to 65535. " 42 " is read as 42 despite the spaces. Any non-zero
  // integer reads True for Flag. Name counts bytes: "abcdefghi" plus "é" is 11 bytes, and cutting
  // at 10 would split the "é", so only the 9 ASCII bytes stay.
  const std::vector<TCase> Cases = {
      {"AccountID", [](TField& F) { F.SetAsString(" 42 "); }, "42", ""},
      {"AccountID", [](TField& F) { F.SetAsInteger(-2147483648LL); }, "-2147483648", ""},
      {"AccountID", [](TField& F) { F.SetAsInteger(2147483648LL); }, "",
       "2147483648 is not a valid value for field 'AccountID'. The allowed range is -2147483648 to 2147483647"},
      {"AccountID", [](TField& F) { F.SetAsString("4x"); }, "", "'4x' is not a valid integer value for field 'AccountID'"},
      {"Port", [](TField& F) { F.SetAsInteger(65535); }, "65535", ""},
      {"Port", [](TField& F) { F.SetAsInteger(0); }, "0", ""},
      {"Port", [](TField& F) { F.SetAsInteger(65536); }, "",
       "65536 is not a valid value for field 'Port'. The allowed range is 0 to 65535"},
      {"Port", [](TField& F) { F.SetAsString("-1"); }, "",
       "-1 is not a valid value for field 'Port'. The allowed range is 0 to 65535"},
      {"Flag", [](TField& F) { F.SetAsString("Yes"); }, "True", ""},
      {"Flag", [](TField& F) { F.SetAsString("false"); }, "False", ""},
      {"Flag", [](TField& F) { F.SetAsInteger(3); }, "True", ""},
      {"Flag", [](TField& F) { F.SetAsString("maybe"); }, "", "'maybe' is not a valid boolean value for field 'Flag'"},
      {"Name", [](TField& F) { F.SetAsString("0123456789ABC"); }, "0123456789", ""},
      {"Name", [](TField& F) { F.SetAsInteger(12345); }, "12345", ""},
      {"Name", [](TField& F) { F.SetAsBoolean(true); }, "True", ""},
      // Ten bytes end inside the third "é": it is left out whole.
      {"Name", [](TField& F) { F.SetAsString("abcde\xc3\xa9\xc3\xa9\xc3\xa9"); }, "abcde\xc3\xa9\xc3\xa9", ""},
      {"Name", [](TField& F) { F.SetAsString("abcdefghi\xc3\xa9"); }, "abcdefghi", ""},
      // Bytes that are not UTF-8 are cut exactly at the column size.
      {"Name", [](TField& F) { F.SetAsString("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5"); },
       "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6", ""},
  };
  // Each case gets a fresh row, and Cancel drops it afterwards, so every case starts from the
  // defaults. Before is therefore "110" for Port and "" for the null AccountID and Name.
  for (const auto& C : Cases) {
    T.Append();
    TField& F = T.FieldByName(C.Field);
    const std::string Before = F.AsString();
    const std::string Error = ErrorOf([&] { C.Write(F); });
    if (C.Error.empty()) {
      EXPECT_EQ(Error, "(no error)") << C.Field;
      EXPECT_EQ(F.AsString(), C.AsString) << C.Field;
    } else {
      EXPECT_EQ(Error, C.Error) << C.Field;
      EXPECT_EQ(F.AsString(), Before) << "a refused value leaves the field as it was";
    }
    T.Cancel();
  }
}

TEST_F(MemTableTest, NullFieldsReadAsZeroFalseAndEmpty) {
  T.Append();
  // AccountID and Name have no default, so they are null right after Append. Null reads as 0,
  // false and "".
  for (const char* Name : {"AccountID", "Name"}) {
    EXPECT_TRUE(T.FieldByName(Name).IsNull()) << Name;
    EXPECT_EQ(T.FieldByName(Name).AsInteger(), 0);
    EXPECT_FALSE(T.FieldByName(Name).AsBoolean());
    EXPECT_EQ(T.FieldByName(Name).AsString(), "");
  }
  // Clear makes Flag null even though it began with the default false.
  T.FieldByName("Flag").Clear();
  // An empty string on the word column makes it null instead of failing. The null survives the
  // Post below.
  T.FieldByName("Port").SetAsString("");
  EXPECT_TRUE(T.FieldByName("Flag").IsNull());
  EXPECT_TRUE(T.FieldByName("Port").IsNull());
  EXPECT_FALSE(T.FieldByName("Flag").AsBoolean());
  T.Post();
  EXPECT_TRUE(T.FieldByName("Port").IsNull());
  EXPECT_EQ(T.FieldByName("Port").AsInteger(), 0);
}

TEST_F(MemTableTest, FieldNamesIgnoreCase) {
  T.Append();
  // The lookups return the very same TField object whatever the case of the name, and FieldName
  // keeps the schema's spelling. FindField answers nullptr where FieldByName throws.
  EXPECT_EQ(&T.FieldByName("accountid"), &T.FieldByName("ACCOUNTID"));
  EXPECT_EQ(T.FieldByName("port").FieldName(), "Port");
  EXPECT_EQ(T.FindField("Nope"), nullptr);
  EXPECT_EQ(ErrorOf([&] { T.FieldByName("Nope"); }), "Field 'Nope' not found");
}

TEST_F(MemTableTest, WritesNeedEditOrInsertState) {
  AddRow(1, "a");
  // After AddRow the table is in browse state, so the write is refused and the row keeps "a".
  EXPECT_EQ(ErrorOf([&] { T.FieldByName("Name").SetAsString("b"); }), "Dataset not in edit or insert mode");
  EXPECT_EQ(T.FieldByName("Name").AsString(), "a");
}

TEST_F(MemTableTest, DefaultsComeFirstThenTheAfterInsertHook) {
  std::vector<std::string> Seen;
  T.AfterInsert = [&](TMemTable& D) {
    // The hook sees the defaults already in place (Port 110, Flag False, Count 7) and Name still
    // null. It records "110/False/7/null".
    Seen.push_back(D.FieldByName("Port").AsString() + "/" + D.FieldByName("Flag").AsString() + "/" +
                   D.FieldByName("Count").AsString() + "/" + (D.FieldByName("Name").IsNull() ? "null" : "set"));
    D.FieldByName("Count").SetAsInteger(99);
  };
  T.Append();
  EXPECT_EQ(Seen, std::vector<std::string>{"110/False/7/null"});
  // The hook runs after the defaults are filled in, so the 99 it writes replaces Count's default
  // of 7.
  EXPECT_EQ(T.FieldByName("Count").AsInteger(), 99) << "the hook's value wins over the default";
  const int FirstId = T.FieldByName("ID").AsInteger();
  T.Cancel();
  // Insert runs the hook as well, so Seen grows to two entries.
  T.Insert();
  EXPECT_EQ(Seen.size(), 2u);
  EXPECT_GT(T.FieldByName("ID").AsInteger(), FirstId) << "a cancelled row uses up its number";
  T.Post();

  // An exception in the hook leaves no half-made row behind.
  T.AfterInsert = [](TMemTable&) { throw EDatabaseError("hook failed"); };
  // The hook throws during Append. The table returns to browse state, and only the row posted by
  // the Insert above remains.
  EXPECT_EQ(ErrorOf([&] { T.Append(); }), "hook failed");
  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(T.RecordCount(), 1);
}

TEST_F(MemTableTest, EditOnAnEmptyTableInsertsARow) {
  int Inserts = 0;
  T.AfterInsert = [&](TMemTable&) { ++Inserts; };
  // Edit on an empty table acts as Append: it enters insert state, runs the hook once and fills in
  // the defaults.
  T.Edit();
  EXPECT_EQ(T.State(), TDataSetState::dsInsert);
  EXPECT_EQ(Inserts, 1);
  EXPECT_EQ(T.FieldByName("Port").AsInteger(), 110);
  T.FieldByName("Name").SetAsString("only");
  T.Post();
  EXPECT_EQ(T.RecordCount(), 1);
  // With a row present, Edit enters edit state without the hook. Cancel then brings back "only".
  T.Edit();
  EXPECT_EQ(T.State(), TDataSetState::dsEdit);
  EXPECT_EQ(Inserts, 1);
  T.FieldByName("Name").SetAsString("changed");
  T.Cancel();
  EXPECT_EQ(T.FieldByName("Name").AsString(), "only");
}

TEST_F(MemTableTest, RowsStayInTheOrderTheyWereAdded) {
  AddRow(1, "a");
  AddRow(1, "b");
  T.First();
  T.Insert();   // no index, no sort order: also Insert joins the end
  T.FieldByName("Name").SetAsString("c");
  T.Post();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(T.RecordCount(), 3);
  // RecNo counts from 1, so 2 is "b". With three rows, 4 is out of range and throws.
  T.SetRecNo(2);
  EXPECT_EQ(T.RecNo(), 2);
  EXPECT_EQ(T.FieldByName("Name").AsString(), "b");
  EXPECT_EQ(ErrorOf([&] { T.SetRecNo(4); }), "Record not found");

  // Navigation posts a pending row first.
  T.Edit();
  // The cursor is still on row 2 from SetRecNo, so this edits "b". The First below posts the edit
  // before moving.
  T.FieldByName("Name").SetAsString("B");
  T.First();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "B", "c"}));

  // Auto-increment numbers only grow, also past numbers put in by hand.
  T.Append();
  // An ID written by hand raises the counter, so the next Append gets 51.
  T.FieldByName("ID").SetAsInteger(50);
  T.Post();
  T.Append();
  EXPECT_EQ(T.FieldByName("ID").AsInteger(), 51);
  T.Cancel();
}

TEST_F(MemTableTest, DeleteMovesOnAndEndsAWalk) {
  for (const char* N : {"a", "b", "c", "d"}) AddRow(1, N);
  // Rows a, b, c, d; 2 is "b". Delete moves to the row that follows, "c", so Eof stays false.
  T.SetRecNo(2);
  T.Delete();
  EXPECT_EQ(T.FieldByName("Name").AsString(), "c");
  EXPECT_FALSE(T.Eof());

  // "while not Eof: delete or next" removes every matching row and ends.
  for (T.First(); !T.Eof();) {
    // Delete already moves the cursor on, so Next belongs only in the else branch; calling both
    // would skip a row. Trace over a, c, d: a is kept and Next moves on; c is deleted, landing on
    // d; d is deleted, and deleting the last row ends at Eof, which ends the loop.
    if (T.FieldByName("Name").AsString() != "a") T.Delete();
    else T.Next();
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
  T.First();
  T.Delete();
  EXPECT_TRUE(T.IsEmpty());
  EXPECT_TRUE(T.Eof());
  // Delete on an empty table is refused.
  EXPECT_EQ(ErrorOf([&] { T.Delete(); }), "Cannot perform this operation on an empty dataset");

  // Delete while inserting drops the new row only.
  AddRow(1, "x");
  T.Append();
  // Delete during an insert drops only the row being inserted; the posted "x" stays.
  T.Delete();
  EXPECT_EQ(Names(), std::vector<std::string>{"x"});
}

TEST_F(MemTableTest, FilterShowsOneAccountInBothForms) {
  AddRow(1, "a1");
  AddRow(2, "b1");
  AddRow(1, "a2");
  AddRow(3, "c1");
  // Column names ignore case, spaces are optional and a leading plus sign is allowed. Each form
  // keeps 2 of the 4 rows, and RecordCount counts only the rows that pass.
  for (const char* Expr : {"AccountID = 1", "AccountID=1", "accountid =1", "  AccountID   =   +1 "}) {
    T.SetFiltered(false);
    T.SetFilter(Expr);
    T.SetFiltered(true);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a1", "a2"})) << Expr;
    EXPECT_EQ(T.RecordCount(), 2);
  }
  // Filtered is still on, so new text takes effect at once.
  T.SetFilter("AccountID=3");
  EXPECT_EQ(Names(), std::vector<std::string>{"c1"});
  T.SetFilter("AccountID = 9");
  EXPECT_TRUE(T.IsEmpty());
  EXPECT_TRUE(T.Eof());

  // A new row that does not pass the filter disappears from view once posted.
  T.SetFilter("AccountID = 2");
  // The posted row has AccountID 1 and is hidden by the filter on 2. It is not lost: turning the
  // filter off shows all five rows in the order they were added.
  AddRow(1, "a3");
  EXPECT_EQ(Names(), std::vector<std::string>{"b1"});
  T.SetFiltered(false);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a1", "b1", "a2", "c1", "a3"}));

  // Each of these is stored as text without complaint while the filter is off. Switching it on is
  // what parses the text; the parse throws and Filtered stays false.
  for (const char* Bad : {"AccountID", "AccountID = x", "AccountID == 1", "Name = 1", "= 1", "AccountID = 1 or 1=1"}) {
    T.SetFilter(Bad);   // not in force: accepted as text
    EXPECT_THROW(T.SetFiltered(true), EDatabaseError) << Bad;
    EXPECT_FALSE(T.Filtered());
  }
  // An unknown column gives the same message as FieldByName.
  T.SetFilter("Missing = 1");
  EXPECT_EQ(ErrorOf([&] { T.SetFiltered(true); }), "Field 'Missing' not found");
}

// A copy holds the same columns and rows and goes its own way: its cursor, its edits and
// its new rows leave the source as it was.
TEST_F(MemTableTest, ACopyIsIndependentOfItsSource) {
  AddRow(1, "one");
  AddRow(2, "two");
  T.SetFilter("AccountID = 2");
  T.SetFiltered(true);
  // C starts with no columns. CopyFrom brings the columns, the rows, the open state and the filter
  // in force, which is why only "two" is visible at first.
  TMemTable C;
  C.CopyFrom(T);
  ASSERT_TRUE(C.Active());
  EXPECT_EQ(C.RecordCount(), 1);
  EXPECT_EQ(C.FieldByName("Name").AsString(), "two");
  C.SetFiltered(false);
  EXPECT_EQ(C.RecordCount(), 2);
  C.First();
  C.Edit();
  C.FieldByName("Name").SetAsString("changed");
  C.Post();
  C.Append();
  C.FieldByName("Name").SetAsString("three");
  C.Post();
  // After the source's two rows, the copy's next number is 3.
  EXPECT_EQ(C.FieldByName("ID").AsInteger(), 3) << "the auto-increment counter goes on from the source's";
  // The source still holds its two rows unchanged. The copy's edit and new row did not reach it.
  T.SetFiltered(false);
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(T.RecordCount(), 2);
}
