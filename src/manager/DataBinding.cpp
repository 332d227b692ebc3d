/*
 * Each binding pairs one Qt control with one named field of a TMemTable. Load reads the current
 * row through ShownField with the control's signals blocked. The control's change signal calls
 * Store, which puts the table into edit state and writes the field inside RunGuarded, then reloads
 * the control if the write throws. TEditBinding and its subclasses take validators from the field
 * definitions and the accepted ranges, and Problem reports a box whose text the row does not hold.
 * TBindings keeps the bindings in the order they were added, for LoadAll and for the first
 * Problem. TTableListModel copies each row's key and display text in Reload and ties a list view's
 * current index to the table's RecNo.
 */
#include "manager/DataBinding.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QIntValidator>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QSignalBlocker>
#include <QSpinBox>
#include <limits>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "manager/ControlLabel.h"
#include "manager/ErrorBox.h"

// Passing the byte count means the conversion does not stop at an embedded NUL.
QString ToQ(const std::string& Text) { return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())); }

std::string ToUtf8(const QString& Text) {
  const QByteArray Bytes = Text.toUtf8();
  return std::string(Bytes.constData(), static_cast<std::size_t>(Bytes.size()));
}

namespace {

// Both edit and insert count: a row under edit is shown and written even while IsEmpty holds, and
// the list model leaves the cursor alone.
bool Editing(const TMemTable& Table) {
  return Table.State() == TDataSetState::dsEdit || Table.State() == TDataSetState::dsInsert;
}

}  // namespace

// ---------------------------------------------------------------------------
TField* TFieldBinding::ShownField() const {
  if (!FTable.Active()) return nullptr;
  // The IsEmpty test is skipped while editing, so a row being inserted into an empty table is
  // still shown.
  if (!Editing(FTable) && FTable.IsEmpty()) return nullptr;
  return &FTable.FieldByName(FFieldName);
}

std::string TFieldBinding::NameTheControl(std::string Reason, const QWidget& Control) const {
  const std::string Quoted = "'" + FFieldName + "'";
  const std::string Label = "'" + ToUtf8(ControlLabel(Control, ToQ(FFieldName))) + "'";
  // Searching resumes after the inserted label, so a label that itself contains the quoted name is
  // not replaced again. For example, with the field Pop3Port and the label "Port", the reason
  // "'Pop3Port' is too big" becomes "'Port' is too big".
  for (std::size_t At = Reason.find(Quoted); At != std::string::npos; At = Reason.find(Quoted, At + Label.size()))
    Reason.replace(At, Quoted.size(), Label);
  return Reason;
}

void TFieldBinding::Store(const std::function<void(TField&)>& Write) {
  // An inactive table takes no write, and the control keeps what the user gave.
  if (!FTable.Active()) return;
  const bool Done = RunGuarded([&] {
    // Edit is called only from browse state, so a row already being edited or inserted stays in
    // that state.
    if (!Editing(FTable)) FTable.Edit();
    Write(FTable.FieldByName(FFieldName));
  });
  // After a refused write, the control shows the row's value again rather than the value the field
  // did not take.
  if (!Done) Load();
}

// ---------------------------------------------------------------------------
TEditBinding::TEditBinding(QLineEdit& Edit, TMemTable& Table, std::string FieldName)
    : TFieldBinding(Table, FieldName), FEdit(Edit) {
  for (const TFieldDef& Def : Table.FieldDefs()) {
    // Names are compared with TFieldNameLess in both directions, so they match when neither orders
    // before the other, not by plain equality.
    if (!TFieldNameLess{}(Def.Name, FieldName) && !TFieldNameLess{}(FieldName, Def.Name)) {
      if (Def.DataType == TFieldType::ftString) FEdit.setMaxLength(Def.Size);
      if (Def.DataType == TFieldType::ftWord) FEdit.setValidator(new QIntValidator(0, 65535, &FEdit));
      if (Def.DataType == TFieldType::ftInteger)
        FEdit.setValidator(new QIntValidator(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &FEdit));
      // A column of an account or of the settings row takes only the values a scan can act on.
      const auto Range = Table.Name == "dbAccounts" ? AccountFieldRange(Def.Name)
                         : Table.Name == "dbSystem" ? SettingsFieldRange(Def.Name)
                                                    : std::nullopt;
      if (Range) {
        // The range's validator replaces the type's validator set just above, so the box accepts
        // only Min..Max.
        FEdit.setValidator(new QIntValidator(Range->Min, Range->Max, &FEdit));
        FMayBeEmpty = Range->MayBeEmpty;
      }
    }
  }
  QObject::connect(&FEdit, &QLineEdit::textEdited, &FEdit, [this](const QString& Text) {
    // A number on its way ("0" of a port) is written once it is one the field takes.
    if (Text.isEmpty() ? !FMayBeEmpty : !FEdit.hasAcceptableInput() || !Accepts(Text)) return;
    const std::string Value = ToUtf8(Text);
    Store([&](TField& Field) { Field.SetAsString(Value); });
  });
}

