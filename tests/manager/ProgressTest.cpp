// Honest results and a run in view: the end-of-run words when mailboxes could not be
// read, where a run stands while it goes (status line, tray tip), Stop against a real
// Dovecot, and the log window.
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "manager/FormMain.h"
#include "manager/FormViewLog.h"
#include "manager/ManagerProgram.h"
#include "manager/ScanReportText.h"
#include "support/ConfigFiles.h"
#include "support/Dovecot.h"
#include "support/Loopback.h"
#include "support/Pop3TestServer.h"
#include "support/SmtpTestServer.h"

using namespace mgrtest;

namespace {

const QString PartText = "Your Accounts have been updated.\n\nThere were %1 new email messages in %2 mailboxes.";

std::string Subject(const std::string& Message) {
  std::smatch Match;
  return std::regex_search(Message, Match, std::regex("Subject: ([^\r\n]*)")) ? Match[1].str() : std::string();
}

}  // namespace

class TProgressTest : public QObject {
  Q_OBJECT

 private slots:
  void reportTexts() {
    using TFailure = TThreadScanMailBoxes::TAccountFailure;
    QCOMPARE(FailureText({}), std::string());
    QCOMPARE(FailureText({{"Office", "pop.office.test:110: -ERR [AUTH] Authentication failed."}}),
             std::string("1 mailbox could not be read: Office (pop.office.test:110: -ERR [AUTH] Authentication failed.)."));
    const std::vector<TFailure> Five{{"A", "a down"}, {"B", "b down"}, {"C", "c down"}, {"D", "d"}, {"E", "e"}};
    QCOMPARE(FailureText(Five),
             std::string("5 mailboxes could not be read: A (a down); B (b down); C (c down); and 2 more (see View Log)."));

    TScanProgress P;
    QCOMPARE(ProgressText(P, 0), std::string("Running..."));
    P.AccountIndex = 2;
    P.AccountCount = 3;
    P.AccountName = "Office";
    P.MessageCount = 40;
    P.MessagesListed = 52;
    P.MessagesDone = 16;
    QCOMPARE(ProgressText(P, 0), std::string("Office: signing in - account 2 of 3, 16 of 52 messages in all"));
    P.MessageIndex = 5;
    QCOMPARE(ProgressText(P, 4000), std::string("Office: message 5 of 40 - account 2 of 3, 16 of 52 messages in all"));
    QCOMPARE(ProgressText(P, 3 * 1024 * 1024 + 100 * 1024),
             std::string("Office: message 5 of 40 (3.1 MB so far) - account 2 of 3, 16 of 52 messages in all"));
  }

  // Two mailboxes cannot be reached, one can: the box keeps the two lines and adds
  // which could not be read and why; the status line says the same.
  void failedMailboxesAreNamed() {
    TManagerMachine Machine;
    testkit::Pop3TestServer Pop3;
    testkit::SmtpTestServer Smtp;
    Pop3.AddMessage("From: a@example.com\r\nTo: office@example.com\r\nSubject: one\r\n\r\nfirst\r\n");
    testkit::TAccount Good, Shop, Home;
    Good.Name = "Office";
    Good.Port = Pop3.Port();
    Shop.Name = "Shop";
    Shop.Port = testkit::FreeLoopbackPort();
    Shop.User = "shop";  // mailboxes of their own: one host and one user are one mailbox
    Home.Name = "Home";
    Home.Port = testkit::FreeLoopbackPort();
    Home.User = "home";
    testkit::WriteConfiguration(Machine.DataDir, {Shop, Good, Home}, "127.0.0.1", Smtp.Port());
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    TModalAnswers Answers;
    Answers.ThenOk();
    Main.butScan->click();
    QVERIFY(WaitFor([&] { return !Main.Busy(); }));
    QCOMPARE(Answers.Seen.size(), 1);
    const QStringList Parts = Answers.Seen[0].split("\n\n");
    QCOMPARE(Parts.size(), 3);
    QCOMPARE(Parts[0] + "\n\n" + Parts[1], PartText.arg(1).arg(3));
    QVERIFY2(Parts[2].startsWith("2 mailboxes could not be read: Shop ("), qPrintable(Parts[2]));
    QVERIFY2(Parts[2].contains("; Home ("), qPrintable(Parts[2]));
    QVERIFY2(Parts[2].contains(QString::number(Shop.Port)), qPrintable(Parts[2]));
    QCOMPARE(Main.labFailures->text(), Parts[2]);
    QVERIFY(!Main.labFailures->isHidden());
    QCOMPARE(Main.TrayIcon->toolTip(), "Torvane: " + Parts[2]);
    Shoot(Main, "after a run with failed mailboxes");
    // A run that reads them all says exactly the two lines, and the line goes.
    testkit::WriteConfiguration(Machine.DataDir, {Good}, "127.0.0.1", Smtp.Port());
    auto Again = StartProgram();
    Answers.ThenOk();
    Again->frmMain->butScan->click();
    QVERIFY(WaitFor([&] { return !Again->frmMain->Busy(); }));
    QCOMPARE(Answers.Seen.last(), PartText.arg(0).arg(1));
    QVERIFY(Again->frmMain->labFailures->isHidden());
  }

