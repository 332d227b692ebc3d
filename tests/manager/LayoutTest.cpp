// Keyboard and size: the Tab order of every page of the account dialog (a table), Tab
// reaching every control of every dialog, Enter and a double click on an account, the
// focus on a field that is missing, and every window fitting a 1366 x 768 screen with a
// 32-pixel panel (ctest runs this suite at 100 % and again at 125 %).
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <map>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/FormMain.h"
#include "manager/FormSchedule.h"
#include "manager/FormViewLog.h"
#include "manager/ManagerProgram.h"
#include "manager/SecureConnectionBox.h"
#include "manager/SignInBox.h"

using namespace mgrtest;

namespace {

// The controls Tab visits from the focused one until it is back there (at most 80).
QList<QWidget*> TabWalk(QWidget& Window) {
  QList<QWidget*> Walk;
  QWidget* Start = QApplication::focusWidget();
  if (!Start) return Walk;
  Walk << Start;
  for (int Step = 0; Step < 80; ++Step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* Now = QApplication::focusWidget();
    if (!Now || Now == Start || !Window.isAncestorOf(Now)) break;
    Walk << Now;
  }
  return Walk;
}

// Every control of Page a user can Tab to (shown, enabled, taking Tab focus).
QSet<QWidget*> Tabbable(QWidget& Page) {
  QSet<QWidget*> Result;
  for (QWidget* W : Page.findChildren<QWidget*>())
    if (W->isVisibleTo(&Page) && W->isEnabled() && (W->focusPolicy() & Qt::TabFocus) && !W->focusProxy())
      Result.insert(W);
  return Result;
}

QStringList Names(const QList<QWidget*>& Widgets, const std::map<QWidget*, QString>& Known) {
  QStringList Result;
  for (QWidget* W : Widgets) {
    const auto It = Known.find(W);
    Result << (It != Known.end() ? It->second : QString(W->metaObject()->className()) + ":" + W->objectName());
  }
  return Result;
}

// The height a window may have on 1366 x 768 with a 32-pixel panel, less a title bar.
constexpr int ScreenWidth = 1366;
constexpr int UsableHeight = 768 - 32 - 40;

}  // namespace

class TLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void accountDialogTabOrder_data() {
    QTest::addColumn<int>("Page");
    QTest::addColumn<bool>("OAuth2");
    QTest::addColumn<QStringList>("Order");
    // A new account's address line (above the pages) comes round after the tabs.
    const QStringList End{"OK", "Cancel", "tabs", "E-mail Address", "Find Settings"};
    QTest::newRow("Account") << 0 << false
                             << QStringList{"Account Name", "Pop3 Server", "Port", "User Name", "Password",
                                            "Remote Domain Name", "Local Domain Name", "Keep Username",
                                            "Keep Messages On Server", "days", "Send To", "Add", "Remove"} + End;
    QTest::newRow("Secure Connection") << 1 << false
                                       << QStringList{"Security", "Verify", "CA file", "Fingerprint"} + End;
    QTest::newRow("Sign-in, password") << 2 << false << QStringList{"Sign In With", "Check Account"} + End;
    QTest::newRow("Sign-in, OAuth2") << 2 << true
                                     << QStringList{"Sign In With", "Provider", "Client ID", "Client Secret",
                                                    "Scope", "Authorization URL", "Token URL",
                                                    "Device URL", "Sign In", "Check Account"} + End;
  }

  void accountDialogTabOrder() {
    QFETCH(int, Page);
    QFETCH(bool, OAuth2);
    QFETCH(QStringList, Order);
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    const std::map<QWidget*, QString> Known{
        {D.edAccountName, "Account Name"}, {D.edPop3Server, "Pop3 Server"}, {D.edPop3Port, "Port"},
        {D.edUserName, "User Name"}, {D.edPassword, "Password"}, {D.edRemoteDomain, "Remote Domain Name"},
        {D.edLocalDomain, "Local Domain Name"}, {D.rgForwardMethod->button(0), "Keep Username"},
        {D.rgForwardMethod->button(1), "Send to a list of users"}, {D.cbxKeepMessages, "Keep Messages On Server"},
        {D.cbKeepTime, "days"}, {D.lbSendTo, "Send To"}, {D.butAdd, "Add"}, {D.butRemove, "Remove"},
        {D.butOK, "OK"}, {D.butCancel, "Cancel"}, {D.tabPages->tabBar(), "tabs"},
        {D.edEmailAddress, "E-mail Address"}, {D.butFindSettings, "Find Settings"},
        {D.gbSecure->cbSecurity, "Security"}, {D.gbSecure->cbxVerifyCert, "Verify"},
        {D.gbSecure->edCAFile, "CA file"}, {D.gbSecure->edCertSHA256, "Fingerprint"},
        {D.gbSignIn->cbAuthMethod, "Sign In With"}, {D.gbSignIn->cbProvider, "Provider"},
        {D.gbSignIn->edClientID, "Client ID"}, {D.gbSignIn->edClientSecret, "Client Secret"},
        {D.gbSignIn->edTenant, "Tenant"}, {D.gbSignIn->edScope, "Scope"},
        {D.gbSignIn->edAuthURL, "Authorization URL"}, {D.gbSignIn->edTokenURL, "Token URL"},
        {D.gbSignIn->edDeviceURL, "Device URL"}, {D.gbSignIn->butUsePresets, "Use Presets"},
        {D.gbSignIn->butSignIn, "Sign In"}, {D.gbSignIn->butCheck, "Check Account"}};
    TModalAnswers Answers;
    QStringList Walked;
    QSet<QWidget*> Missed;
    Answers.Then([&](QWidget&) {
      if (OAuth2) Choose(D.gbSignIn->cbAuthMethod, 1);
      D.tabPages->setCurrentIndex(Page);
      QApplication::setActiveWindow(&D);
      QWidget* First = nullptr;
      for (QWidget* W = D.tabPages->tabBar()->nextInFocusChain(); W != D.tabPages->tabBar(); W = W->nextInFocusChain())
        if (D.tabPages->currentWidget()->isAncestorOf(W) && W->isVisible() && W->isEnabled() &&
            (W->focusPolicy() & Qt::TabFocus)) {
          First = W;
          break;
        }
      QVERIFY(First);
      First->setFocus(Qt::TabFocusReason);
      const QList<QWidget*> Walk = TabWalk(D);
      Walked = Names(Walk, Known);
      // Tab reaches every control of the page.
      Missed = Tabbable(*D.tabPages->currentWidget());
      for (QWidget* W : Walk) Missed.remove(W);
      Later([&D] { D.reject(); });
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());
    // A radio group is one stop: Tab goes to its checked button.
    QVERIFY2(Walked == Order, qPrintable(Walked.join(", ")));
    QVERIFY2(Missed.isEmpty(), qPrintable(Names(Missed.values(), Known).join(", ")));
  }

  // Tab reaches every control of the other dialogs too, and comes round.
  void otherDialogsTabEverywhere() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TModalAnswers Answers;
    for (QDialog* Dialog : {static_cast<QDialog*>(Program->frmEditAccounts.get()),
                            static_cast<QDialog*>(Program->frmSchedule.get())}) {
      QSet<QWidget*> Missed;
      int Steps = 0;
      Answers.Then([&](QWidget&) {
        QApplication::setActiveWindow(Dialog);
        if (!QApplication::focusWidget()) Dialog->nextInFocusChain()->setFocus(Qt::TabFocusReason);
        const QList<QWidget*> Walk = TabWalk(*Dialog);
        Steps = int(Walk.size());
        Missed = Tabbable(*Dialog);
        for (QWidget* W : Walk) Missed.remove(W);
        Later([Dialog] { Dialog->accept(); });
      });
      Dialog->exec();
      QVERIFY2(Missed.isEmpty(), qPrintable(Dialog->windowTitle() + ": " + Names(Missed.values(), {}).join(", ")));
      QVERIFY(Steps > 3);
    }
  }

  // Enter and a double click on an account open it for editing; Enter adds nothing.
  void enterAndDoubleClickEditTheAccount() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmEditAccounts& Accounts = *Program->frmEditAccounts;
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TDmInOut& Dm = *Program->DmInOut;
    TModalAnswers Answers;
    for (const char* Name : {"First", "Second"}) {
      Answers.Then([&D, Name](QWidget&) {
        Type(D.edAccountName, Name);
        Later([&D] { D.butOK->click(); });
      });
      Accounts.butAdd->click();
    }
    QStringList Opened;
    for (const char* How : {"Enter", "Return", "double click"}) {
      Answers.Then([&](QWidget&) {
        QApplication::setActiveWindow(&Accounts);
        QVERIFY(!Accounts.butAdd->isDefault());
        Accounts.lbAccounts->setFocus();
        Accounts.lbAccounts->setCurrentIndex(Accounts.lbAccounts->model()->index(1, 0));
        const QString Way = How;
        Later([&, Way] {
          Answers.Then([&, Way](QWidget&) {
            Opened << Way + ": " + D.edAccountName->text();
            Later([&D] { D.reject(); });
          });
          if (Way == "double click") {
            const QRect Item = Accounts.lbAccounts->visualRect(Accounts.lbAccounts->currentIndex());
            // A double click: a click, then the second press that the system reports as double.
            QTest::mouseClick(Accounts.lbAccounts->viewport(), Qt::LeftButton, {}, Item.center());
            QTest::mouseDClick(Accounts.lbAccounts->viewport(), Qt::LeftButton, {}, Item.center());
          } else {
            QTest::keyClick(Accounts.lbAccounts, Way == "Enter" ? Qt::Key_Enter : Qt::Key_Return);
          }
          Later([&Accounts] { Accounts.accept(); });
        });
      });
      Accounts.exec();
    }
    QVERIFY2(Opened == QStringList({"Enter: Second", "Return: Second", "double click: Second"}), qPrintable(Opened.join(", ")));
    QCOMPARE(Dm.dbAccounts.RecordCount(), 2);
  }

  // A field left empty that must be filled moves the focus to it, on its page.
  void missingFieldTakesTheFocus() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TModalAnswers Answers;
    QWidget* Focused = nullptr;
    int PageShown = -1;
    Answers.Then([&](QWidget&) {
      QApplication::setActiveWindow(&D);
      Type(D.edPop3Port, "");
      D.tabPages->setCurrentIndex(2);
      Later([&D] { D.butOK->click(); });
    });
    Answers.ThenOk();  // the box with the reason
    Answers.Then([&](QWidget&) {
      // Back in the account dialog, once the box has gone.
      Later([&] {
        Focused = D.focusWidget();
        PageShown = D.tabPages->currentIndex();
        D.reject();
      });
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Answers.Seen.size(), 3);
    QVERIFY2(Answers.Seen[1].contains("Port"), qPrintable(Answers.Seen[1]));
    QCOMPARE(PageShown, 0);
    QCOMPARE(Focused, static_cast<QWidget*>(D.edPop3Port));
  }

  // Every window fits 1366 x 768 with a 32-pixel panel, at this run's scale.
  void everyWindowFitsASmallScreen() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmViewLog Log(QString::fromStdString(Machine.DataDir + "TVN.log"));
    const double Scale = qApp->primaryScreen()->devicePixelRatio();
    QStringList Sizes;
    // The account dialog on an account, as Edit opens it (its boxes show the row's values).
    TMemTable& Accounts = Program->DmInOut->dbAccounts;
    Accounts.Append();
    Accounts.Post();
    Accounts.Edit();
    for (QWidget* Window : {static_cast<QWidget*>(Program->frmMain.get()),
                            static_cast<QWidget*>(Program->frmEditAccounts.get()),
                            static_cast<QWidget*>(Program->frmAccountDetails.get()),
                            static_cast<QWidget*>(Program->frmSchedule.get()), static_cast<QWidget*>(&Log)}) {
      Window->show();
      QVERIFY(QTest::qWaitForWindowExposed(Window));
      Shoot(*Window, Window->windowTitle());
      if (Window == Program->frmAccountDetails.get())
        for (int Page = 1; Page < Program->frmAccountDetails->tabPages->count(); ++Page) {
          Program->frmAccountDetails->tabPages->setCurrentIndex(Page);
          Shoot(*Window, Window->windowTitle() + " " + QString::number(Page + 1));
        }
      const QSize Device = Window->size() * Scale;
      Sizes << QString("%1 %2x%3").arg(Window->windowTitle()).arg(Device.width()).arg(Device.height());
      QVERIFY2(Device.width() <= ScreenWidth && Device.height() <= UsableHeight, qPrintable(Sizes.last()));
      Window->hide();
    }
    qInfo("%s at scale %.2f", qPrintable(Sizes.join(", ")), Scale);
  }

  // Adding a mailbox: the address line above the pages, the findings under it and the
  // longest words the check gives (a refused certificate with its fingerprint, and the
  // offer to trust it) make the dialog taller; on every page it still fits.
  void addingAMailboxFitsASmallScreen() {
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    const double Scale = qApp->primaryScreen()->devicePixelRatio();
    TModalAnswers Answers;
    QStringList Sizes;
    bool Fits = true;
    Answers.Then([&](QWidget&) {
      // Cancel, however the checks below end (a dialog left open would hang the test).
      const TClickOnLeave Cancel(D.butCancel);
      QVERIFY(D.pnlAddress->isVisible());
      D.labFound->setText("Found pop.mail.yahoo.com:995, TLS, in Torvane's table of providers (Yahoo). Yahoo needs "
                          "an app password. The check failed; the Sign-in page below says why.");
      D.labFound->show();
      D.gbSignIn->labResult->setText(
          "Error while connecting to ann@yahoo.com: POP3 server pop.mail.yahoo.com:995: certificate for "
          "pop.mail.yahoo.com not trusted (unknown CA): set \"CA File\" or \"Certificate\" on the Secure Connection "
          "page (the server's SHA-256 is A0:B8:16:19:DB:5B:A7:FA:70:F7:31:A8:59:80:00:5C:66:9B:85:04:41:BB:47:E6:C5:"
          "50:F4:9B:B8:0B:81:AB)");
      D.gbSignIn->butTrustCert->show();
      for (int Page = 0; Page < D.tabPages->count(); ++Page) {
        D.tabPages->setCurrentIndex(Page);
        QApplication::processEvents();
        Shoot(D, "Adding " + QString::number(Page + 1));
        const QSize Device = D.size() * Scale;
        Sizes << QString("page %1 %2x%3").arg(Page + 1).arg(Device.width()).arg(Device.height());
        Fits = Fits && Device.width() <= ScreenWidth && Device.height() <= UsableHeight;
      }
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());
    QVERIFY2(Fits, qPrintable(Sizes.join(", ")));
    qInfo("adding: %s at scale %.2f", qPrintable(Sizes.join(", ")), Scale);
  }
};

std::unique_ptr<QObject> MakeLayoutTest() { return std::make_unique<TLayoutTest>(); }

#include "LayoutTest.moc"
