// The three configuration dialogs: account list (add, edit, delete, the send-to
// filter), account details (bindings, send-to list, password), schedule (timer
// follows at once, range, connection list).
#include <QAbstractButton>
#include <QMessageBox>
#include <QButtonGroup>
#include <QLabel>
#include <QTabWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QValidator>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <QToolButton>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/FormMain.h"
#include "manager/FormSchedule.h"
#include "manager/ManagerProgram.h"
#include "manager/SecureConnectionBox.h"
#include "manager/SignInBox.h"
#include "manager/TextFit.h"
#include "support/TempRoot.h"
#include "support/ToolProcess.h"

using namespace mgrtest;

namespace {

std::vector<std::pair<int, std::string>> SendTo(TMemTable& Table) {
  std::vector<std::pair<int, std::string>> Rows;
  for (Table.First(); !Table.Eof(); Table.Next())
    Rows.emplace_back(Table.FieldByName("AccountID").AsInteger(), Table.FieldByName("EmailAddress").AsString());
  return Rows;
}

QStringList Lines(QListView* View) {
  QStringList Result;
  for (int Row = 0; Row < View->model()->rowCount(); ++Row) Result << View->model()->index(Row, 0).data().toString();
  return Result;
}


}  // namespace

class TDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void addCancelUsesUpAnId() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TModalAnswers Answers;
    // Add, then Cancel: the list stays empty, the id is used up.
    Answers.ThenReject();
    Program->frmEditAccounts->butAdd->click();
    QCOMPARE(Dm.dbAccounts.RecordCount(), 0);
    QCOMPARE(Field(Dm.dbSystem, "MaxAccountID"), 2);
    // The next account gets 3, two above the counter before.
    AddAccount(*Program, Answers, {.Name = "Office"});
    QCOMPARE(Answers.Seen, QStringList({"Account Details", "Account Details"}));
    QCOMPARE(Dm.dbAccounts.RecordCount(), 1);
    QCOMPARE(Field(Dm.dbAccounts, "AccountID"), 3);
    QCOMPARE(Lines(Program->frmEditAccounts->lbAccounts), QStringList({"Office"}));
    QVERIFY(!Dm.dbSendAddresses.Filtered());
    // A deleted highest id is not handed out again.
    Answers.Then([](QWidget& Modal) {
      for (QAbstractButton* Button : qobject_cast<QMessageBox*>(&Modal)->buttons())
        if (Button->text() == "Delete") Later([Button] { Button->click(); });
    });
    Program->frmEditAccounts->butDelete->click();
    QCOMPARE(Dm.dbAccounts.RecordCount(), 0);
    AddAccount(*Program, Answers, {.Name = "Home"});
    QCOMPARE(Field(Dm.dbAccounts, "AccountID"), 4);
    QVERIFY(Answers.AllAnswered());
  }

  void sendToAdditionsSurviveCancel() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmAccountDetails& Details = *Program->frmAccountDetails;
    TModalAnswers Answers;
    AddAccount(*Program, Answers, {.Name = "Office", .SendTo = {"sales", "info@office.test"}});
    QCOMPARE(Field(Dm.dbAccounts, "AccountID"), 2);
    // The first address gets Key 2, tied to the new account.
    Dm.dbSendAddresses.First();
    QCOMPARE(Field(Dm.dbSendAddresses, "Key"), 2);
    QCOMPARE(SendTo(Dm.dbSendAddresses), (std::vector<std::pair<int, std::string>>{{2, "sales"}, {2, "info@office.test"}}));

    // A second, new account: one address added (an empty one too), then Cancel.
    Answers.Then([&](QWidget&) {
      // Only this account's (no) addresses are visible.
      QCOMPARE(Lines(Details.lbSendTo), QStringList());
      Type(Details.edAccountName, "Cancelled");
      Later([&] { Details.butAdd->click(); });
    });
    Answers.ThenInput("");
    Answers.Then([&](QWidget&) {
      QCOMPARE(Lines(Details.lbSendTo), QStringList({""}));
      Later([&] { Details.butCancel->click(); });
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Dm.dbAccounts.RecordCount(), 1);
    QVERIFY(!Dm.dbSendAddresses.Filtered());
    QCOMPARE(SendTo(Dm.dbSendAddresses),
             (std::vector<std::pair<int, std::string>>{{2, "sales"}, {2, "info@office.test"}, {3, ""}}));

    // Edit the first account: its two addresses show; a cancelled input adds nothing;
    // one is removed; Cancel keeps the removal and drops the rename.
    Dm.dbAccounts.First();
    Answers.Then([&](QWidget&) {
      QCOMPARE(Lines(Details.lbSendTo), QStringList({"sales", "info@office.test"}));
      Type(Details.edAccountName, "Renamed");
      Later([&] { Details.butAdd->click(); });
    });
    Answers.ThenInput("ignored", /*Accept=*/false);
    Answers.Then([&](QWidget&) {
      Details.lbSendTo->setCurrentIndex(Details.lbSendTo->model()->index(0, 0));
      Details.butRemove->click();
      QCOMPARE(Lines(Details.lbSendTo), QStringList({"info@office.test"}));
      Later([&] { Details.butCancel->click(); });
    });
    Program->frmEditAccounts->butEdit->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(QString::fromStdString(Dm.dbAccounts.FieldByName("AccountName").AsString()), QString("Office"));
    QVERIFY(!Dm.dbSendAddresses.Filtered());
    QCOMPARE(SendTo(Dm.dbSendAddresses), (std::vector<std::pair<int, std::string>>{{2, "info@office.test"}, {3, ""}}));
  }

  // OK on an account that names the mailbox of another (host case aside) keeps it and
  // warns, naming both; an account on a mailbox of its own is stored without a word.
  void aSecondRowForOneMailboxIsKeptWithAWarning() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmAccountDetails& Details = *Program->frmAccountDetails;
    TModalAnswers Answers;
    auto Add = [&](const QString& Name, const QString& Host, const QString& User, bool Warned = false) {
      Answers.Then([&Details, Name, Host, User](QWidget&) {
        Type(Details.edAccountName, Name);
        Type(Details.edPop3Server, Host);
        Type(Details.edUserName, User);
        Later([&Details] { Details.butOK->click(); });
      });
      if (Warned) Answers.ThenOk();
      Program->frmEditAccounts->butAdd->click();
    };
    Add("Office", "pop.office.test", "office");
    Add("Sales", "pop.office.test", "sales");
    QCOMPARE(Answers.Seen, QStringList({"Account Details", "Account Details"}));
    Add("Office again", "POP.Office.test", "office", true);
    QVERIFY2(Answers.AllAnswered(), qPrintable(Answers.Seen.join(" | ")));
    QCOMPARE(Answers.Seen.size(), 4);
    QVERIFY2(Answers.Seen[3].startsWith("Accounts \"Office again\" (ID 4) and \"Office\" (ID 2) name the same mailbox "
                                        "(office on POP.Office.test): a scan reads it once, for \"Office\""),
             qPrintable(Answers.Seen[3]));
    QCOMPARE(Program->DmInOut->dbAccounts.RecordCount(), 3);
  }

  void editOkKeepsAndEmptyListDoesNothing() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmEditAccounts& Accounts = *Program->frmEditAccounts;
    TfrmAccountDetails& Details = *Program->frmAccountDetails;
    TModalAnswers Answers;
    // Edit and Delete on an empty list, Remove on an empty send-to list: nothing happens.
    Accounts.butEdit->click();
    Accounts.butDelete->click();
    Details.butRemove->click();
    QVERIFY(Answers.Seen.isEmpty());
    QCOMPARE(Dm.dbAccounts.RecordCount(), 0);
    QCOMPARE(Dm.dbAccounts.State(), TDataSetState::dsBrowse);

    AddAccount(*Program, Answers, {.Name = "First"});
    AddAccount(*Program, Answers, {.Name = "Second"});
    // Select the first line and edit it with OK.
    Accounts.lbAccounts->setCurrentIndex(Accounts.lbAccounts->model()->index(0, 0));
    Answers.Then([&](QWidget&) {
      QCOMPARE(Details.edAccountName->text(), QString("First"));
      Type(Details.edAccountName, "Changed");
      Later([&] { Details.butOK->click(); });
    });
    Accounts.butEdit->click();
    QCOMPARE(Lines(Accounts.lbAccounts), QStringList({"Changed", "Second"}));
    // Delete, once confirmed, takes the selected row, and the account's own files in the
    // data directory go with the next save (the sealed refresh token, the delivery ledger).
    Accounts.lbAccounts->setCurrentIndex(Accounts.lbAccounts->model()->index(0, 0));
    const int Stays = Dm.dbAccounts.FieldByName("AccountID").AsInteger();
    Accounts.lbAccounts->setCurrentIndex(Accounts.lbAccounts->model()->index(1, 0));
    const int Gone = Dm.dbAccounts.FieldByName("AccountID").AsInteger();
    QVERIFY(Stays != Gone);
    auto FileOf = [&](const std::string& Name, int Id) {
      std::string Path = Machine.DataDir + Name;
      return Path.replace(Path.find("{}"), 2, std::to_string(Id));
    };
    const char* Names[] = {"TVN_OAuth_{}.json", "TVN_Ledger_{}.db", "TVN_Account_{}.lock", "TVN_OAuth_{}.lock"};
    for (const int Id : {Stays, Gone})
      for (const char* Name : Names) std::ofstream(FileOf(Name, Id)) << "account " << Id;
    Answers.Then([](QWidget& Modal) {
      for (QAbstractButton* Button : qobject_cast<QMessageBox*>(&Modal)->buttons())
        if (Button->text() == "Delete") Later([Button] { Button->click(); });
    });
    Accounts.butDelete->click();
    QCOMPARE(Lines(Accounts.lbAccounts), QStringList({"Changed"}));
    QCOMPARE(Answers.Seen.size(), 4);
    QVERIFY(std::filesystem::exists(FileOf(Names[0], Gone)));
    Dm.SaveTables();
    for (const char* Name : Names) {
      QVERIFY2(!std::filesystem::exists(FileOf(Name, Gone)), FileOf(Name, Gone).c_str());
      QVERIFY2(std::filesystem::exists(FileOf(Name, Stays)), FileOf(Name, Stays).c_str());
    }
  }

  void detailsBindEveryField() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TModalAnswers Answers;
    QStringList TabOrder;
    Answers.Then([&](QWidget&) {
      // Defaults of a new row: TLS on 995, the address line first.
      QCOMPARE(D.edPop3Port->text(), QString("995"));
      QCOMPARE(D.gbSecure->cbSecurity->currentData().toInt(), 2);
      QVERIFY(D.pnlAddress->isVisible());
      QCOMPARE(D.rgForwardMethod->checkedId(), 0);
      QCOMPARE(D.cbKeepTime->currentText(), QString("Unlimited"));
      QCOMPARE(D.cbKeepTime->count(), 32);
      Type(D.edAccountName, "Office");
      Type(D.edPop3Server, "pop.provider.test");
      Type(D.edPop3Port, "0");
      QVERIFY(!D.edPop3Port->hasAcceptableInput());  // no port 0
      Type(D.edPop3Port, "995x");  // the letter is refused
      Type(D.edUserName, "office");
      Type(D.edPassword, "s3cret");
      Type(D.edRemoteDomain, "provider.test");
      Type(D.edLocalDomain, "office.local");
      D.rgForwardMethod->button(1)->click();
      D.cbxKeepMessages->click();
      D.cbKeepTime->setCurrentIndex(D.cbKeepTime->findText("14"));
      QCOMPARE(D.edPassword->echoMode(), QLineEdit::Password);
      for (QWidget* W = D.edAccountName; TabOrder.size() < 16; W = W->nextInFocusChain()) {
        // The controls of the other pages are skipped while this one is in view.
        const bool Reachable = D.tabPages->widget(0)->isAncestorOf(W) || W == D.butOK || W == D.butCancel;
        if ((W->focusPolicy() & Qt::TabFocus) && Reachable) TabOrder << (W->objectName().isEmpty() ? W->metaObject()->className() : W->objectName());
        if (W == D.butCancel) break;
      }
      Later([&] { D.butOK->click(); });
    });
    Program->frmEditAccounts->butAdd->click();
    TMemTable& A = Dm.dbAccounts;
    QCOMPARE(QString::fromStdString(A.FieldByName("AccountName").AsString()), QString("Office"));
    QCOMPARE(QString::fromStdString(A.FieldByName("Pop3Server").AsString()), QString("pop.provider.test"));
    QCOMPARE(Field(A, "Pop3Port"), 995);
    QCOMPARE(QString::fromStdString(A.FieldByName("Pop3UserName").AsString()), QString("office"));
    QCOMPARE(QString::fromStdString(A.FieldByName("Pop3Password").AsString()), QString("s3cret"));
    QCOMPARE(QString::fromStdString(A.FieldByName("Pop3DomainName").AsString()), QString("provider.test"));
    QCOMPARE(QString::fromStdString(A.FieldByName("SMTPDomainName").AsString()), QString("office.local"));
    QCOMPARE(Field(A, "ForwardMethod"), 1);
    QVERIFY(A.FieldByName("Pop3KeepMessages").AsBoolean());
    QCOMPARE(Field(A, "Pop3KeepTime"), 14);
    // Tab order: fields, forward method, keep box, days, list, Add, Remove, OK, Cancel.
    QCOMPARE(TabOrder.size(), 16);
    QCOMPARE(TabOrder.mid(3, 2), QStringList({"QLineEdit", "edPassword"}));
    QCOMPARE(TabOrder.mid(7, 9), QStringList({"QRadioButton", "QRadioButton", "QCheckBox", "QComboBox", "QListView",
                                              "QPushButton", "QPushButton", "QPushButton", "QPushButton"}));
  }

  // The POP3 password and the OAuth2 client secret, both sealed with the machine key.
  void passwordNeverShowsWhatItCannotOpen() {
    TManagerMachine Machine;
    {
      // An account saved on another machine: its secrets are sealed with another key.
      Machine.Root.WriteFile("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
      TDmInOut Other(Machine.DataDir);
      Other.dbAccounts.Append();
      Other.dbAccounts.FieldByName("AccountName").SetAsString("Moved");
      Other.dbAccounts.FieldByName("Pop3Password").SetAsString("elsewhere");
      Other.dbAccounts.FieldByName("Pop3AuthMethod").SetAsInteger(Pop3AuthOAuth2);
      Other.dbAccounts.FieldByName(OAuthClientSecretFieldName).SetAsString("client-elsewhere");
      Other.SaveTables();
    }
    Machine.Root.WriteFile("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    QLineEdit* Secret = D.gbSignIn->edClientSecret;
    TMemTable& Accounts = Program->DmInOut->dbAccounts;
    TModalAnswers Answers;
    // Untouched: the boxes are empty and the stored values stay exactly as they were.
    Answers.Then([&](QWidget&) {
      Later([&] { D.butOK->click(); });
      QCOMPARE(D.edPassword->text(), QString());
      QCOMPARE(Secret->text(), QString());
      QCOMPARE(Secret->echoMode(), QLineEdit::Password);
      Type(D.edUserName, "moved");
    });
    Program->frmEditAccounts->butEdit->click();
    QVERIFY(Accounts.FieldByName("Pop3Password").IsSealed());
    QVERIFY(Accounts.FieldByName(OAuthClientSecretFieldName).IsSealed());
    Program->DmInOut->SaveTables();
    {
      // Back on the machine that sealed them, they open as they were.
      Machine.Root.WriteFile("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
      TDmInOut Original(Machine.DataDir);
      QCOMPARE(Text(Original.dbAccounts, "Pop3Password"), QString("elsewhere"));
      QCOMPARE(Text(Original.dbAccounts, OAuthClientSecretFieldName), QString("client-elsewhere"));
      QCOMPARE(Text(Original.dbAccounts, "Pop3UserName"), QString("moved"));
      Machine.Root.WriteFile("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
    }
    // Typed: the new values replace them (the password box is open again with
    // password sign-in).
    Answers.Then([&](QWidget&) {
      Later([&] { D.butOK->click(); });
      Type(Secret, "client-fresh");
      QVERIFY(!Secret->displayText().contains("fresh"));
      QVERIFY(!D.edPassword->isEnabled());
      D.gbSignIn->cbAuthMethod->setCurrentIndex(D.gbSignIn->cbAuthMethod->findData(Pop3AuthPassword));
      Type(D.edPassword, "fresh");
    });
    Program->frmEditAccounts->butEdit->click();
    QCOMPARE(Text(Accounts, "Pop3Password"), QString("fresh"));
    QCOMPARE(Text(Accounts, OAuthClientSecretFieldName), QString("client-fresh"));
    // Untouched on this machine: the secret stays as it is, and is sealed in the file.
    Answers.Then([&](QWidget&) {
      Later([&] { D.butOK->click(); });
      Type(D.edUserName, "again");
    });
    Program->frmEditAccounts->butEdit->click();
    QCOMPARE(Text(Accounts, OAuthClientSecretFieldName), QString("client-fresh"));
    Program->DmInOut->SaveTables();
    QVERIFY(testkit::ReadFile(Machine.DataDir + AccountsFileName).find("client-fresh") == std::string::npos);
    TDmInOut Saved(Machine.DataDir);
    QCOMPARE(Text(Saved.dbAccounts, OAuthClientSecretFieldName), QString("client-fresh"));
  }

  void implicitTlsMovesTheStandardPort() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TfrmEditAccounts& E = *Program->frmEditAccounts;
    TModalAnswers Answers;
    QStringList Ports;
    Answers.Then([&](QWidget&) {
      QComboBox& Security = *D.gbSecure->cbSecurity;
      QVERIFY(D.gbSecure->cbxVerifyCert->isChecked());  // on by default
      Security.setCurrentIndex(Security.findData(2));
      Ports << D.edPop3Port->text();
      Security.setCurrentIndex(Security.findData(1));
      Ports << D.edPop3Port->text();
      // A port of the site's own choice stays where it is.
      Type(D.edPop3Port, "1110");
      Security.setCurrentIndex(Security.findData(2));
      Ports << D.edPop3Port->text();
      Type(D.edPop3Port, "995");
      Type(D.gbSecure->edCertSHA256, "AB:CD");
      Later([&] { D.butOK->click(); });
    });
    E.butAdd->click();
    QCOMPARE(Ports, QStringList({"995", "110", "1110"}));
    QCOMPARE(Field(Dm.dbAccounts, "Pop3Security"), 2);
    QCOMPARE(Field(Dm.dbAccounts, "Pop3Port"), 995);
    QCOMPARE(QString::fromStdString(Dm.dbAccounts.FieldByName("Pop3CertSHA256").AsString()), QString("AB:CD"));
    // The internal server: 25 <-> 465, and its sign-in.
    Answers.Then([&](QWidget&) {
      QComboBox& Security = *E.gbSecure->cbSecurity;
      Security.setCurrentIndex(Security.findData(2));
      Ports << E.edSMTPPort->text();
      Security.setCurrentIndex(Security.findData(0));
      Ports << E.edSMTPPort->text();
      Type(E.edAuthUser, "relay");
      Type(E.edAuthPassword, "relay-secret");
      QCOMPARE(E.edAuthPassword->echoMode(), QLineEdit::Password);
      Later([&] { E.butClose->click(); });
    });
    Program->frmMain->ButAccounts->click();
    QCOMPARE(Ports.mid(3), QStringList({"465", "25"}));
    QCOMPARE(Field(Dm.dbSystem, "SMTPSecurity"), 0);
    QCOMPARE(QString::fromStdString(Dm.dbSystem.FieldByName("SMTPAuthUser").AsString()), QString("relay"));
    QCOMPARE(QString::fromStdString(Dm.dbSystem.FieldByName("SMTPAuthPassword").AsString()), QString("relay-secret"));
  }

  void timedSaveInTheMiddleOfAnEdit() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TModalAnswers Answers;
    AddAccount(*Program, Answers, {.Name = "One", .SendTo = {"a1"}});
    AddAccount(*Program, Answers, {.Name = "Two", .SendTo = {"b1", "b2"}});
    Dm.dbAccounts.First();
    Answers.Then([&](QWidget&) {
      Type(D.edAccountName, "One, renamed");
      // The timer fires while the dialog is open: the pending edit is posted and saved.
      Program->frmMain->tmrAutoScanTimer();
      Later([&] { D.butCancel->click(); });
    });
    Program->frmEditAccounts->butEdit->click();
    QVERIFY(WaitFor([&] { return !Program->frmMain->Busy(); }));
    QCOMPARE(QString::fromStdString(Dm.dbAccounts.FieldByName("AccountName").AsString()), QString("One, renamed"));
    TDmInOut Saved(Machine.DataDir);
    QCOMPARE(QString::fromStdString(Saved.dbAccounts.FieldByName("AccountName").AsString()), QString("One, renamed"));
    // The send-to file holds every account's addresses, not only the filtered ones.
    QCOMPARE(SendTo(Saved.dbSendAddresses),
             (std::vector<std::pair<int, std::string>>{{2, "a1"}, {3, "b1"}, {3, "b2"}}));
  }

  void serverSettingsActAtOnce() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmEditAccounts& E = *Program->frmEditAccounts;
    TModalAnswers Answers;
    Answers.Then([&](QWidget&) {
      Later([&] { E.butClose->click(); });
      QCOMPARE(E.edSMTPPort->text(), QString("25"));
      QCOMPARE(E.seMaxMessageSize->value(), DefaultMaxMessageSizeMB);
      // One connection per message unless asked.
      QVERIFY(!E.cbxKeepConnection->isChecked());
      QCOMPARE(E.cbxKeepConnection->text(), QString("Keep SMTP Connection Between Messages"));
      E.seMaxMessageSize->setValue(25);
      Type(E.edSMTPServer, "mail.office.local");
      // No port 0 nor an empty one, as torvane-config: the row keeps the port, and
      // Close says why it does not close.
      Type(E.edSMTPPort, "0");
      QCOMPARE(Field(Dm.dbSystem, "SMTPPort"), 25);
    });
    Answers.ThenOk();
    Answers.Then([&](QWidget&) {
      Later([&] { E.butClose->click(); });
      QCOMPARE(E.focusWidget(), static_cast<QWidget*>(E.edSMTPPort));
      Type(E.edSMTPPort, "2525");
      E.cbxRunAsService->click();
      E.cbxLogActions->click();
      E.cbxKeepConnection->click();
    });
    Program->frmMain->ButAccounts->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Answers.Seen, QStringList({"Edit Accounts",
                                         "0 is not a valid value for field 'Port'. The allowed range is 1 to 65535",
                                         "Edit Accounts"}));
    QCOMPARE(QString::fromStdString(Dm.dbSystem.FieldByName("ExchangeServer").AsString()), QString("mail.office.local"));
    QCOMPARE(Field(Dm.dbSystem, "SMTPPort"), 2525);
    QVERIFY(Dm.dbSystem.FieldByName("CheckAsService").AsBoolean());
    QVERIFY(Dm.dbSystem.FieldByName("CheckLog").AsBoolean());
    QCOMPARE(Field(Dm.dbSystem, "MaxMessageSize"), 25);
    QVERIFY(Dm.dbSystem.FieldByName("SMTPKeepConnection").AsBoolean());
    // "Run As Service" reaches the timer at once: a tick starts nothing.
    Program->frmMain->tmrAutoScanTimer();
    QVERIFY(!Program->frmMain->Busy());
    // Nothing reached the file yet.
    TDmInOut Saved(Machine.DataDir);
    QCOMPARE(Saved.dbSystem.RecordCount(), 0);
  }

  // "Keep SMTP Connection Between Messages" shows the stored setting, and what the box
  // says reaches the settings file at the next save.
  void keepConnectionShowsAndStoresTheSetting() {
    TManagerMachine Machine;
    {
      TDmInOut Setup(Machine.DataDir);
      Setup.dbSystem.Edit();
      Setup.dbSystem.FieldByName("SMTPKeepConnection").SetAsBoolean(true);
      Setup.SaveTables();
    }
    auto Program = StartProgram();
    TfrmEditAccounts& E = *Program->frmEditAccounts;
    TModalAnswers Answers;
    Answers.Then([&](QWidget&) {
      Later([&] { E.butClose->click(); });
      QVERIFY(E.cbxKeepConnection->isChecked());
      QVERIFY(!E.cbxKeepConnection->toolTip().isEmpty());
      E.cbxKeepConnection->click();
    });
    Program->frmMain->ButAccounts->click();
    QVERIFY(Answers.AllAnswered());
    Program->DmInOut->SaveTables();
    TDmInOut Saved(Machine.DataDir);
    QVERIFY(!Saved.dbSystem.FieldByName("SMTPKeepConnection").AsBoolean());
    QVERIFY(!Saved.dbSystem.FieldByName("SMTPKeepConnection").IsNull());
  }

  // "Unresolved Mail To" takes an address or a user name; a value the check refuses
  // never reaches the settings row, and the dialog does not close on it.
  void unresolvedToTakesOnlyAnAddress() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmEditAccounts& E = *Program->frmEditAccounts;
    TModalAnswers Answers;
    const QStringList Refused = {"post master", "<postmaster@office.local>", "@office.local", "postmaster@",
                                 "a@b@office.local"};
    QStringList Kept;
    Answers.Then([&](QWidget&) {
      QVERIFY(E.edUnresolvedTo->text().isEmpty());
      QVERIFY(!E.edUnresolvedTo->placeholderText().isEmpty());
      Type(E.edUnresolvedTo, "postmaster");
      Kept << Text(Dm.dbSystem, "UnresolvedTo");
      Type(E.edUnresolvedTo, "postmaster@office.local");
      Kept << Text(Dm.dbSystem, "UnresolvedTo");
      Later([&] { E.butClose->click(); });
      for (const QString& Value : Refused) {
        Type(E.edUnresolvedTo, Value);
        QVERIFY2(Text(Dm.dbSystem, "UnresolvedTo") != Value, qPrintable(Value));
        QVERIFY2(E.edUnresolvedTo->toolTip().contains("'Unresolved Mail To'"), qPrintable(Value));
      }
    });
    Answers.ThenOk();  // the error box: the dialog stays
    Answers.Then([&](QWidget& Modal) {
      Later([&] { E.butClose->click(); });
      QCOMPARE(&Modal, static_cast<QWidget*>(&E));
      QCOMPARE(E.focusWidget(), static_cast<QWidget*>(E.edUnresolvedTo));
      // Emptied: the setting is cleared.
      Type(E.edUnresolvedTo, "");
      Kept << Text(Dm.dbSystem, "UnresolvedTo");
      Type(E.edUnresolvedTo, "unresolved@office.local");
    });
    Program->frmMain->ButAccounts->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Kept, QStringList({"postmaster", "postmaster@office.local", ""}));
    QCOMPARE(Answers.Seen.size(), 3);
    QVERIFY(Answers.Seen[1].contains("'a@b@office.local' is neither"));
    Dm.SaveTables();
    TDmInOut Saved(Machine.DataDir);
    QCOMPARE(Text(Saved.dbSystem, "UnresolvedTo"), QString("unresolved@office.local"));
    // Shown again as stored.
    Answers.Then([&](QWidget&) {
      Later([&] { E.butClose->click(); });
      QCOMPARE(E.edUnresolvedTo->text(), QString("unresolved@office.local"));
    });
    Program->frmMain->ButAccounts->click();
    QVERIFY(Answers.AllAnswered());
  }

  // A refused OK or Close names the box as the user sees it (its label), the values it
  // takes and the value given, in torvane-config's words for the same value (which
  // names the column instead); the box to fix has the focus.
  void refusalsNameWhatTheUserSees() {
    struct TCase {
      bool Details;  // the account dialog (else the server settings)
      QLineEdit* (*Box)(TManagerProgram&);
      QString Typed, Fix;
      QString Shown;
      QString Label, Column;  // the same refusal from torvane-config names Column for Label
    };
    auto Pop3Port = [](TManagerProgram& P) { return P.frmAccountDetails->edPop3Port; };
    auto TokenURL = [](TManagerProgram& P) { return P.frmAccountDetails->gbSignIn->edTokenURL; };
    auto SMTPPort = [](TManagerProgram& P) { return P.frmEditAccounts->edSMTPPort; };
    auto Unresolved = [](TManagerProgram& P) { return P.frmEditAccounts->edUnresolvedTo; };
    const QString PortRange = "is not a valid value for field 'Port'. The allowed range is 1 to 65535";
    const TCase Cases[] = {
        {true, Pop3Port, "0", "110", "0 " + PortRange, "Port", "Pop3Port"},
        {true, Pop3Port, "65536", "110", "65536 " + PortRange, "Port", "Pop3Port"},
        {true, Pop3Port, "", "110", "'Port' must not be empty", "Port", "Pop3Port"},
        {true, TokenURL, "http://id.example/token", "",
         "The Token URL must be an https address (plain http only on this machine's loopback address): "
         "http://id.example/token",
         "Token URL", "OAuthTokenURL"},
        {false, SMTPPort, "0", "25", "0 " + PortRange, "Port", "SMTPPort"},
        {false, SMTPPort, "70000", "25", "70000 " + PortRange, "Port", "SMTPPort"},
        {false, SMTPPort, "", "25", "'Port' must not be empty", "Port", "SMTPPort"},
        {false, Unresolved, "a@b@office.local", "",
         "'Unresolved Mail To' takes a mail address (user@domain) or a user name of the local domain; "
         "'a@b@office.local' is neither",
         "Unresolved Mail To", "UnresolvedTo"},
    };
    TManagerMachine Machine;
    {
      testkit::ToolProcess Add("torvane-config", {"account", "add", "AccountName=Office"});
      QCOMPARE(Add.Wait(std::chrono::seconds(30)), 0);
    }
    for (const TCase& C : Cases) {
      const QString Name = C.Shown;
      auto Program = StartProgram();
      QLineEdit* Box = C.Box(*Program);
      TModalAnswers Answers;
      bool Focused = false;
      QDialog* Dialog = C.Details ? static_cast<QDialog*>(Program->frmAccountDetails.get())
                                  : static_cast<QDialog*>(Program->frmEditAccounts.get());
      Answers.Then([&](QWidget&) {
        Later([&] { C.Details ? Program->frmAccountDetails->butOK->click() : Program->frmEditAccounts->butClose->click(); });
        if (C.Details) Choose(Program->frmAccountDetails->gbSignIn->cbAuthMethod, Pop3AuthOAuth2);
        Type(Box, C.Typed);
      });
      Answers.ThenOk();  // the error box
      Answers.Then([&](QWidget& Modal) {
        Focused = &Modal == Dialog && Modal.focusWidget() == Box;
        Type(Box, C.Fix);
        Later([Dialog] { Dialog->accept(); });
      });
      if (C.Details)
        Program->frmEditAccounts->butEdit->click();
      else
        Program->frmMain->ButAccounts->click();
      QVERIFY2(Answers.AllAnswered(), qPrintable(Name));
      QCOMPARE(Answers.Seen.size(), 3);
      QCOMPARE(Answers.Seen[1], C.Shown);
      QVERIFY2(Focused, qPrintable(Name));

      // torvane-config refuses the same value in the same words, naming the column.
      const std::string Assignment = (C.Column + "=" + C.Typed).toStdString();
      testkit::ToolProcess Config("torvane-config", C.Details ? std::vector<std::string>{"account", "set", "2", Assignment}
                                                              : std::vector<std::string>{"settings", "set", Assignment});
      QVERIFY2(Config.Wait(std::chrono::seconds(30)) != 0, qPrintable(Name));
      QString Expected = C.Shown;
      Expected.replace(C.Label, C.Column);
      QVERIFY2(QString::fromStdString(Config.Err()).contains(Expected),
               qPrintable(Name + " / torvane-config: " + QString::fromStdString(Config.Err())));
    }
  }

  // Every dialog at its own size (the default font): no label, caption or
  // placeholder is cut, on every page of the account dialog too; the OAuth2 account
  // shows the longest texts (a provider's scope and endpoints, the note).
  void nothingIsCutOff() {
    TManagerMachine Machine;
    {
      TDmInOut Setup(Machine.DataDir);
      Setup.dbAccounts.Append();
      for (const auto& [Name, Value] : {std::pair{"AccountName", "Microsoft"}, {"Pop3AuthMethod", "1"},
                                        {"OAuthProvider", "2"}, {"OAuthClientID", "office-client"},
                                        {"OAuthTokenURL", "https://token.example/"}})
        Setup.dbAccounts.FieldByName(Name).SetAsString(Value);
      Setup.SaveTables();
    }
    auto Program = StartProgram();
    TModalAnswers Answers;
    QStringList Cut;
    auto Look = [&Cut](QWidget& Window) {
      for (QWidget* W : Window.findChildren<QWidget*>()) {
        if (!W->isVisible()) continue;
        const QString Where = Window.windowTitle() + ": " + W->metaObject()->className() + " ";
        if (auto* Label = qobject_cast<QLabel*>(W); Label && !Label->wordWrap() && !Label->text().isEmpty()) {
          if (Label->width() < Label->minimumSizeHint().width()) Cut << Where + Label->text();
        } else if (auto* Edit = qobject_cast<QLineEdit*>(W); Edit && !Edit->placeholderText().isEmpty()) {
          if (Edit->text().isEmpty() &&
              PlaceholderRoom(*Edit) < Edit->fontMetrics().horizontalAdvance(Edit->placeholderText()))
            Cut << Where + Edit->placeholderText();
        } else if (auto* Button = qobject_cast<QAbstractButton*>(W); Button && !Button->text().isEmpty()) {
          if (Button->width() < Button->minimumSizeHint().width()) Cut << Where + Button->text();
        }
      }
    };
    Answers.Then([&](QWidget& Window) {
      Later([&] { Program->frmEditAccounts->butClose->click(); });
      Look(Window);
    });
    Answers.Then([&](QWidget&) {
      TfrmAccountDetails& D = *Program->frmAccountDetails;
      Later([&] { D.butCancel->click(); });
      for (int Page = 0; Page < D.tabPages->count(); ++Page) {
        D.tabPages->setCurrentIndex(Page);
        Look(D);
      }
    });
    Answers.Then([&](QWidget& Window) {
      Later([&] { Program->frmSchedule->accept(); });
      Look(Window);
    });
    Program->frmMain->ButAccounts->click();
    Program->frmEditAccounts->butEdit->click();
    Program->frmMain->ButSchedule->click();
    QVERIFY(Answers.AllAnswered());
    Program->frmMain->show();
    Look(*Program->frmMain);
    QVERIFY2(Cut.isEmpty(), qPrintable(Cut.join("\n")));
  }

  void scheduleFollowsTheControlsAtOnce() {
    TManagerMachine Machine("rasapi_sim");
    Machine.Ras.WritePhoneBook("system.pbk", nlohmann::json::array({dialtest::SimEntry("Office"), dialtest::SimEntry("Home")}));
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmSchedule& S = *Program->frmSchedule;
    QTimer& Timer = *Program->frmMain->tmrAutoScan;
    TModalAnswers Answers;
    Answers.Then([&](QWidget&) {
      QCOMPARE(S.windowTitle(), QString("Schedule Pop3 Access"));
      QCOMPARE(S.seMinutes->value(), 5);
      QVERIFY(!Timer.isActive());
      S.cbxSchedule->click();
      // The row holds the new state before the timer is armed from it.
      QVERIFY(Timer.isActive());
      QCOMPARE(Timer.interval(), 300000);
      S.seMinutes->stepUp();
      QCOMPARE(Timer.interval(), 360000);
      S.seMinutes->stepBy(20000);
      QCOMPARE(S.seMinutes->value(), 10080);
      QCOMPARE(Timer.interval(), 10080 * 60000);
      S.seMinutes->stepBy(-20000);
      QCOMPARE(S.seMinutes->value(), 1);
      QCOMPARE(Timer.interval(), 60000);
      S.cbxSchedule->click();
      QVERIFY(!Timer.isActive());
      S.cbxDialOnDemand->click();
      QCOMPARE(S.cbRasList->count(), 2);
      S.cbRasList->setCurrentIndex(1);
      emit S.cbRasList->textActivated(S.cbRasList->currentText());
      Later([&] { S.butClose->click(); });
    });
    Program->frmMain->ButSchedule->click();
    QCOMPARE(Field(Dm.dbSystem, "Schedule"), 1);
    QVERIFY(!Dm.dbSystem.FieldByName("CheckSchedule").AsBoolean());
    QVERIFY(Dm.dbSystem.FieldByName("RASEnabled").AsBoolean());
    QCOMPARE(QString::fromStdString(Dm.dbSystem.FieldByName("RASConnection").AsString()), QString("Home"));
    // Shown again: the list is not doubled, and any name can be typed.
    Answers.Then([&](QWidget&) {
      QCOMPARE(S.cbRasList->count(), 2);
      QCOMPARE(S.cbRasList->currentText(), QString("Home"));
      S.cbRasList->lineEdit()->selectAll();
      QTest::keyClicks(S.cbRasList->lineEdit(), "Not listed");
      Later([&] { S.butClose->click(); });
    });
    Program->frmMain->ButSchedule->click();
    QCOMPARE(QString::fromStdString(Dm.dbSystem.FieldByName("RASConnection").AsString()), QString("Not listed"));
    QVERIFY(Answers.AllAnswered());
  }
};

std::unique_ptr<QObject> MakeDialogsTest() { return std::make_unique<TDialogsTest>(); }

#include "DialogsTest.moc"
