#include "manager/FormEditAccounts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "config/TransportSettings.h"
#include "manager/ErrorBox.h"
#include "manager/ListFrame.h"
#include "manager/FormAccountDetails.h"
#include "engine/message/RecipientResolution.h"
#include "engine/scan/AccountFiles.h"
#include "engine/scan/SameMailbox.h"
#include "manager/SecureConnectionBox.h"
#include "manager/TextFit.h"

TfrmEditAccounts::TfrmEditAccounts(TDmInOut& DmInOut, TfrmAccountDetails& AccountDetails, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FDmInOut(DmInOut),
      FAccountDetails(AccountDetails) {
  setWindowTitle(QStringLiteral("Edit Accounts"));
  setModal(true);

  lbAccounts = new QListView(this);
  lbAccounts->setEditTriggers(QAbstractItemView::NoEditTriggers);
  KeepFrameWhole(*lbAccounts);
  butAdd = new QPushButton(QStringLiteral("Add"), this);
  butEdit = new QPushButton(QStringLiteral("Edit "), this);
  butDelete = new QPushButton(QStringLiteral("Delete"), this);
  auto* AccountsLabel = new QLabel(QStringLiteral("Pop3 Accounts"), this);
  AccountsLabel->setBuddy(lbAccounts);
  auto* AccountButtons = new QHBoxLayout;
  AccountButtons->addWidget(butAdd);
  AccountButtons->addWidget(butEdit);
  AccountButtons->addWidget(butDelete);
  auto* Left = new QVBoxLayout;
  Left->addWidget(AccountsLabel);
  Left->addWidget(lbAccounts);
  Left->addLayout(AccountButtons);

  auto* Rule = new QFrame(this);
  Rule->setFrameShape(QFrame::VLine);
  Rule->setFrameShadow(QFrame::Sunken);

  edSMTPServer = new QLineEdit(this);
  edSMTPPort = new QLineEdit(this);
  edSMTPPort->setMaximumWidth(70);
  cbxRunAsService = new QCheckBox(QStringLiteral("Run As Service"), this);
  cbxLogActions = new QCheckBox(QStringLiteral("Log Actions"), this);
  butClose = new QPushButton(QStringLiteral("Close"), this);
  // Messages above this size stay on the POP3 server (the scan logs them).
  seMaxMessageSize = new QSpinBox(this);
  seMaxMessageSize->setRange(1, 2048);
  seMaxMessageSize->setSuffix(QStringLiteral(" MB"));
  seMaxMessageSize->setAlignment(Qt::AlignRight);
  auto* MaxSizeLabel = new QLabel(QStringLiteral("Largest Message"), this);
  MaxSizeLabel->setBuddy(seMaxMessageSize);
  auto* ServerLabel = new QLabel(QStringLiteral("SMTP Server"), this);
  ServerLabel->setBuddy(edSMTPServer);
  auto* PortLabel = new QLabel(QStringLiteral("Port"), this);
  PortLabel->setBuddy(edSMTPPort);
  auto* Right = new QGridLayout;
  Right->addWidget(ServerLabel, 0, 0);
  Right->addWidget(PortLabel, 0, 1);
  Right->addWidget(edSMTPServer, 1, 0);
  Right->addWidget(edSMTPPort, 1, 1);
  Right->addWidget(cbxRunAsService, 2, 0, 1, 2);
  Right->addWidget(cbxLogActions, 3, 0, 1, 2);
  Right->addWidget(MaxSizeLabel, 4, 0);
  Right->addWidget(seMaxMessageSize, 4, 1);

  auto* Main = new QHBoxLayout(this);
  Main->addLayout(Left);
  Main->addWidget(Rule);
  Main->addLayout(Right);
  Main->setSizeConstraint(QLayout::SetFixedSize);

  TMemTable& Settings = DmInOut.dbSystem;
  FBindings.Add<TEditBinding>(*edSMTPServer, Settings, "ExchangeServer");
  TFieldBinding& PortBinding = FBindings.Add<TEditBinding>(*edSMTPPort, Settings, "SMTPPort");
  FBindings.Add<TCheckBinding>(*cbxRunAsService, Settings, "CheckAsService");
  FBindings.Add<TCheckBinding>(*cbxLogActions, Settings, "CheckLog");
  FBindings.Add<TSpinBinding>(*seMaxMessageSize, Settings, "MaxMessageSize");
  // The internal server's transport and sign-in.
  gbSecure = new TSecureConnectionBox(Settings, "SMTP", QStringLiteral("STARTTLS"), PortBinding, "SMTPPort", 25, 465,
                                      FBindings, this);
  edAuthUser = new QLineEdit(this);
  edAuthPassword = new QLineEdit(this);
  FBindings.Add<TEditBinding>(*edAuthUser, Settings, "SMTPAuthUser");
  FBindings.Add<TMaskEditBinding>(*edAuthPassword, Settings, SmtpPasswordFieldName);
  auto* SignIn = new QGridLayout;
  auto* AuthUserLabel = new QLabel(QStringLiteral("SMTP User Name"), this);
  AuthUserLabel->setBuddy(edAuthUser);
  auto* AuthPasswordLabel = new QLabel(QStringLiteral("SMTP Password"), this);
  AuthPasswordLabel->setBuddy(edAuthPassword);
  SignIn->addWidget(AuthUserLabel, 0, 0);
  SignIn->addWidget(AuthPasswordLabel, 0, 1);
  SignIn->addWidget(edAuthUser, 1, 0);
  SignIn->addWidget(edAuthPassword, 1, 1);
  // Where a message goes that names no local mailbox.
  edUnresolvedTo = new QLineEdit(this);
  edUnresolvedTo->setPlaceholderText(QStringLiteral("empty: such mail stays on the POP3 server"));
  FitPlaceholder(*edUnresolvedTo);
  edUnresolvedTo->setToolTip(QStringLiteral("The address that gets a message for which no local recipient was "
                                            "found (a user name alone gets each account's Local Domain Name). "
                                            "Empty: such a message stays on the POP3 server."));
  FBindings.Add<TCheckedEditBinding>(*edUnresolvedTo, Settings, "UnresolvedTo", UnresolvedToProblem);
  auto* UnresolvedLabel = new QLabel(QStringLiteral("Unresolved Mail To"), this);
  UnresolvedLabel->setBuddy(edUnresolvedTo);
  // A server that takes long to greet (a quarter of a second is common) costs that
  // much per message unless the connection is kept.
  cbxKeepConnection = new QCheckBox(QStringLiteral("Keep SMTP Connection Between Messages"), this);
  cbxKeepConnection->setToolTip(QStringLiteral("Hand all messages of a mailbox to the SMTP server over one "
                                               "connection, instead of a new connection for every message."));
  FBindings.Add<TCheckBinding>(*cbxKeepConnection, Settings, "SMTPKeepConnection");
  Right->addWidget(gbSecure, 5, 0, 1, 2);
  Right->addLayout(SignIn, 6, 0, 1, 2);
  Right->addWidget(cbxKeepConnection, 7, 0, 1, 2);
  Right->addWidget(UnresolvedLabel, 8, 0, 1, 2);
  Right->addWidget(edUnresolvedTo, 9, 0, 1, 2);
  Right->setRowStretch(5, 0);
  Right->setRowStretch(10, 1);
  Right->addWidget(butClose, 11, 1);
  AccountsModel = new TTableListModel(DmInOut.dbAccounts, "AccountName", "AccountID", this);
  AccountsModel->BindCurrentRow(*lbAccounts);

  QWidget::setTabOrder(lbAccounts, butAdd);
  QWidget::setTabOrder(butAdd, butEdit);
  QWidget::setTabOrder(butEdit, butDelete);
  QWidget::setTabOrder(butDelete, edSMTPServer);
  QWidget::setTabOrder(edSMTPServer, edSMTPPort);
  QWidget::setTabOrder(edSMTPPort, cbxRunAsService);
  QWidget::setTabOrder(cbxRunAsService, butClose);
  QWidget::setTabOrder(butClose, cbxLogActions);
  QWidget::setTabOrder(cbxLogActions, seMaxMessageSize);
  QWidget::setTabOrder(seMaxMessageSize, gbSecure->cbSecurity);
  QWidget::setTabOrder(gbSecure->cbSecurity, gbSecure->cbxVerifyCert);
  QWidget::setTabOrder(gbSecure->cbxVerifyCert, gbSecure->edCAFile);
  QWidget::setTabOrder(gbSecure->edCAFile, gbSecure->edCertSHA256);
  QWidget::setTabOrder(gbSecure->edCertSHA256, edAuthUser);
  QWidget::setTabOrder(edAuthUser, edAuthPassword);
  QWidget::setTabOrder(edAuthPassword, cbxKeepConnection);
  QWidget::setTabOrder(cbxKeepConnection, edUnresolvedTo);

  QObject::connect(butAdd, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  QObject::connect(butEdit, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
  QObject::connect(butDelete, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });
  QObject::connect(butClose, &QPushButton::clicked, this, &QDialog::accept);
  // Enter and a double click on an account open it; Enter elsewhere closes the dialog
  // (no account button stands ready for Enter, which used to add a blank account).
  butClose->setDefault(true);
  lbAccounts->installEventFilter(this);
  QObject::connect(lbAccounts, &QListView::doubleClicked, this, [this](const QModelIndex& Index) {
    if (Index.isValid()) RunGuarded([this] { Button2Click(); });
  });
  FDmInOut.AfterSave = [this] { RemoveFilesOfDeleted(); };
}

bool TfrmEditAccounts::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == lbAccounts && Event->type() == QEvent::KeyPress) {
    const int Key = static_cast<QKeyEvent*>(Event)->key();
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
      if (lbAccounts->currentIndex().isValid()) RunGuarded([this] { Button2Click(); });
      return true;
    }
  }
  return QDialog::eventFilter(Watched, Event);
}

