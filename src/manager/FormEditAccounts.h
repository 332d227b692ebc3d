// TfrmEditAccounts: the modal dialog that lists the POP3 accounts (add, edit,
// delete; one account is edited in TfrmAccountDetails) and edits the internal
// SMTP server (and "Keep SMTP Connection Between Messages"), "Run As Service", "Log
// Actions" and where mail for no local mailbox goes ("Unresolved Mail To") of the
// settings row. Everything stays in the in-memory
// tables until the next save.
#pragma once

#include <QDialog>
#include <vector>

#include "manager/DataBinding.h"

class QCheckBox;
class QLineEdit;
class QListView;
class QPushButton;
class QSpinBox;
class TDmInOut;
class TfrmAccountDetails;
class TSecureConnectionBox;

class TfrmEditAccounts : public QDialog {
 public:
  TfrmEditAccounts(TDmInOut& DmInOut, TfrmAccountDetails& AccountDetails, QWidget* Parent = nullptr);

  void Button1Click();   // "Add"
  void Button2Click();   // "Edit "
  void Button3Click();   // "Delete": asks first, naming the account
  // The question Delete asks about the account named Name.
  static QString DeleteQuestion(const QString& Name);
  // Closing is refused, with the reason, while a box holds a value that cannot be stored.
  void done(int Result) override;

  QListView* lbAccounts;
  QPushButton* butAdd;
  QPushButton* butEdit;
  QPushButton* butDelete;
  QLineEdit* edSMTPServer;
  QLineEdit* edSMTPPort;
  QCheckBox* cbxRunAsService;
  QCheckBox* cbxLogActions;
  QSpinBox* seMaxMessageSize;
  TSecureConnectionBox* gbSecure;
  QLineEdit* edAuthUser;
  QLineEdit* edAuthPassword;
  QCheckBox* cbxKeepConnection;   // SMTPKeepConnection
  QLineEdit* edUnresolvedTo;
  QPushButton* butClose;
  TTableListModel* AccountsModel;

 protected:
  void showEvent(QShowEvent* Event) override;
  // Enter on the account list edits the selected account.
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void FilterSendAddresses();
  void ShowAccountDetails();
  // Warns when the account just stored names the mailbox of another row.
  void WarnOfSameMailbox(int AccountID);
  // Removes the files of the accounts deleted since the last save (after the save: a
  // deletion the user then discards keeps them). Failures are shown, not raised.
  void RemoveFilesOfDeleted();

  TDmInOut& FDmInOut;
  TfrmAccountDetails& FAccountDetails;
  TBindings FBindings;
  std::vector<int> FDeletedAccounts;
};
