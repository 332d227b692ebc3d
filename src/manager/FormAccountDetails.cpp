#include "manager/FormAccountDetails.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "engine/detect/MailboxDetection.h"
#include "engine/net/Tls.h"
#include "manager/ErrorBox.h"
#include "manager/ListFrame.h"
#include "manager/FormSignIn.h"
#include "manager/SecureConnectionBox.h"
#include "manager/SignInBox.h"

namespace {

// The controls inside Box that Tab can reach, in the order Box itself gave them (its
// focus chain from its first such control), then any others in the order they were made.
// The findings of the address search: shown only once there are some.
void SetFound(QLabel& Label, const QString& Text) {
  Label.setText(Text);
  Label.setVisible(!Text.isEmpty());
}

std::vector<QWidget*> TabChainWithin(QWidget& Box) {
  std::vector<QWidget*> Result;
  auto Tabbable = [&Box](QWidget* W) {
    return W && W != &Box && Box.isAncestorOf(W) && (W->focusPolicy() & Qt::TabFocus) && !W->focusProxy();
  };
  auto Have = [&Result](QWidget* W) { return std::find(Result.begin(), Result.end(), W) != Result.end(); };
  const QList<QWidget*> Made = Box.findChildren<QWidget*>();
  QWidget* First = nullptr;
  for (QWidget* W : Made)
    if (Tabbable(W)) {
      First = W;
      break;
    }
  for (QWidget* W = First; Tabbable(W) && !Have(W); W = W->nextInFocusChain()) Result.push_back(W);
  for (QWidget* W : Made)
    if (Tabbable(W) && !Have(W)) Result.push_back(W);
  return Result;
}

}  // namespace