// The dialog does not close while a box holds a value that cannot be stored (a port
// 0, an "Unresolved Mail To" that is no address): the settings row would keep the last
// one that could.
void TfrmEditAccounts::done(int Result) {
  if (const auto Problem = FBindings.Problem()) {
    ShowErrorBox(Problem->Reason);
    Problem->Control->setFocus();
    return;
  }
  QDialog::done(Result);
}

void TfrmEditAccounts::showEvent(QShowEvent* Event) {
  FBindings.LoadAll();
  AccountsModel->Refresh();
  QDialog::showEvent(Event);
}

// dbSendAddresses shows only the current account's addresses.
void TfrmEditAccounts::FilterSendAddresses() {
  TMemTable& SendTo = FDmInOut.dbSendAddresses;
  SendTo.SetFiltered(false);
  SendTo.SetFilter("AccountID=" + std::to_string(FDmInOut.dbAccounts.FieldByName("AccountID").AsInteger()));
  SendTo.SetFiltered(true);
}

// Shows the account dialog on the row in insert or edit state, then posts or
// cancels the row. The filter is off again, and the list shows the table,
// whatever happens.
void TfrmEditAccounts::ShowAccountDetails() {
  TMemTable& Accounts = FDmInOut.dbAccounts;
  struct TAfterwards {
    TfrmEditAccounts& Form;
    ~TAfterwards() {
      try {
        Form.FDmInOut.dbSendAddresses.SetFiltered(false);
      } catch (...) {
      }
      Form.AccountsModel->Refresh();
    }
  } Afterwards{*this};
  FilterSendAddresses();
  const bool Adding = Accounts.State() == TDataSetState::dsInsert;
  const int AccountID = Accounts.FieldByName("AccountID").AsInteger();
  if (FAccountDetails.exec() == QDialog::Accepted) {
    Accounts.Post();
    WarnOfSameMailbox(AccountID);
    return;
  }
  // "Sign In..." saved the new account (its sign-in reads the saved row) and its token.
  // Cancel means no new account: it goes again, with its token, from memory and from
  // the files.
  if (Adding && Accounts.State() != TDataSetState::dsInsert) {
    Accounts.Cancel();   // edits typed after the save
    for (Accounts.First(); !Accounts.Eof(); Accounts.Next())
      if (Accounts.FieldByName("AccountID").AsInteger() == AccountID) {
        Accounts.Delete();
        FDeletedAccounts.push_back(AccountID);
        FDmInOut.SaveTables();
        return;
      }
    return;
  }
  Accounts.Cancel();
}

