// Nothing lost without asking: ending the program with unsaved edits (Exit, the close
// box, the end of the desktop session), deleting an account (asked, files gone with
// the save), and Cancel on a new account that "Sign In..." had already saved.
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/FormMain.h"
#include "manager/ManagerProgram.h"
#include "support/TempRoot.h"

using namespace mgrtest;

namespace {

// Answers a message box with the button of that standard kind, or the one so named.
TModalAnswers::TAnswer Press(QMessageBox::StandardButton Kind, const QString& Named = QString()) {
  return [Kind, Named](QWidget& Modal) {
    auto* Box = qobject_cast<QMessageBox*>(&Modal);
    if (!Box) return qobject_cast<QDialog*>(&Modal)->reject();
    QAbstractButton* Button = Kind != QMessageBox::NoButton ? Box->button(Kind) : nullptr;
    for (QAbstractButton* Each : Box->buttons())
      if (!Named.isEmpty() && Each->text() == Named) Button = Each;
    QVERIFY(Button);
    Later([Button] { Button->click(); });
  };
}

int SavedAccounts(const std::string& DataDir) {
  TDmInOut Saved(DataDir);
  return Saved.dbAccounts.RecordCount();
}

std::string FileOf(const std::string& DataDir, const char* Pattern, int Id) {
  std::string Path = DataDir + Pattern;
  return Path.replace(Path.find("{}"), 2, std::to_string(Id));
}

const char* const AccountFiles[] = {"TVN_OAuth_{}.json", "TVN_Ledger_{}.db", "TVN_OAuth_{}.lock"};

}  // namespace

class TKeepingTest : public QObject {
  Q_OBJECT

 private slots:
  // Every way out asks when an edit is unsaved: Save keeps it, Discard drops it, Cancel
  // keeps the program. The Close button saves without asking.
  void endingAsksAboutUnsavedEdits_data() {
    QTest::addColumn<QString>("Way");
    QTest::addColumn<int>("Answer");  // a QMessageBox::StandardButton; NoButton: nothing asked
    QTest::addColumn<bool>("Ends");
    QTest::addColumn<int>("Saved");
    QTest::newRow("tray Exit, Save") << "exit" << int(QMessageBox::Save) << true << 1;
    QTest::newRow("tray Exit, Discard") << "exit" << int(QMessageBox::Discard) << true << 0;
    QTest::newRow("tray Exit, Cancel") << "exit" << int(QMessageBox::Cancel) << false << 0;
    QTest::newRow("close box, Save") << "close box" << int(QMessageBox::Save) << true << 1;
    QTest::newRow("close box, Discard") << "close box" << int(QMessageBox::Discard) << true << 0;
    QTest::newRow("close box, Cancel") << "close box" << int(QMessageBox::Cancel) << false << 0;
    QTest::newRow("session end, Save") << "session" << int(QMessageBox::Save) << true << 1;
    QTest::newRow("session end, Cancel") << "session" << int(QMessageBox::Cancel) << false << 0;
    QTest::newRow("session end, no question allowed") << "session, no asking" << int(QMessageBox::NoButton) << true << 1;
    QTest::newRow("Close button saves") << "Close" << int(QMessageBox::NoButton) << true << 1;
  }