  // A 200-message run against Dovecot, watched and stopped half way: the status line
  // and the tray tip name the account and the message; Stop ends the run after the
  // message in hand, with QUIT, so every message is either delivered once (and gone
  // from the server) or still on the server.
  void stopHalfWayAgainstDovecot() {
    if (const std::string Why = testkit::Dovecot::Unavailable(); !Why.empty())
      QSKIP(qPrintable(QString::fromStdString("Dovecot interop skipped: " + Why)));
    TManagerMachine Machine;
    testkit::Dovecot Server("office", "secret");
    const std::string Filler(4000, 'x');
    for (int I = 1; I <= 200; ++I)
      Server.AddMessage("From: a@example.com\r\nTo: office@example.com\r\nSubject: m" + std::to_string(I) +
                        "\r\n\r\n" + Filler + "\r\n");
    testkit::SmtpTestServer Smtp;
    testkit::TAccount Account;
    Account.Name = "Office";
    Account.Port = Server.Port();
    Account.User = "office";
    testkit::WriteConfiguration(Machine.DataDir, {Account}, "127.0.0.1", Smtp.Port());
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    TModalAnswers Answers;
    Answers.ThenOk();
    QVERIFY(!Main.butStop->isEnabled());
    Main.butScan->click();
    QVERIFY(Main.butStop->isEnabled());
    const QRegularExpression Shown("^Office: message (\\d+) of 200 - account 1 of 1, (\\d+) of 200 messages in all$");
    QVERIFY(WaitFor([&] {
      const auto Match = Shown.match(Main.labLastRun->text());
      return Match.hasMatch() && Match.captured(1).toInt() >= 20;
    }));
    QCOMPARE(Main.TrayIcon->toolTip(), "Torvane: " + Main.labLastRun->text());
    Shoot(Main, "a run under way");
    Main.butStop->click();
    QVERIFY(WaitFor([&] { return !Main.Busy(); }, 60000));
    const std::size_t Delivered = Smtp.MessageCount();
    QVERIFY2(Delivered >= 20 && Delivered < 200, qPrintable(QString::number(Delivered)));
    QCOMPARE(Answers.Seen.size(), 1);
    QVERIFY2(Answers.Seen[0].startsWith(PartText.arg(Delivered).arg(1) + "\n\nThe scan was stopped"),
             qPrintable(Answers.Seen[0]));
    // Every message once: delivered, or still waiting.
    std::multiset<std::string> Seen;
    for (const auto& Message : Smtp.Messages()) Seen.insert(Subject(Message.Data));
    QVERIFY(Server.WaitMessageCount(200 - Delivered, std::chrono::seconds(10)));
    for (const std::string& Message : Server.Messages()) Seen.insert(Subject(Message));
    QCOMPARE(Seen.size(), std::size_t{200});
    QCOMPARE(std::set<std::string>(Seen.begin(), Seen.end()).size(), std::size_t{200});
    QVERIFY(Machine.Log().find("Scan Done. Results: New Messages: " + std::to_string(Delivered)) != std::string::npos);
  }

  // The log window shows the last megabyte from a whole line on, and follows what is
  // appended; it is reached from the main window and from the tray menu.
  void viewLogShowsTheEndAndFollows() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmMain& Main = *Program->frmMain;
    const std::string Path = Machine.DataDir + "TVN.log";
    {
      std::ofstream Log(Path, std::ios::binary);
      for (int I = 1; I <= 40000; ++I) Log << "2024-05-01 10:00:00\tline " << I << " of a long log\r\n";
    }
    QVERIFY(std::filesystem::file_size(Path) > 1024 * 1024);
    QVERIFY(!Main.ViewLogWindow());
    Main.ViewLog1->trigger();
    TfrmViewLog* Window = Main.ViewLogWindow();
    QVERIFY(Window && Window->isVisible());
    const QStringList Lines = Window->memLog->toPlainText().split('\n');
    QCOMPARE(Lines.last(), QString("2024-05-01 10:00:00\tline 40000 of a long log"));
    QVERIFY2(Lines.first().startsWith("2024-05-01 10:00:00\tline "), qPrintable(Lines.first()));
    QVERIFY(Window->memLog->toPlainText().size() <= TfrmViewLog::TailBytes);
    QVERIFY(Lines.size() > 20000);
    QVERIFY(Lines.size() < 40000);
    { std::ofstream(Path, std::ios::app | std::ios::binary) << "2024-05-01 10:00:01\tScan Done. Results: New\r\n"; }
    QVERIFY(WaitFor([&] { return Window->memLog->toPlainText().endsWith("\tScan Done. Results: New"); }, 10000));
    // From the main window: the same window again.
    Window->hide();
    Main.butViewLog->click();
    QCOMPARE(Main.ViewLogWindow(), Window);
    QVERIFY(Window->isVisible());
    // A log started afresh is read from its start.
    { std::ofstream(Path, std::ios::trunc | std::ios::binary) << "2024-05-02 09:00:00\tfresh\r\n"; }
    QVERIFY(WaitFor([&] { return Window->memLog->toPlainText() == "2024-05-02 09:00:00\tfresh"; }, 10000));
  }
};

std::unique_ptr<QObject> MakeProgressTest() { return std::make_unique<TProgressTest>(); }

#include "ProgressTest.moc"