// Kept all the same: a scan reads such a mailbox once, and the user decides which row goes.
void TfrmEditAccounts::WarnOfSameMailbox(int AccountID) {
  for (const TSameMailbox& Same : SameMailboxRows(FDmInOut.dbAccounts))
    if (Same.Id == AccountID || Same.FirstId == AccountID) {
      QMessageBox::warning(this, QStringLiteral("Same Mailbox"), QString::fromStdString(SameMailboxWarning(Same)) + ".");
      return;
    }
}

void TfrmEditAccounts::Button1Click() {
  TMemTable& Accounts = FDmInOut.dbAccounts;
  Accounts.Append();
  // A new mailbox is reached over TLS: the password never crosses the network in the
  // clear unless the user chooses so (the column's default stays plain, for the files
  // of the first version).
  Accounts.FieldByName("Pop3Security").SetAsInteger(static_cast<int>(TTransportSecurity::ImplicitTls));
  Accounts.FieldByName("Pop3Port").SetAsInteger(995);
  ShowAccountDetails();
}

void TfrmEditAccounts::Button2Click() {
  TMemTable& Accounts = FDmInOut.dbAccounts;
  if (Accounts.IsEmpty()) return;
  Accounts.Edit();
  ShowAccountDetails();
}

QString TfrmEditAccounts::DeleteQuestion(const QString& Name) {
  return QStringLiteral("Delete the account \"%1\"?\n\n"
                        "Torvane will no longer collect its mail; messages waiting on its POP3 server stay there. "
                        "Its delivery record and sign-in token are removed when the configuration is saved.")
      .arg(Name.isEmpty() ? QStringLiteral("(no name)") : Name);
}