TfrmAccountDetails::TfrmAccountDetails(TDmInOut& DmInOut, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), FDmInOut(DmInOut) {
  setWindowTitle(QStringLiteral("Account Details"));
  setModal(true);
  TMemTable& Accounts = DmInOut.dbAccounts;

  // The new account's address line comes first, also in the Tab order (made first).
  pnlAddress = new QWidget(this);
  edEmailAddress = new QLineEdit(pnlAddress);
  edEmailAddress->setPlaceholderText(QStringLiteral("ann@example.com"));
  butFindSettings = new QPushButton(QStringLiteral("&Find Settings"), pnlAddress);
  labFound = new QLabel(pnlAddress);
  labFound->setWordWrap(true);
  labFound->setTextInteractionFlags(Qt::TextSelectableByMouse);
  edAccountName = new QLineEdit(this);
  edPop3Server = new QLineEdit(this);
  edPop3Port = new QLineEdit(this);
  edUserName = new QLineEdit(this);
  edPassword = new QLineEdit(this);
  edRemoteDomain = new QLineEdit(this);
  edLocalDomain = new QLineEdit(this);
  edPop3Port->setMaximumWidth(70);
  edPassword->setObjectName(QStringLiteral("edPassword"));

  auto* Grid = new QGridLayout;
  Grid->setVerticalSpacing(4);
  auto Label = [this](const char* Text, QWidget* Buddy) {
    auto* Result = new QLabel(QString::fromUtf8(Text), this);
    Result->setBuddy(Buddy);
    return Result;
  };
  Grid->addWidget(Label("Account Name", edAccountName), 0, 0);
  Grid->addWidget(edAccountName, 1, 0, 1, 2);
  Grid->addWidget(Label("Pop3 Server", edPop3Server), 2, 0);
  Grid->addWidget(Label("Port", edPop3Port), 2, 1);
  Grid->addWidget(edPop3Server, 3, 0);
  Grid->addWidget(edPop3Port, 3, 1);
  Grid->addWidget(Label("User Name", edUserName), 4, 0);
  Grid->addWidget(Label("Password", edPassword), 4, 1);
  Grid->addWidget(edUserName, 5, 0);
  Grid->addWidget(edPassword, 5, 1);
  // The two domains side by side, as user and password: one above the other, the
  // dialog of a new account (with its address line) was taller than a small screen at 125 %.
  Grid->addWidget(Label("Remote Domain Name", edRemoteDomain), 6, 0);
  Grid->addWidget(Label("Local Domain Name", edLocalDomain), 6, 1);
  Grid->addWidget(edRemoteDomain, 7, 0);
  Grid->addWidget(edLocalDomain, 7, 1);
  // One line, so that the dialog fits a small screen at 125 %; the whole note is its tooltip.
  labDomainHelp = new QLabel(QStringLiteral("\u201cKeep Username\u201d sends ann@Remote to ann@Local."), this);
  labDomainHelp->setToolTip(QStringLiteral("Remote: the domain of this mailbox's addresses (example.com in "
                                           "ann@example.com). Local: the domain of your own mail server. "
                                           "\u201cKeep Username\u201d sends ann@Remote to ann@Local."));
  for (QLineEdit* Domain : {edRemoteDomain, edLocalDomain}) Domain->setToolTip(labDomainHelp->toolTip());
  labDomainHelp->setEnabled(false);  // shown greyed: a note, not a control
  Grid->addWidget(labDomainHelp, 8, 0, 1, 2);

  auto* ForwardBox = new QGroupBox(QStringLiteral("Forward Method"), this);
  auto* KeepUser = new QRadioButton(QStringLiteral("Keep Username"), ForwardBox);
  auto* SendToList = new QRadioButton(QStringLiteral("Send to a list of users"), ForwardBox);
  rgForwardMethod = new QButtonGroup(this);
  rgForwardMethod->addButton(KeepUser, 0);
  rgForwardMethod->addButton(SendToList, 1);
  // Side by side, and the retention on one line ("Keep Messages On Server for 7 days."):
  // one above the other they made the dialog taller than a small screen at 125 %.
  auto* ForwardLayout = new QHBoxLayout(ForwardBox);
  ForwardLayout->addWidget(KeepUser);
  ForwardLayout->addWidget(SendToList);
  ForwardLayout->addStretch();

  cbxKeepMessages = new QCheckBox(QStringLiteral("Keep Messages On Server"), this);
  cbKeepTime = new QComboBox(this);
  cbKeepTime->addItem(QStringLiteral("Unlimited"), 0);
  for (int Day = 1; Day <= 31; ++Day) cbKeepTime->addItem(QString::number(Day), Day);
  auto* KeepLine = new QHBoxLayout;
  KeepLine->addWidget(cbxKeepMessages);
  KeepLine->addWidget(new QLabel(QStringLiteral("for"), this));
  KeepLine->addWidget(cbKeepTime);
  KeepLine->addWidget(new QLabel(QStringLiteral("days."), this));
  KeepLine->addStretch();

  lbSendTo = new QListView(this);
  lbSendTo->setEditTriggers(QAbstractItemView::NoEditTriggers);
  KeepFrameWhole(*lbSendTo);
  // Some six addresses in view; more scroll (a taller list made the dialog too tall
  // for a small screen at 125 %).
  lbSendTo->setMinimumHeight(90);
  lbSendTo->setMaximumHeight(std::max(90, lbSendTo->fontMetrics().lineSpacing() * 6));
  butAdd = new QPushButton(QStringLiteral("Add"), this);
  butRemove = new QPushButton(QStringLiteral("Remove"), this);
  auto* SendToButtons = new QVBoxLayout;
  SendToButtons->addWidget(butAdd);
  SendToButtons->addWidget(butRemove);
  SendToButtons->addStretch();
  auto* SendToLine = new QHBoxLayout;
  SendToLine->addWidget(lbSendTo);
  SendToLine->addLayout(SendToButtons);

  butOK = new QPushButton(QStringLiteral("OK"), this);
  butCancel = new QPushButton(QStringLiteral("Cancel"), this);
  butOK->setDefault(true);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(butOK);
  Buttons->addWidget(butCancel);

  // Pages: the first version's controls, in their order, on the first; how the mailbox
  // is reached, and how it is signed in to, on one page each (side by side, or both on
  // one page, they made a dialog taller than a small screen at 125 %). OK and Cancel
  // below the pages, at the bottom right.
  auto* AccountPage = new QWidget(this);
  auto* Left = new QVBoxLayout(AccountPage);
  Left->addLayout(Grid);
  Left->addWidget(ForwardBox);
  Left->addLayout(KeepLine);
  Left->addWidget(Label("Send To", lbSendTo));
  Left->addLayout(SendToLine);
  auto* SecurePage = new QWidget(this);
  auto* SecureLayout = new QVBoxLayout(SecurePage);
  auto* SignInPage = new QWidget(this);
  auto* SignInLayout = new QVBoxLayout(SignInPage);
  tabPages = new QTabWidget(this);
  // Wide enough that the findings and a refusal with its fingerprint wrap on few lines:
  // the dialog grows with them, and must still fit a small screen at 125 %.
  tabPages->setMinimumWidth(640);
  tabPages->addTab(AccountPage, QStringLiteral("&Account"));
  tabPages->addTab(SecurePage, QStringLiteral("Secure &Connection"));
  tabPages->addTab(SignInPage, QStringLiteral("Si&gn-in"));
  // The new account's address, above the pages: the settings are found from it.
  auto* AddressGrid = new QGridLayout(pnlAddress);
  AddressGrid->setContentsMargins(0, 0, 0, 0);
  // One row (the label beside its box), and the findings only once there are some: the
  // dialog must fit a small screen at 125 %.
  AddressGrid->addWidget(Label("E-mail Address", edEmailAddress), 0, 0);
  AddressGrid->addWidget(edEmailAddress, 0, 1);
  AddressGrid->addWidget(butFindSettings, 0, 2);
  AddressGrid->addWidget(labFound, 1, 0, 1, 3);
  AddressGrid->setColumnStretch(1, 1);
  labFound->hide();
  auto* Main = new QVBoxLayout(this);
  Main->setSpacing(4);  // the address line above the pages still fits a small screen
  Main->addWidget(pnlAddress);
  Main->addWidget(tabPages);
  Main->addLayout(Buttons);
  Main->setSizeConstraint(QLayout::SetFixedSize);

  FBindings.Add<TEditBinding>(*edAccountName, Accounts, "AccountName");
  FBindings.Add<TEditBinding>(*edPop3Server, Accounts, "Pop3Server");
  TFieldBinding& PortBinding = FBindings.Add<TEditBinding>(*edPop3Port, Accounts, "Pop3Port");
  FBindings.Add<TEditBinding>(*edUserName, Accounts, "Pop3UserName");
  FBindings.Add<TMaskEditBinding>(*edPassword, Accounts, "Pop3Password");
  FBindings.Add<TEditBinding>(*edRemoteDomain, Accounts, "Pop3DomainName");
  FBindings.Add<TEditBinding>(*edLocalDomain, Accounts, "SMTPDomainName");
  FBindings.Add<TRadioGroupBinding>(*rgForwardMethod, Accounts, "ForwardMethod");
  FBindings.Add<TCheckBinding>(*cbxKeepMessages, Accounts, "Pop3KeepMessages");
  FBindings.Add<TValueListBinding>(*cbKeepTime, Accounts, "Pop3KeepTime");
  gbSecure = new TSecureConnectionBox(Accounts, "Pop3", QStringLiteral("STLS"), PortBinding, "Pop3Port", 110, 995,
                                      FBindings, this);
  gbSignIn = new TSignInBox(Accounts, *edPassword, FBindings, this);
  SecureLayout->addWidget(gbSecure);
  SecureLayout->addStretch();
  SignInLayout->addWidget(gbSignIn);
  SignInLayout->addStretch();
  SendToModel = new TTableListModel(DmInOut.dbSendAddresses, "EmailAddress", "Key", this);
  SendToModel->BindCurrentRow(*lbSendTo);

  // Tab order: each page's controls, then OK, Cancel, the pages' tabs and (a new
  // account) the address line, round again.
  // Controls on the pages not shown are skipped, so Tab reaches every control of the
  // page in view, and OK and Cancel, from anywhere on it.
  std::vector<QWidget*> Order{edAccountName, edPop3Server, edPop3Port, edUserName, edPassword, edRemoteDomain,
                              edLocalDomain,  KeepUser,     SendToList, cbxKeepMessages, cbKeepTime, lbSendTo,
                              butAdd,         butRemove};
  for (QWidget* Box : {static_cast<QWidget*>(gbSecure), static_cast<QWidget*>(gbSignIn)})
    for (QWidget* Control : TabChainWithin(*Box)) Order.push_back(Control);
  for (QWidget* Control : {static_cast<QWidget*>(butOK), static_cast<QWidget*>(butCancel),
                           static_cast<QWidget*>(tabPages->tabBar())})
    Order.push_back(Control);
  for (std::size_t I = 0; I + 1 < Order.size(); ++I) QWidget::setTabOrder(Order[I], Order[I + 1]);

  QObject::connect(butAdd, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  QObject::connect(butRemove, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
  frmSignIn = new TfrmSignIn(this);
  QObject::connect(gbSignIn->butSignIn, &QPushButton::clicked, this, [this] { RunGuarded([this] { SignInClick(); }); });
  QObject::connect(gbSignIn->butCheck, &QPushButton::clicked, this, [this] { RunGuarded([this] { CheckAccountClick(); }); });
  QObject::connect(butOK, &QPushButton::clicked, this, &QDialog::accept);
  QObject::connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(butFindSettings, &QPushButton::clicked, this, [this] { RunGuarded([this] { FindSettingsClick(); }); });
  QObject::connect(gbSignIn->butTrustCert, &QPushButton::clicked, this, [this] { RunGuarded([this] { TrustCertClick(); }); });
  // Connected after the bindings and the port's handler: the row holds the new mode.
  QObject::connect(gbSecure->cbSecurity, &QComboBox::currentIndexChanged, this, [this](int Index) {
    FSecurityBefore = FSecurityNow;
    FSecurityNow = Index < 0 ? 0 : gbSecure->cbSecurity->itemData(Index).toInt();
  });
  // Only the user's own choice is asked about (activated is not sent for a value shown).
  QObject::connect(gbSecure->cbSecurity, &QComboBox::activated, this, [this](int Index) { ConfirmSecurityChoice(Index); });
}

void TfrmAccountDetails::ConfirmSecurityChoice(int Index) {
  QComboBox& Box = *gbSecure->cbSecurity;
  if (Box.itemData(Index).toInt() != 0 || FSecurityBefore == 0 || FSecurityNow != 0) return;
  const QString Host = edPop3Server->text().isEmpty() ? QStringLiteral("the POP3 server") : edPop3Server->text();
  const auto Answer = QMessageBox::warning(
      this, QStringLiteral("No Security"),
      QStringLiteral("Without security the password and every message travel unencrypted: anyone on the network "
                     "between this computer and %1 can read the password and sign in with it.\n\n"
                     "Connect without security?")
          .arg(Host),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (Answer == QMessageBox::Yes) {
    FSecurityBefore = 0;
    return;
  }
  Box.setCurrentIndex(Box.findData(FSecurityBefore));  // back to the earlier choice (and its port)
}

// OK keeps the dialog open while a box holds a value that cannot be stored.
void TfrmAccountDetails::done(int Result) {
  if (Result == QDialog::Accepted && RefuseProblem()) return;
  // A check or a detection under way is forgotten with the dialog.
  ForgetCheck();
  FDetect.Cancel();
  QDialog::done(Result);
}

bool TfrmAccountDetails::RefuseProblem() {
  const auto Problem = FBindings.Problem();
  if (!Problem) return false;
  ShowErrorBox(Problem->Reason);
  FocusControl(*Problem->Control);
  return true;
}

void TfrmAccountDetails::ForgetCheck() {
  FCheck.Cancel();
  ShowCheckResult(QString());
}

void TfrmAccountDetails::FocusControl(QWidget& Control) {
  for (int Page = 0; Page < tabPages->count(); ++Page)
    if (tabPages->widget(Page)->isAncestorOf(&Control)) tabPages->setCurrentIndex(Page);
  Control.setFocus();
}

void TfrmAccountDetails::ShowCheckResult(const QString& Text, const std::string& UntrustedCertSHA256) {
  gbSignIn->butCheck->setText(QStringLiteral("Check Account"));
  gbSignIn->labResult->setText(Text);
  FUntrustedCert = UntrustedCertSHA256;
  gbSignIn->butTrustCert->setVisible(!FUntrustedCert.empty());
  gbSignIn->butTrustCert->setToolTip(FUntrustedCert.empty()
                                         ? QString()
                                         : QStringLiteral("Puts ") + ToQ(FUntrustedCert) +
                                               QStringLiteral(" into \u201cCertificate\u201d on the Secure "
                                                              "Connection page; compare it with the one your "
                                                              "provider publishes first."));
}

void TfrmAccountDetails::TrustCertClick() {
  if (FUntrustedCert.empty()) return;
  TMemTable& Accounts = FDmInOut.dbAccounts;
  if (Accounts.State() == TDataSetState::dsBrowse) Accounts.Edit();
  Accounts.FieldByName("Pop3CertSHA256").SetAsString(FUntrustedCert);
  FBindings.LoadAll();
  gbSignIn->UpdateState();
  ShowCheckResult(QString());
  CheckAccountClick();
}

void TfrmAccountDetails::SignInClick() {
  if (RefuseProblem()) return;
  ForgetCheck();
  FDmInOut.SaveTables();
  frmSignIn->Run(FDmInOut.dbAccounts, FDmInOut.DataDir);
  gbSignIn->UpdateState();  // "Signed in as ..." once the token is stored
}

void TfrmAccountDetails::FindSettingsClick() {
  if (FDetect.Running()) {
    FDetect.Cancel();
    butFindSettings->setText(QStringLiteral("&Find Settings"));
    SetFound(*labFound, QStringLiteral("Search cancelled."));
    return;
  }
  const std::string Address = ToUtf8(edEmailAddress->text());
  try {
    MailDomainOf(Address);
  } catch (const EDetectError& E) {
    SetFound(*labFound, ToQ(E.what()));
    edEmailAddress->setFocus();
    return;
  }
  ForgetCheck();
  SetFound(*labFound, QStringLiteral("Looking up the settings of ") + edEmailAddress->text() + QStringLiteral("..."));
  butFindSettings->setText(QStringLiteral("Cancel"));
  FDetect.Start([this, Address](const TBackgroundTask::TContext& Context) -> TBackgroundTask::TCall {
    TDetectOptions Options;
    Options.CancelFd = Context.CancelFd;
    Options.OnStep = [&Context, this](const std::string& Line) {
      Context.Post([this, Line] { SetFound(*labFound, ToQ(Line)); });
    };
    auto D = std::make_shared<TDetection>();
    std::string Failure;
    try {
      *D = DetectMailbox(Address, Options);
    } catch (const std::exception& E) {
      Failure = E.what();
    }
    return [this, D, Failure] {
      butFindSettings->setText(QStringLiteral("&Find Settings"));
      if (!Failure.empty()) {
        SetFound(*labFound, ToQ(Failure));
        return;
      }
      RunGuarded([&] { ApplyDetection(*D); });
    };
  });
}

void TfrmAccountDetails::ApplyDetection(const TDetection& D) {
  if (!D.Found) {
    SetFound(*labFound, QStringLiteral("No POP3 server with TLS found for ") + ToQ(D.Domain) +
                      QStringLiteral(": type the server on the Account page.\n") +
                      ToQ(D.Steps.empty() ? std::string() : D.Steps.back()));
    labFound->setToolTip(ToQ([&] {
      std::string All;
      for (const auto& Line : D.Steps) All += Line + "\n";
      return All;
    }()));
    FocusControl(*edPop3Server);
    return;
  }
  const TMailboxSettings& S = *D.Found;
  TMemTable& Accounts = FDmInOut.dbAccounts;
  if (Accounts.State() == TDataSetState::dsBrowse) Accounts.Edit();
  auto Set = [&](const char* Name, const std::string& Value) { Accounts.FieldByName(Name).SetAsString(Value); };
  auto SetIfEmpty = [&](const char* Name, const std::string& Value) {
    if (Accounts.FieldByName(Name).AsString().empty()) Set(Name, Value);
  };
  Set("Pop3Server", S.Host);
  Accounts.FieldByName("Pop3Port").SetAsInteger(S.Port);
  Accounts.FieldByName("Pop3Security").SetAsInteger(static_cast<int>(S.Security));
  Set("Pop3UserName", S.UserName);
  Accounts.FieldByName("Pop3AuthMethod").SetAsInteger(S.AuthMethod);
  if (S.AuthMethod == Pop3AuthOAuth2) Accounts.FieldByName("OAuthProvider").SetAsInteger(S.OAuthProvider);
  SetIfEmpty("AccountName", D.Address);
  SetIfEmpty("Pop3DomainName", D.Domain);
  FBindings.LoadAll();
  FSecurityBefore = FSecurityNow = static_cast<int>(S.Security);
  gbSignIn->UpdateState();

  QString Found = QStringLiteral("Found %1:%2, %3, in %4.")
                      .arg(ToQ(S.Host))
                      .arg(S.Port)
                      .arg(ToQ(SecurityText(S.Security)))
                      .arg(ToQ(D.SourceText()));
  if (!S.Note.empty()) Found += QStringLiteral(" ") + ToQ(S.Note) + QStringLiteral(".");
  // What comes next follows on the same line (wrapped): a line less keeps the dialog
  // within a small screen at 125 %.
  FFound = Found;
  SetFound(*labFound, Found);
  labFound->setToolTip(QString());
  butOK->setDefault(true);

  // The check at once: with the password typed, or the provider's sign-in.
  if (S.AuthMethod == Pop3AuthOAuth2) {
    SetFound(*labFound, Found + QStringLiteral(" Sign in on the Sign-in page."));
    FocusControl(gbSignIn->edClientID->text().isEmpty() ? static_cast<QWidget&>(*gbSignIn->edClientID)
                                                        : static_cast<QWidget&>(*gbSignIn->butSignIn));
    return;
  }
  if (edPassword->text().isEmpty()) {
    SetFound(*labFound, Found + QStringLiteral(" Type the password, then \u201cCheck Account\u201d on the Sign-in page."));
    FocusControl(*edPassword);
    return;
  }
  SetFound(*labFound, Found + QStringLiteral(" Checking the account..."));
  CheckAccountClick();
}

void TfrmAccountDetails::CheckAccountClick() {
  if (FCheck.Running()) {
    FCheck.Cancel();
    ShowCheckResult(QStringLiteral("Check cancelled."));
    return;
  }
  // The check uses what the dialog shows: a box the row could not take is fixed first.
  if (const auto Problem = FBindings.Problem()) {
    ShowCheckResult(ToQ(Problem->Reason));
    FocusControl(*Problem->Control);
    return;
  }
  FCheck.Start(FDmInOut.dbAccounts, FDmInOut.DataDir, [this](const TAccountCheckResult& Result) {
    ShowCheckResult(ToQ(Result.Text), Result.UntrustedCertSHA256);
    // The certificate's fingerprint is offered where the result is shown.
    if (!Result.UntrustedCertSHA256.empty()) FocusControl(*gbSignIn->butTrustCert);
    // Under the findings, the outcome in short: the reason itself is on the Sign-in page.
    if (pnlAddress->isVisible() && !FFound.isEmpty())
      SetFound(*labFound, FFound + QChar(' ') +
                              (Result.Ok ? ToQ(Result.Text) + QChar('.')
                                         : QStringLiteral("The check failed; the Sign-in page below says why.")));
  });
  if (!FCheck.Running()) return;
  gbSignIn->butCheck->setText(QStringLiteral("Cancel"));
  gbSignIn->labResult->setText(ToQ(FCheck.Doing()));
}

void TfrmAccountDetails::showEvent(QShowEvent* Event) {
  tabPages->setCurrentIndex(0);
  FBindings.LoadAll();
  gbSignIn->SetDataDir(FDmInOut.DataDir);
  gbSignIn->UpdateState();
  ShowCheckResult(QString());
  SendToModel->Refresh();
  const QVariant Security = gbSecure->cbSecurity->currentData();
  FSecurityBefore = FSecurityNow = Security.isValid() ? Security.toInt() : 0;
  // A new account starts from its address; an existing one shows its boxes.
  const bool New = FDmInOut.dbAccounts.State() == TDataSetState::dsInsert;
  pnlAddress->setVisible(New);
  // Enter in the address line finds the settings; once they are in, it is OK again.
  butFindSettings->setDefault(New);
  butOK->setDefault(!New);
  edEmailAddress->clear();
  labFound->clear();
  FFound.clear();
  labFound->setToolTip(QString());
  if (New)
    edEmailAddress->setFocus();
  else
    edAccountName->setFocus();
  QDialog::showEvent(Event);
}

void TfrmAccountDetails::Button1Click() {
  bool Ok = false;
  const QString Address = QInputDialog::getText(this, QStringLiteral("Please enter the email address."),
                                                QStringLiteral("Email Address:"), QLineEdit::Normal, QString(), &Ok);
  if (!Ok) return;
  TMemTable& SendTo = FDmInOut.dbSendAddresses;
  SendTo.Append();
  SendTo.FieldByName("EmailAddress").SetAsString(ToUtf8(Address));
  SendTo.Post();
  SendToModel->Refresh();
}

void TfrmAccountDetails::Button2Click() {
  TMemTable& SendTo = FDmInOut.dbSendAddresses;
  if (SendTo.IsEmpty()) return;
  SendTo.Delete();
  SendToModel->Refresh();
}