bool TEditBinding::ShowsTheRow() const {
  const TField* Field = ShownField();
  // An empty box matches a table with no row to show, so an empty dialog on an empty table has no
  // problem.
  return ToUtf8(FEdit.text()) == (Field ? Field->AsString() : std::string());
}

std::optional<TBindingProblem> TEditBinding::Problem() const {
  const bool Empty = FEdit.text().isEmpty();
  // A box that still shows the stored value is never a problem, even when that value is outside
  // the range.
  if ((Empty ? FMayBeEmpty : FEdit.hasAcceptableInput()) || ShowsTheRow()) return std::nullopt;
  // The user's words: the box's label, the range it takes and the value given.
  const std::string Name = ToUtf8(ControlLabel(FEdit, ToQ(FieldName())));
  const auto* Range = qobject_cast<const QIntValidator*>(FEdit.validator());
  // An empty box, or one without an integer validator, gets the empty-value reason; otherwise the
  // reason names the validator's bottom and top.
  if (Empty || !Range) return TBindingProblem{EmptyValueReason(Name), &FEdit};
  return TBindingProblem{
      OutsideRangeReason(ToUtf8(FEdit.text()), Name, TAcceptedRange{Range->bottom(), Range->top(), FMayBeEmpty}),
      &FEdit};
}

void TEditBinding::Load() {
  const QSignalBlocker Hold(FEdit);
  const TField* Field = ShownField();
  FEdit.setText(Field ? ToQ(Field->AsString()) : QString());
}

TCheckedEditBinding::TCheckedEditBinding(QLineEdit& Edit, TMemTable& Table, std::string FieldName, TValueCheck Check)
    : TEditBinding(Edit, Table, std::move(FieldName)), FCheck(std::move(Check)), FToolTip(Edit.toolTip()) {
  // An emptied box is written (the field is cleared) and carries no mark.
  QObject::connect(&FEdit, &QLineEdit::textEdited, &FEdit, [this](const QString& Text) {
    // The base handler was connected first and has already written the empty value. Accepts is not
    // called for empty text, so the mark is cleared here.
    if (Text.isEmpty()) Mark(std::nullopt);
  });
}

void TCheckedEditBinding::Load() {
  TEditBinding::Load();
  // A stored value that fails the check is marked on load, but Problem does not report it because
  // ShowsTheRow holds.
  Mark(FEdit.text().isEmpty() ? std::nullopt : FCheck(ToUtf8(FEdit.text())));
}

std::optional<TBindingProblem> TCheckedEditBinding::Problem() const {
  if (auto Problem = TEditBinding::Problem()) return Problem;
  if (FEdit.text().isEmpty() || ShowsTheRow()) return std::nullopt;
  if (auto Reason = FCheck(ToUtf8(FEdit.text()))) return TBindingProblem{NameTheControl(*Reason, FEdit), &FEdit};
  return std::nullopt;
}

bool TCheckedEditBinding::Accepts(const QString& Text) {
  const auto Reason = FCheck(ToUtf8(Text));
  // Runs from the base textEdited handler before any write, so each keystroke updates the tip and
  // the colour.
  Mark(Reason);
  return !Reason;
}

void TCheckedEditBinding::Mark(const std::optional<std::string>& Reason) {
  // FToolTip was taken at construction, so clearing the mark restores the control's own tip.
  FEdit.setToolTip(Reason ? ToQ(NameTheControl(*Reason, FEdit)) : FToolTip);
  FEdit.setStyleSheet(Reason ? QStringLiteral("QLineEdit { color: #b00020; }") : QString());
}

TMaskEditBinding::TMaskEditBinding(QLineEdit& Edit, TMemTable& Table, std::string FieldName)
    : TEditBinding(Edit, Table, std::move(FieldName)) {
  FEdit.setEchoMode(QLineEdit::Password);
  FEdit.setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
}