void TfrmEditAccounts::Button3Click() {
  TMemTable& Accounts = FDmInOut.dbAccounts;
  if (Accounts.IsEmpty()) return;
  const int AccountID = Accounts.FieldByName("AccountID").AsInteger();
  QMessageBox Box(QMessageBox::Question, QStringLiteral("Delete Account"),
                  DeleteQuestion(ToQ(Accounts.FieldByName("AccountName").AsString())), QMessageBox::NoButton, this);
  QPushButton* Delete = Box.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
  QPushButton* Keep = Box.addButton(QMessageBox::Cancel);
  Box.setDefaultButton(Keep);
  Box.setEscapeButton(Keep);
  Box.exec();
  if (Box.clickedButton() != Delete) return;
  Accounts.Delete();
  AccountsModel->Refresh();
  // Its files in the data directory (the sealed refresh token, the delivery ledger) go
  // with the next save: ids are never handed out again, and until then Discard at the
  // end keeps the account.
  FDeletedAccounts.push_back(AccountID);
}

void TfrmEditAccounts::RemoveFilesOfDeleted() {
  std::string Failures;
  for (const int AccountID : FDeletedAccounts)
    if (const std::string Failure = RemoveAccountFiles(FDmInOut.DataDir, AccountID); !Failure.empty())
      Failures += (Failures.empty() ? "" : "\n") + Failure;
  FDeletedAccounts.clear();
  if (!Failures.empty()) ShowErrorBox(Failures);
}