  void endingAsksAboutUnsavedEdits() {
    QFETCH(QString, Way);
    QFETCH(int, Answer);
    QFETCH(bool, Ends);
    QFETCH(int, Saved);
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    bool Closed = false;
    Main.OnClosed = [&] { Closed = true; };
    TModalAnswers Answers;
    AddAccount(*Program, Answers, {.Name = "Office", .Server = "pop.office.test", .User = "office"});
    QVERIFY(Program->DmInOut->HasUnsavedChanges());
    Main.show();
    if (Answer != QMessageBox::NoButton) Answers.Then(Press(QMessageBox::StandardButton(Answer)));
    bool MayEnd = false;
    if (Way == "exit")
      Main.Exit1->trigger();
    else if (Way == "close box")
      Main.close();
    else if (Way == "session")
      MayEnd = Main.MayEnd(true);
    else if (Way == "session, no asking")
      MayEnd = Main.MayEnd(false);
    else
      Main.ButClose->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Answers.Seen.size(), Answer != QMessageBox::NoButton ? 2 : 1);
    if (Answer != QMessageBox::NoButton) QCOMPARE(Answers.Seen.last(), QString::fromUtf8(TfrmMain::SaveQuestion));
    QCOMPARE(Way.startsWith("session") ? MayEnd : Closed, Ends);
    QCOMPARE(Main.isVisible(), !Ends || Way.startsWith("session"));
    QCOMPARE(SavedAccounts(Machine.DataDir), Saved);
  }

  // Nothing changed (or all saved, as a scan saves first): the program ends unasked,
  // also right after a first start that made the settings row.
  void noQuestionWithoutUnsavedEdits() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    bool Closed = false;
    Main.OnClosed = [&] { Closed = true; };
    TModalAnswers Answers;
    QVERIFY(!Program->DmInOut->HasUnsavedChanges());
    // Opening an account and cancelling uses up an id: that is an edit worth keeping.
    Answers.ThenReject();
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Program->DmInOut->HasUnsavedChanges());
    Program->DmInOut->SaveTables();
    // A value typed and typed back is no change.
    Program->DmInOut->dbSystem.Edit();
    Program->DmInOut->dbSystem.FieldByName("ExchangeServer").SetAsString("x");
    QVERIFY(Program->DmInOut->HasUnsavedChanges());
    Program->DmInOut->dbSystem.FieldByName("ExchangeServer").SetAsString("");
    QVERIFY(!Program->DmInOut->HasUnsavedChanges());
    Main.Exit1->trigger();
    QVERIFY(Closed);
    QCOMPARE(Answers.Seen, QStringList({"Account Details"}));
  }

  // Delete names the account and asks; Cancel keeps it. The account's files go with
  // the save that drops its row, not before: Discard at the end keeps both.
  void deleteAsksAndItsFilesGoWithTheSave_data() {
    QTest::addColumn<bool>("SaveAtEnd");
    QTest::newRow("saved") << true;
    QTest::newRow("discarded") << false;
  }

  void deleteAsksAndItsFilesGoWithTheSave() {
    QFETCH(bool, SaveAtEnd);
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    TfrmEditAccounts& Accounts = *Program->frmEditAccounts;
    TModalAnswers Answers;
    AddAccount(*Program, Answers, {.Name = "Office", .Server = "pop.office.test", .User = "office"});
    Program->DmInOut->SaveTables();
    const int Id = Program->DmInOut->dbAccounts.FieldByName("AccountID").AsInteger();
    for (const char* Name : AccountFiles) std::ofstream(FileOf(Machine.DataDir, Name, Id)) << "office";
    Accounts.lbAccounts->setCurrentIndex(Accounts.lbAccounts->model()->index(0, 0));

    Answers.Then(Press(QMessageBox::Cancel));
    Accounts.butDelete->click();
    QCOMPARE(Answers.Seen.last(), TfrmEditAccounts::DeleteQuestion("Office"));
    QVERIFY(Answers.Seen.last().contains("\"Office\""));
    QCOMPARE(Program->DmInOut->dbAccounts.RecordCount(), 1);

    Answers.Then(Press(QMessageBox::NoButton, "Delete"));
    Accounts.butDelete->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Program->DmInOut->dbAccounts.RecordCount(), 0);
    for (const char* Name : AccountFiles) QVERIFY(std::filesystem::exists(FileOf(Machine.DataDir, Name, Id)));

    bool Closed = false;
    Main.OnClosed = [&] { Closed = true; };
    Answers.Then(Press(SaveAtEnd ? QMessageBox::Save : QMessageBox::Discard));
    Main.Exit1->trigger();
    QVERIFY(Closed);
    QCOMPARE(SavedAccounts(Machine.DataDir), SaveAtEnd ? 0 : 1);
    for (const char* Name : AccountFiles)
      QCOMPARE(std::filesystem::exists(FileOf(Machine.DataDir, Name, Id)), !SaveAtEnd);
  }

  // "Sign In..." saves the new account before it signs in (and the sign-in leaves a
  // token). Cancel then means no account: row, saved row and token go again.
  void cancelUndoesANewAccountThatSignInSaved() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TDmInOut& Dm = *Program->DmInOut;
    TfrmAccountDetails& Details = *Program->frmAccountDetails;
    TModalAnswers Answers;
    AddAccount(*Program, Answers, {.Name = "Office", .Server = "pop.office.test", .User = "office"});
    Dm.SaveTables();
    int NewId = 0;
    Answers.Then([&](QWidget&) {
      Type(Details.edAccountName, "Signed");
      NewId = Dm.dbAccounts.FieldByName("AccountID").AsInteger();
      // What SignInClick does first, then the token the sign-in writes.
      Dm.SaveTables();
      std::ofstream(FileOf(Machine.DataDir, "TVN_OAuth_{}.json", NewId)) << "token";
      // More typing after the sign-in, then Cancel.
      Type(Details.edUserName, "changed");
      Later([&] { Details.butCancel->click(); });
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());
    QVERIFY(NewId > 0);
    QCOMPARE(Dm.dbAccounts.RecordCount(), 1);
    QCOMPARE(Text(Dm.dbAccounts, "AccountName"), QString("Office"));
    QCOMPARE(SavedAccounts(Machine.DataDir), 1);
    QVERIFY(!std::filesystem::exists(FileOf(Machine.DataDir, "TVN_OAuth_{}.json", NewId)));
    QVERIFY(!Dm.HasUnsavedChanges());
  }
};

std::unique_ptr<QObject> MakeKeepingTest() { return std::make_unique<TKeepingTest>(); }

#include "KeepingTest.moc"