// ---------------------------------------------------------------------------
TCheckBinding::TCheckBinding(QCheckBox& Box, TMemTable& Table, std::string FieldName)
    : TFieldBinding(Table, std::move(FieldName)), FBox(Box) {
  // toggled comes before clicked: the row holds the new state when a click handler runs.
  QObject::connect(&FBox, &QCheckBox::toggled, &FBox, [this](bool On) {
    // Checks made by Load are blocked, so only the user's toggles are written.
    Store([&](TField& Field) { Field.SetAsBoolean(On); });
  });
}

void TCheckBinding::Load() {
  const QSignalBlocker Hold(FBox);
  const TField* Field = ShownField();
  FBox.setChecked(Field && Field->AsBoolean());
}

// ---------------------------------------------------------------------------
TRadioGroupBinding::TRadioGroupBinding(QButtonGroup& Group, TMemTable& Table, std::string FieldName)
    : TFieldBinding(Table, std::move(FieldName)), FGroup(Group) {
  FGroup.setExclusive(true);
  QObject::connect(&FGroup, &QButtonGroup::idToggled, &FGroup, [this](int Id, bool Checked) {
    // idToggled also fires for the button being unchecked; only the newly checked id is written,
    // once per switch.
    if (Checked) Store([&](TField& Field) { Field.SetAsInteger(Id); });
  });
}

void TRadioGroupBinding::Load() {
  const QSignalBlocker Hold(FGroup);
  const TField* Field = ShownField();
  // A null field, or an id no button has, gives no button.
  QAbstractButton* Button = Field && !Field->IsNull() ? FGroup.button(Field->AsInteger()) : nullptr;
  if (Button) {
    Button->setChecked(true);
    return;
  }
  // An exclusive group will not uncheck its last checked button, so exclusivity is lifted while
  // every button is cleared.
  FGroup.setExclusive(false);
  for (QAbstractButton* Each : FGroup.buttons()) Each->setChecked(false);
  FGroup.setExclusive(true);
}

// ---------------------------------------------------------------------------
TValueListBinding::TValueListBinding(QComboBox& List, TMemTable& Table, std::string FieldName)
    : TFieldBinding(Table, std::move(FieldName)), FList(List) {
  FList.setEditable(false);
  QObject::connect(&FList, &QComboBox::currentIndexChanged, &FList, [this](int Index) {
    // Index -1 means the list was cleared and writes nothing. An item without data would store 0.
    if (Index < 0) return;
    const int Value = FList.itemData(Index).toInt();
    Store([&](TField& Field) { Field.SetAsInteger(Value); });
  });
}

void TValueListBinding::Load() {
  const QSignalBlocker Hold(FList);
  const TField* Field = ShownField();
  // findData gives -1 when no item carries the value, which leaves the list with no selection.
  FList.setCurrentIndex(Field && !Field->IsNull() ? FList.findData(Field->AsInteger()) : -1);
}

// ---------------------------------------------------------------------------
TSpinBinding::TSpinBinding(QSpinBox& Spin, TMemTable& Table, std::string FieldName)
    : TFieldBinding(Table, FieldName), FSpin(Spin) {
  // FDefault is set only when the column's default holds a 32-bit integer.
  for (const TFieldDef& Def : Table.FieldDefs())
    if (!TFieldNameLess{}(Def.Name, FieldName) && !TFieldNameLess{}(FieldName, Def.Name) &&
        std::holds_alternative<std::int32_t>(Def.Default))
      FDefault = std::get<std::int32_t>(Def.Default);
  QObject::connect(&FSpin, &QSpinBox::valueChanged, &FSpin, [this](int Value) {
    Store([&](TField& Field) { Field.SetAsInteger(Value); });
  });
}

void TSpinBinding::Load() {
  const QSignalBlocker Hold(FSpin);
  const TField* Field = ShownField();
  // An empty field, or one below the box's range, stands for the column's default
  // where it has one.
  int Value = Field && !Field->IsNull() ? Field->AsInteger() : FDefault.value_or(FSpin.minimum());
  // With a minimum of 1 and a default of 25, a stored 0 shows 25, and a null field also shows 25.
  // Without a default, a null field shows the minimum, and QSpinBox clamps any lower value up to
  // its minimum.
  if (Value < FSpin.minimum() && FDefault) Value = *FDefault;
  FSpin.setValue(Value);
}

