// Binding between the desktop manager's controls and the fields of the in-memory
// tables of TDmInOut: each binding ties one Qt widget to one field of a TMemTable.
//
// Load() shows the field of the table's current row in the widget (signals held
// back, so showing writes nothing). What the user does in the widget is written
// into the current row at once, putting the table into edit state first when it
// is browsing (on an empty settings table that starts its single row). A value is
// therefore in the row before any handler of the control's own event runs.
//
// TTableListModel is a read-only list over the visible rows of a table, one line
// per row (a display field, keyed by a key field). It holds a snapshot taken by
// Reload(), so painting never moves the table's cursor (a move would post a row
// that a dialog is still editing). BindCurrentRow makes the selection of a list
// view the table's current row.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QListView;
class QSpinBox;
class QWidget;
class TMemTable;
class TField;

// The tables hold UTF-8 text; Qt's controls QString.
QString ToQ(const std::string& Text);
std::string ToUtf8(const QString& Text);

// What a control holds that its field cannot take: the reason, and the control to fix.
struct TBindingProblem {
  std::string Reason;
  QWidget* Control;
};

class TFieldBinding {
 public:
  TFieldBinding(TMemTable& Table, std::string FieldName) : FTable(Table), FFieldName(std::move(FieldName)) {}
  virtual ~TFieldBinding() = default;
  TFieldBinding(const TFieldBinding&) = delete;
  TFieldBinding& operator=(const TFieldBinding&) = delete;

  // Shows the current row's value (an inactive or empty table shows the empty value).
  virtual void Load() = 0;
  // Why the control holds a value that its field cannot take (the row keeps the last
  // one it could), with the control to fix; nullopt when the row shows the control.
  virtual std::optional<TBindingProblem> Problem() const { return std::nullopt; }

 protected:
  // The field of the current row, or nullptr when the table has no row to show.
  TField* ShownField() const;
  // Puts the table into edit state when needed and hands the field to Write. A value
  // the field refuses is reported in the error box and the control shows the row again.
  void Store(const std::function<void(TField&)>& Write);
  const std::string& FieldName() const { return FFieldName; }
  // Reason with the field's column name, where it is quoted, replaced by the name the
  // user knows Control by (its label).
  std::string NameTheControl(std::string Reason, const QWidget& Control) const;

 private:
  TMemTable& FTable;
  std::string FFieldName;
};

// Text box on a text or number field. Number fields get a validator for their range
// (for a column of an account or of the settings row, the values a scan can act on);
// a number on its way, or an empty box where the column must not be empty, is not
// written, and is the binding's problem until it is one the field takes.
class TEditBinding : public TFieldBinding {
 public:
  TEditBinding(QLineEdit& Edit, TMemTable& Table, std::string FieldName);
  void Load() override;
  std::optional<TBindingProblem> Problem() const override;

 protected:
  // Whether typed Text (not empty, acceptable to the box's validator) may be written.
  virtual bool Accepts(const QString& /*Text*/) { return true; }
  // Whether the box shows what the row holds.
  bool ShowsTheRow() const;

  QLineEdit& FEdit;

 private:
  bool FMayBeEmpty = true;
};

// Why a value cannot be stored in a field, or nullopt when it can.
using TValueCheck = std::function<std::optional<std::string>(const std::string& Value)>;

// Text box on a text field whose values must pass a check. Only a value that passes
// is written (an empty box always is); while the box holds one that does not, the row
// keeps the last value that passed, and the box is marked with the reason as its tip.
// A value typed that the check refuses is a problem, a value as stored is not (the
// dialog did not store it).
class TCheckedEditBinding : public TEditBinding {
 public:
  TCheckedEditBinding(QLineEdit& Edit, TMemTable& Table, std::string FieldName, TValueCheck Check);
  void Load() override;
  std::optional<TBindingProblem> Problem() const override;

 protected:
  bool Accepts(const QString& Text) override;

 private:
  void Mark(const std::optional<std::string>& Reason);

  TValueCheck FCheck;
  QString FToolTip;
};

// Text box whose input is masked with '*'. A value that this machine cannot unseal
// shows empty, and the field is written only when the user types: an untouched
// box leaves the stored value exactly as it was.
class TMaskEditBinding : public TEditBinding {
 public:
  TMaskEditBinding(QLineEdit& Edit, TMemTable& Table, std::string FieldName);
};

// Check box on a Boolean field: ticked means true.
class TCheckBinding : public TFieldBinding {
 public:
  TCheckBinding(QCheckBox& Box, TMemTable& Table, std::string FieldName);
  void Load() override;

 private:
  QCheckBox& FBox;
};

// Radio group on an integer field: each button's id in the group is its value. A
// value no button has leaves every button clear.
class TRadioGroupBinding : public TFieldBinding {
 public:
  TRadioGroupBinding(QButtonGroup& Group, TMemTable& Table, std::string FieldName);
  void Load() override;

 private:
  QButtonGroup& FGroup;
};

// Drop-down list without free text on an integer field: each item carries its
// value as item data; shown items and stored values are apart.
class TValueListBinding : public TFieldBinding {
 public:
  TValueListBinding(QComboBox& List, TMemTable& Table, std::string FieldName);
  void Load() override;

 private:
  QComboBox& FList;
};

// Number box with arrows on an integer field. An empty field, or one below the
// box's range, shows the column's default where the column has one.
class TSpinBinding : public TFieldBinding {
 public:
  TSpinBinding(QSpinBox& Spin, TMemTable& Table, std::string FieldName);
  void Load() override;

 private:
  QSpinBox& FSpin;
  std::optional<int> FDefault;
};

// Editable drop-down on a text field: what is stored is the text, typed or picked.
// Refilling the list leaves the field alone.
class TEditComboBinding : public TFieldBinding {
 public:
  TEditComboBinding(QComboBox& Combo, TMemTable& Table, std::string FieldName);
  void Load() override;

 private:
  QComboBox& FCombo;
};

// The bindings of one dialog, loaded together when it is shown.
class TBindings {
 public:
  template <class TBinding, class... TArgs>
  TBinding& Add(TArgs&&... Args) {
    auto Item = std::make_unique<TBinding>(std::forward<TArgs>(Args)...);
    TBinding& Result = *Item;
    FItems.push_back(std::move(Item));
    return Result;
  }
  void LoadAll();
  // The first binding's problem, in the order they were added; a dialog does not close
  // with OK while there is one.
  std::optional<TBindingProblem> Problem() const;

 private:
  std::vector<std::unique_ptr<TFieldBinding>> FItems;
};

class TTableListModel : public QAbstractListModel {
 public:
  TTableListModel(TMemTable& Table, std::string DisplayField, std::string KeyField, QObject* Parent = nullptr);

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;

  // Takes a new snapshot of the visible rows; the table's cursor stays where it was.
  void Reload();
  // The key of a line, or 0 outside the list.
  int KeyAt(int Row) const;
  // The line of the table's current row, -1 when the table shows no row.
  int CurrentLine() const;

  // Reloads the model into View and keeps View's selection and the table's current
  // row together from then on (a selection made while the table is editing a row
  // does not move it).
  void BindCurrentRow(QListView& View);
  // Reload, then select the table's current row in the bound view.
  void Refresh();

  // The role that carries a line's key.
  static constexpr int KeyRole = Qt::UserRole + 1;

 private:
  struct TLine {
    int Key;
    QString Text;
  };
  TMemTable& FTable;
  std::string FDisplayField;
  std::string FKeyField;
  std::vector<TLine> FLines;
  QListView* FView = nullptr;
};
