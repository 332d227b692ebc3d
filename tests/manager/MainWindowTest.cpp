// Main window: start-up, the timer rules, scans by button and by timer, their
// completion, the busy guard, saving and leaving, the tray behaviour.
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "manager/FormMain.h"
#include "manager/ManagerProgram.h"
#include "support/ConfigFiles.h"
#include "support/Pop3TestServer.h"
#include "support/SmtpTestServer.h"
#include "support/TempRoot.h"
#include "support/ToolProcess.h"

using namespace mgrtest;

namespace {

// Settings written to the data folder before the program starts.
void WriteSettings(const std::string& DataDir, bool CheckSchedule, int Schedule, bool CheckAsService = false,
                   bool CheckLog = true) {
  TDmInOut Dm(DataDir);
  Dm.dbSystem.Edit();
  Dm.dbSystem.FieldByName("CheckSchedule").SetAsBoolean(CheckSchedule);
  Dm.dbSystem.FieldByName("Schedule").SetAsInteger(Schedule);
  Dm.dbSystem.FieldByName("CheckAsService").SetAsBoolean(CheckAsService);
  Dm.dbSystem.FieldByName("CheckLog").SetAsBoolean(CheckLog);
  Dm.SaveTables();
}

bool ButtonsEnabled(const TfrmMain& Main) {
  return Main.butScan->isEnabled() && Main.ButAccounts->isEnabled() && Main.ButSchedule->isEnabled() &&
         Main.ButClose->isEnabled();
}

bool ButtonsDisabled(const TfrmMain& Main) {
  return !Main.butScan->isEnabled() && !Main.ButAccounts->isEnabled() && !Main.ButSchedule->isEnabled() &&
         !Main.ButClose->isEnabled();
}

const char ScanDoneLine[] = "Scan Done. Results:";

}  // namespace

class TMainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void firstStartWithEmptyTables() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    for (const char* File : {AccountsFileName, SendAddressesFileName, SettingsFileName})
      QVERIFY2(std::filesystem::exists(Machine.DataDir + File), File);
    // The settings row now exists with its defaults and Schedule 5; the scheduler is off.
    QCOMPARE(Program->DmInOut->dbSystem.RecordCount(), 1);
    QCOMPARE(Program->DmInOut->dbSystem.FieldByName("Schedule").AsInteger(), 5);
    QVERIFY(!Main.tmrAutoScan->isActive());
    QCOMPARE(Main.tmrAutoScan->interval(), 5 * 60000);
    // Hidden at start, with its status panel and buttons as they start.
    QVERIFY(!Main.isVisible());
    QCOMPARE(Main.windowTitle(), QString("Torvane"));
    QCOMPARE(Main.labLastRun->text(), QString("Last Run: Never Run"));
    QCOMPARE(Main.labAccountsTested->text(), QString("Accounts: 0"));
    QCOMPARE(Main.LabMessagesTransfered->text(), QString("Messages: 0"));
    QStringList Captions;
    for (QToolButton* Button : {Main.butScan, Main.ButAccounts, Main.ButSchedule, Main.ButClose})
      Captions << Button->text();
    QCOMPARE(Captions, QStringList({"Scan Mailboxes", "Edit Accounts", "Schedule", "Close"}));
    QStringList Menu;
    for (QAction* Item : Main.pmTrayMenu->actions()) Menu << (Item->isSeparator() ? "-" : Item->text());
    QCOMPARE(Menu, QStringList({"Check for update", "Restore", "View Log", "-", "Exit"}));
    QCOMPARE(Main.TrayIcon->contextMenu(), Main.pmTrayMenu);
    QVERIFY(!Main.TrayIcon->icon().isNull());
    QVERIFY(Main.TrayIcon->toolTip().isEmpty());
  }

  void unreadableTableEndsTheStart() {
    TManagerMachine Machine;
    WriteSettings(Machine.DataDir, true, 5);
    const std::string Damaged = "{ this is not a table";
    Machine.Root.WriteFile(std::filesystem::path(Machine.DataDir + AccountsFileName).lexically_relative(Machine.Root.Dir()).string(), Damaged);
    std::string Message;
    try {
      StartProgram();
    } catch (const std::exception& Error) {
      Message = Error.what();
    }
    QVERIFY2(Message.find(AccountsFileName) != std::string::npos, Message.c_str());
    // Nothing was written over the file it could not read.
    QCOMPARE(testkit::ReadFile(Machine.DataDir + AccountsFileName), Damaged);
  }

  void scheduleArmsTimer_data() {
    QTest::addColumn<bool>("CheckSchedule");
    QTest::addColumn<int>("Schedule");
    QTest::addColumn<bool>("Active");
    QTest::addColumn<int>("Interval");
    QTest::addColumn<int>("Stored");
    QTest::newRow("on, 10 minutes") << true << 10 << true << 600000 << 10;
    QTest::newRow("on, 0 becomes 5") << true << 0 << true << 300000 << 5;
    QTest::newRow("off, 0 becomes 5") << false << 0 << false << 300000 << 5;
    QTest::newRow("off, one week") << false << 10080 << false << 604800000 << 10080;
    QTest::newRow("on, beyond a timer's reach") << true << 65535 << true << INT_MAX << 65535;
  }

  void scheduleArmsTimer() {
    QFETCH(bool, CheckSchedule);
    QFETCH(int, Schedule);
    TManagerMachine Machine;
    WriteSettings(Machine.DataDir, CheckSchedule, Schedule);
    auto Program = StartProgram();
    QTEST(Program->frmMain->tmrAutoScan->isActive(), "Active");
    QTEST(Program->frmMain->tmrAutoScan->interval(), "Interval");
    QTEST(static_cast<int>(Program->DmInOut->dbSystem.FieldByName("Schedule").AsInteger()), "Stored");
    // The replacement 5 is posted in memory and reaches the file only with a save.
    QCOMPARE(Program->DmInOut->dbSystem.State(), TDataSetState::dsBrowse);
  }

  void timedScanShowsNoBoxAndWaitsAgain() {
    TManagerMachine Machine;
    WriteSettings(Machine.DataDir, true, 7);
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    TModalAnswers Answers;
    Main.tmrAutoScan->setInterval(3600000);
    Main.tmrAutoScanTimer();
    QVERIFY(Main.Busy());
    QVERIFY(ButtonsDisabled(Main));
    QCOMPARE(Main.labLastRun->text(), QString("Running..."));
    QVERIFY(WaitFor([&] { return !Main.Busy(); }));
    QVERIFY(ButtonsEnabled(Main));
    QVERIFY2(Answers.Seen.isEmpty(), qPrintable(Answers.Seen.join("|")));
    QVERIFY(Main.labLastRun->text().startsWith("Last Run: "));
    QVERIFY(Main.labLastRun->text() != "Last Run: Never Run");
    QCOMPARE(Main.labAccountsTested->text(), QString("Accounts: 0"));
    QCOMPARE(Main.LabMessagesTransfered->text(), QString("Messages: 0"));
    QCOMPARE(Machine.LogCount("Waiting for 7 minutes before next request."), 1);
    QCOMPARE(Machine.LogCount(ScanDoneLine), 1);
    // The timer runs again, from the full interval.
    QVERIFY(Main.tmrAutoScan->isActive());
    QVERIFY(Main.tmrAutoScan->remainingTime() > 3500000);
  }

  void timerTickWithRunAsServiceDoesNothing() {
    TManagerMachine Machine;
    WriteSettings(Machine.DataDir, true, 5, /*CheckAsService=*/true);
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    TModalAnswers Answers;
    Main.tmrAutoScanTimer();
    QVERIFY(!Main.Busy());
    QCOMPARE(Main.labLastRun->text(), QString("Last Run: Never Run"));
    QVERIFY(Main.tmrAutoScan->isActive());
    QVERIFY(Answers.Seen.isEmpty());
    QCOMPARE(Machine.Log(), std::string());
  }

  void buttonScanShowsResultAndHoldsTheTimerOff() {
    TManagerMachine Machine;
    WriteSettings(Machine.DataDir, true, 5);
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    TModalAnswers Answers;
    bool DisabledWhileOpen = false, BusyWhileOpen = false;
    Answers.Then([&](QWidget& Box) {
      // The completion message is up: the buttons are still off, and a tick starts no run.
      DisabledWhileOpen = ButtonsDisabled(Main);
      BusyWhileOpen = Main.Busy();
      Main.tmrAutoScanTimer();
      qobject_cast<QDialog*>(&Box)->accept();
    });
    Main.butScan->click();
    QVERIFY(WaitFor([&] { return !Main.Busy(); }));
    QCOMPARE(Answers.Seen,
             QStringList({"Your Accounts have been updated.\n\nThere were 0 new email messages in 0 mailboxes."}));
    QVERIFY(DisabledWhileOpen);
    QVERIFY(BusyWhileOpen);
    QVERIFY(ButtonsEnabled(Main));
    QCOMPARE(Machine.LogCount(ScanDoneLine), 1);
    QCOMPARE(Machine.LogCount("Waiting for 5 minutes before next request."), 1);
    // A second click scans again.
    Answers.ThenOk();
    Main.butScan->click();
    QVERIFY(WaitFor([&] { return !Main.Busy() && Answers.Seen.size() == 2; }));
    QCOMPARE(Machine.LogCount(ScanDoneLine), 2);
  }

  void scanFromManagerDeliversMail() {
    TManagerMachine Machine;
    testkit::Pop3TestServer Pop3;
    testkit::SmtpTestServer Smtp;
    Pop3.AddMessage("From: a@example.com\r\nTo: office@example.com\r\nSubject: one\r\n\r\nfirst\r\n");
    Pop3.AddMessage("From: b@example.com\r\nTo: office@example.com\r\nSubject: two\r\n\r\nsecond\r\n");
    testkit::TAccount Account;
    Account.Port = Pop3.Port();
    testkit::WriteConfiguration(Machine.DataDir, {Account}, "127.0.0.1", Smtp.Port());
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    TModalAnswers Answers;
    Answers.ThenOk();
    Main.butScan->click();
    QVERIFY(WaitFor([&] { return !Main.Busy(); }));
    QCOMPARE(Answers.Seen,
             QStringList({"Your Accounts have been updated.\n\nThere were 2 new email messages in 1 mailboxes."}));
    QCOMPARE(Main.labAccountsTested->text(), QString("Accounts: 1"));
    QCOMPARE(Main.LabMessagesTransfered->text(), QString("Messages: 2"));
    QCOMPARE(Smtp.MessageCount(), std::size_t{2});
    QVERIFY(Smtp.Messages()[0].Data.find("X-POP3-Connector: Torvane V1.0") != std::string::npos);
    QCOMPARE(Pop3.MessageCount(), std::size_t{0});
  }

  void failedSaveStartsNoRun() {
    TManagerMachine Machine;
    WriteSettings(Machine.DataDir, true, 5);
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    // The settings file's place is taken by a folder: the save cannot replace it.
    std::filesystem::remove(Machine.DataDir + SettingsFileName);
    std::filesystem::create_directory(Machine.DataDir + SettingsFileName);
    TModalAnswers Answers;
    Answers.ThenOk();
    Main.butScan->click();
    QCOMPARE(Answers.Seen.size(), 1);
    QVERIFY2(Answers.Seen[0].contains("Cannot create file"), qPrintable(Answers.Seen[0]));
    QVERIFY(Answers.Seen[0].contains(SettingsFileName));
    QVERIFY(!Main.Busy());
    QVERIFY(ButtonsEnabled(Main));
    QCOMPARE(Main.labLastRun->text(), QString("Last Run: Never Run"));
    // A timed attempt shows the same box and switches the timer on again.
    Answers.ThenOk();
    Main.tmrAutoScanTimer();
    QCOMPARE(Answers.Seen.size(), 2);
    QVERIFY(Main.tmrAutoScan->isActive());
    QVERIFY(!Main.Busy());
    // Close cannot save either: the window stays, the program goes on.
    bool Closed = false;
    Main.OnClosed = [&] { Closed = true; };
    Main.show();
    Answers.ThenOk();
    Main.ButClose->click();
    QCOMPARE(Answers.Seen.size(), 3);
    QVERIFY(!Closed);
    QVERIFY(Main.isVisible());
    QVERIFY(Machine.LogCount(ScanDoneLine) == 0);
  }

  // Exit with an edit asks first (KeepingTest has every way out); Discard loses it.
  void leavingSavesOnlyWithClose_data() {
    QTest::addColumn<bool>("WithClose");
    QTest::newRow("Close saves") << true;
    QTest::newRow("Exit, Discard loses the edit") << false;
  }

  void leavingSavesOnlyWithClose() {
    QFETCH(bool, WithClose);
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    bool Closed = false;
    Main.OnClosed = [&] { Closed = true; };
    Program->DmInOut->dbSystem.Edit();
    Program->DmInOut->dbSystem.FieldByName("ExchangeServer").SetAsString("mail.office.test");
    Main.show();
    TModalAnswers Answers;
    Answers.Then([](QWidget& Modal) {
      QAbstractButton* Discard = qobject_cast<QMessageBox*>(&Modal)->button(QMessageBox::Discard);
      Later([Discard] { Discard->click(); });
    });
    if (WithClose)
      Main.ButClose->click();
    else
      Main.Exit1->trigger();
    QCOMPARE(Answers.Seen.size(), WithClose ? 0 : 1);
    QVERIFY(Closed);
    QVERIFY(!Main.isVisible());
    TDmInOut Saved(Machine.DataDir);
    QCOMPARE(QString::fromStdString(Saved.dbSystem.FieldByName("ExchangeServer").AsString()),
             WithClose ? QString("mail.office.test") : QString());
  }

  void trayTogglesTheWindow() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    auto Activate = [&](QSystemTrayIcon::ActivationReason Reason) { emit Main.TrayIcon->activated(Reason); };
    // A single click does nothing where double clicks arrive.
    Activate(QSystemTrayIcon::Trigger);
    QVERIFY(!Main.isVisible());
    Activate(QSystemTrayIcon::DoubleClick);
    QVERIFY(Main.isVisible());
    Activate(QSystemTrayIcon::DoubleClick);
    QVERIFY(!Main.isVisible());
    Main.Restore1->trigger();
    QVERIFY(Main.isVisible());
    // Minimising hides it to the tray; a double click brings it back un-minimised.
    Main.showMinimized();
    QVERIFY(WaitFor([&] { return !Main.isVisible(); }, 5000));
    Activate(QSystemTrayIcon::DoubleClick);
    QVERIFY(Main.isVisible());
    QVERIFY(!Main.isMinimized());
  }

  // Without a tray host at start the window is shown and minimises as any window; the
  // program keeps looking. A tray that appears takes the program as usual (the window
  // stays until it is minimised, then hides to the tray); one that goes away brings a
  // hidden window back.
  void withoutATrayTheWindowIsShown() {
    TManagerMachine Machine;
    {
      auto Program = StartProgram();
      TfrmMain& Main = *Program->frmMain;
      Main.TrayAvailable = [] { return true; };
      Main.StartVisible();
      QVERIFY(!Main.isVisible());
      QVERIFY(Main.HidesToTray());
    }
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    bool Tray = false;
    int Looks = 0;
    Main.TrayAvailable = [&] {
      ++Looks;
      return Tray;
    };
    Main.StartVisible();
    QVERIFY(Main.isVisible());
    QVERIFY(!Main.HidesToTray());
    Main.showMinimized();
    QVERIFY(WaitFor([&] { return Main.isMinimized(); }, 5000));
    // The hiding would come with the next events: none comes.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(Main.isVisible());
    QVERIFY(Main.isMinimized());
    Main.Restore1->trigger();
    QVERIFY(!Main.isMinimized());
    // Still looking, and a tray appears.
    const int Before = Looks;
    QVERIFY(WaitFor([&] { return Looks > Before; }, TfrmMain::TrayWatchMs * 3));
    Tray = true;
    QVERIFY(WaitFor([&] { return Main.HidesToTray(); }, TfrmMain::TrayWatchMs * 3));
    QVERIFY(Main.isVisible());
    QVERIFY(Main.TrayIcon->isVisible());
    Main.showMinimized();
    QVERIFY(WaitFor([&] { return !Main.isVisible(); }, 5000));
    // The tray goes: the window comes back.
    Tray = false;
    QVERIFY(WaitFor([&] { return Main.isVisible() && !Main.isMinimized(); }, TfrmMain::TrayWatchMs * 3));
    QVERIFY(!Main.HidesToTray());
  }

  // A user who may not read the data directory (outside its group): from the
  // autostart entry the program ends at once with status 0 and one journal line, and
  // shows nothing; started by hand it shows a box that names the group and the
  // command an administrator runs.
  void userOutsideTheGroup() {
    TManagerMachine Machine;
    const std::string Dir = Machine.DataDir;
    { TDmInOut Setup(Dir); Setup.SaveTables(); }
    // The journal of the test machine is a file the program may write to.
    Machine.Root.WriteFile("var/log/torvane/eventlog", "");
    const std::string Journal = (Machine.Root.Dir() / "var/log/torvane/eventlog").string();
    std::filesystem::permissions(Machine.Root.Dir(), std::filesystem::perms(0755));
    for (const char* Folder : {"var", "var/log", "var/log/torvane"})
      std::filesystem::permissions(Machine.Root.Dir() / Folder, std::filesystem::perms(0755));
    std::filesystem::permissions(Journal, std::filesystem::perms(0666));
    // Root's folder, of the group "mail": an ordinary user may not enter it.
    if (const group* Mail = ::getgrnam("mail"); Mail && ::geteuid() == 0) QCOMPARE(::chown(Dir.c_str(), 0, Mail->gr_gid), 0);
    ::chmod(Dir.c_str(), ::geteuid() == 0 ? 0770 : 0);
    struct stat S {};
    QCOMPARE(::stat(Dir.c_str(), &S), 0);
    const std::string Group = ::getgrgid(S.st_gid)->gr_name;
    const std::string User = ::geteuid() == 0 ? ::getpwuid(65534)->pw_name : ::getpwuid(::geteuid())->pw_name;
    const std::string Fix = "adduser " + User + " " + Group;

    {
      testkit::ToolProcess AtLogIn("TorvaneManager", {"--autostart"}, true);
      QCOMPARE(AtLogIn.Wait(std::chrono::seconds(60)), 0);
      // No box, and not its text either.
      QVERIFY2(AtLogIn.Err().find("cannot be read") == std::string::npos, AtLogIn.Err().c_str());
    }
    const QStringList Lines = QString::fromStdString(testkit::ReadFile(Journal)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(Lines.size(), 1);
    QVERIFY2(Lines[0].startsWith("TorvaneManager["), qPrintable(Lines[0]));
    QVERIFY2(Lines[0].contains(QString::fromStdString(Dir + " cannot be read (Permission denied)")), qPrintable(Lines[0]));
    QVERIFY2(Lines[0].endsWith(QString::fromStdString(Fix)), qPrintable(Lines[0]));

    {
      testkit::ToolProcess ByHand("TorvaneManager", {}, true);
      // The box waits for the user; its text goes to standard error as well.
      QVERIFY2(ByHand.WaitError("\n\n    " + Fix + "\n", std::chrono::seconds(60)), ByHand.Err().c_str());
      QVERIFY2(ByHand.Err().find(Dir + " cannot be read by the user " + User + " (Permission denied)") != std::string::npos,
               ByHand.Err().c_str());
      QVERIFY2(ByHand.Err().find("It belongs to the group " + Group + ".") != std::string::npos, ByHand.Err().c_str());
    }
    QCOMPARE(QString::fromStdString(testkit::ReadFile(Journal)).count('\n'), 1);
    ::chmod(Dir.c_str(), 0755);
  }

  void timerLogLineFollowsLogActions() {
    TManagerMachine Machine;
    WriteSettings(Machine.DataDir, true, 5, false, /*CheckLog=*/false);
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    Main.WriteLog("not written");
    QCOMPARE(Machine.LogCount("not written"), 0);
    // The in-memory row counts, saved or not.
    Program->DmInOut->dbSystem.Edit();
    Program->DmInOut->dbSystem.FieldByName("CheckLog").SetAsBoolean(true);
    Main.WriteLog("written");
    QCOMPARE(Machine.LogCount("written"), 1);
  }
};

std::unique_ptr<QObject> MakeMainWindowTest() { return std::make_unique<TMainWindowTest>(); }

#include "MainWindowTest.moc"