// ---------------------------------------------------------------------------
TEditComboBinding::TEditComboBinding(QComboBox& Combo, TMemTable& Table, std::string FieldName)
    : TFieldBinding(Table, std::move(FieldName)), FCombo(Combo) {
  FCombo.setEditable(true);
  // NoInsert keeps typed text out of the item list, so only the field holds it.
  FCombo.setInsertPolicy(QComboBox::NoInsert);
  auto Write = [this](const QString& Text) {
    const std::string Value = ToUtf8(Text);
    Store([&](TField& Field) { Field.SetAsString(Value); });
  };
  QObject::connect(FCombo.lineEdit(), &QLineEdit::textEdited, &FCombo, Write);
  // textEdited covers typing and textActivated covers picking an item. Filling the list emits
  // neither, so the field is left alone.
  QObject::connect(&FCombo, &QComboBox::textActivated, &FCombo, Write);
}

void TEditComboBinding::Load() {
  const QSignalBlocker Hold(FCombo);
  const TField* Field = ShownField();
  FCombo.setEditText(Field ? ToQ(Field->AsString()) : QString());
}

// ---------------------------------------------------------------------------
void TBindings::LoadAll() {
  for (auto& Item : FItems) Item->Load();
}

std::optional<TBindingProblem> TBindings::Problem() const {
  // The bindings are asked in the order they were added, and the first reason is returned.
  for (const auto& Item : FItems)
    if (auto Problem = Item->Problem()) return Problem;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
TTableListModel::TTableListModel(TMemTable& Table, std::string DisplayField, std::string KeyField, QObject* Parent)
    : QAbstractListModel(Parent), FTable(Table), FDisplayField(std::move(DisplayField)), FKeyField(std::move(KeyField)) {}

int TTableListModel::rowCount(const QModelIndex& Parent) const {
  // The list is flat: a valid parent has no children.
  return Parent.isValid() ? 0 : static_cast<int>(FLines.size());
}

QVariant TTableListModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() < 0 || Index.row() >= rowCount()) return {};
  const TLine& Line = FLines[static_cast<std::size_t>(Index.row())];
  if (Role == Qt::DisplayRole) return Line.Text;
  if (Role == KeyRole) return Line.Key;
  return {};
}

void TTableListModel::Reload() {
  // Resetting the model makes the views drop every index into the old snapshot.
  beginResetModel();
  FLines.clear();
  // While a row is being edited, the snapshot is left empty instead of walking the table, because
  // walking would move off the edited row.
  if (FTable.Active() && !Editing(FTable)) {
    const int Current = FTable.RecNo();
    for (FTable.First(); !FTable.Eof(); FTable.Next())
      FLines.push_back({FTable.FieldByName(FKeyField).AsInteger(), ToQ(FTable.FieldByName(FDisplayField).AsString())});
    // RecNo is 1-based and is restored only when it was positive, so walking to Eof does not leave
    // the cursor at the end.
    if (Current > 0) FTable.SetRecNo(Current);
  }
  endResetModel();
}

int TTableListModel::KeyAt(int Row) const {
  // 0 serves as the key of no line.
  return Row >= 0 && Row < rowCount() ? FLines[static_cast<std::size_t>(Row)].Key : 0;
}

int TTableListModel::CurrentLine() const {
  if (!FTable.Active() || FLines.empty()) return -1;
  return FTable.RecNo() - 1;
}

void TTableListModel::BindCurrentRow(QListView& View) {
  FView = &View;
  View.setModel(this);
  View.setSelectionMode(QAbstractItemView::SingleSelection);
  QObject::connect(View.selectionModel(), &QItemSelectionModel::currentRowChanged, &View,
                   [this](const QModelIndex& Current) {
                     // Selecting in the view while the table is editing does not move the cursor.
                     if (!Current.isValid() || !FTable.Active() || Editing(FTable)) return;
                     // View rows are 0-based and records are 1-based. A failing move shows in the
                     // error box.
                     RunGuarded([&] { FTable.SetRecNo(Current.row() + 1); });
                   });
  // Loads the snapshot and selects the current row as soon as the model is bound.
  Refresh();
}

void TTableListModel::Refresh() {
  Reload();
  if (!FView) return;
  const int Line = CurrentLine();
  // CurrentLine is -1 for a table with no rows, which leaves the selection untouched.
  if (Line >= 0 && Line < rowCount())
    FView->selectionModel()->setCurrentIndex(index(Line), QItemSelectionModel::ClearAndSelect);
}
