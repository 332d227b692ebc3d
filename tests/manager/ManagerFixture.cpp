/*
 * Test helpers for the manager suites: a test machine that writes its setup files under a
 * temporary root, reading the activity log, answering modal windows in queued order, optional
 * screenshots, and small input shortcuts. TModalAnswers polls every 10 ms for the active modal
 * widget. Each new one is recorded in Seen and given the next queued answer, or rejected if no
 * answer is queued. Answers run on a later event-loop turn, so one may open the next modal, which
 * a later poll picks up. AddAccount queues one answer per window the account dialogs open, so the
 * answers must be queued in the order those windows appear.
 */
#include "ManagerFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include "config/MemTable.h"
#include "config/etc.h"
#include "engine/log/ActivityLog.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/ManagerProgram.h"
#include "platform/Registry.h"

namespace mgrtest {

TManagerMachine::TManagerMachine(const std::string& RasProvider)
    : Ras(RasProvider), Root(Ras.Root), DataDir(Root.DataDir()) {
  Root.WriteFile("etc/machine-id", "5b1c0d6e7f8a49b2a3c4d5e6f7a8b9c0\n");
  SetDataDir(DataDir);
  SetOnline(true);
}

void TManagerMachine::SetOnline(bool Online) const { Root.WriteFile("etc/torvane/online", Online ? "1" : "0"); }

void TManagerMachine::SetRegistryText(const std::string& Value, const std::string& Text) const {
  using namespace platform::reg;
  TRegKey Key;
  if (RegCreateKeyEx(std::string("\\") + TorvaneKey, KEY_ALL_ACCESS, Key) != ERROR_SUCCESS ||
      RegSetValueEx(Key, Value, REG_SZ, Text) != ERROR_SUCCESS)
    qFatal("cannot write the registry value %s", Value.c_str());
}

std::string TManagerMachine::Log() const { return testkit::ReadFile(ActivityLogPath(DataDir)); }

int TManagerMachine::LogCount(const std::string& Text) const {
  const std::string All = Log();
  int Count = 0;
  // Counts occurrences that do not overlap, because each search resumes after the previous match:
  // "aa" in "aaaa" gives 2, not 3.
  for (auto P = All.find(Text); P != std::string::npos; P = All.find(Text, P + Text.size())) ++Count;
  return Count;
}

// ---------------------------------------------------------------------------
// A window hidden counts as a new one when it is shown again.
bool TModalAnswers::THideWatch::eventFilter(QObject* Watched, QEvent* Event) {
  // Clearing FLast lets Poll treat the same dialog as new when it is shown again. Returning false
  // passes the hide event on.
  if (Event->type() == QEvent::Hide && Watched == FOwner.FLast.data()) FOwner.FLast = nullptr;
  return false;
}

TModalAnswers::TModalAnswers() {
  // The poll runs for as long as this object exists and stops in the destructor.
  QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
  FTimer.start(10);
}

TModalAnswers::~TModalAnswers() { FTimer.stop(); }

void TModalAnswers::Then(TAnswer Answer) { FAnswers.push_back(std::move(Answer)); }

void TModalAnswers::ThenOk() {
  Then([](QWidget& Modal) {
    if (auto* Box = qobject_cast<QMessageBox*>(&Modal)) {
      // Clicks the default button if the box has one, so its own result is used; otherwise it
      // accepts.
      Box->defaultButton() ? Box->defaultButton()->click() : Box->accept();
    } else if (auto* Dialog = qobject_cast<QDialog*>(&Modal)) {
      Dialog->accept();
    }
  });
}

void TModalAnswers::ThenInput(const QString& Text, bool Accept) {
  Then([Text, Accept](QWidget& Modal) {
    auto* Input = qobject_cast<QInputDialog*>(&Modal);
    // A window that is not an input dialog gets rejected in this slot instead of being filled in.
    if (!Input) return qobject_cast<QDialog*>(&Modal)->reject();
    Input->setTextValue(Text);
    Accept ? Input->accept() : Input->reject();
  });
}

void TModalAnswers::ThenAccept() {
  Then([](QWidget& Modal) { qobject_cast<QDialog*>(&Modal)->accept(); });
}

void TModalAnswers::ThenReject() {
  Then([](QWidget& Modal) { qobject_cast<QDialog*>(&Modal)->reject(); });
}

void TModalAnswers::Poll() {
  QWidget* Top = QApplication::activeModalWidget();
  // The same modal as at the last poll has already been recorded and answered.
  if (Top == FLast.data()) return;
  FLast = Top;
  if (!Top) return;
  // The filter resets FLast on hide, so a reused dialog is answered again.
  Top->installEventFilter(&FHideWatch);
  if (auto* Box = qobject_cast<QMessageBox*>(Top))
    Seen << Box->text();
  else
    Seen << Top->windowTitle();
  QPointer<QWidget> Modal(Top);
  // With nothing queued the dialog is rejected, so its modal loop ends and the test does not hang.
  if (FAnswers.empty()) {
    QTimer::singleShot(0, Top, [Modal] {
      if (auto* Dialog = qobject_cast<QDialog*>(Modal.data())) Dialog->reject();
    });
    return;
  }
  TAnswer Answer = std::move(FAnswers.front());
  FAnswers.pop_front();
  // Run outside this timer's own call: an answer may open the next modal window.
  QTimer::singleShot(0, Top, [Modal, Answer] {
    // The QPointer is null if the window was destroyed before this queued call ran.
    if (Modal && Shooting()) {
      auto* Box = qobject_cast<QMessageBox*>(Modal.data());
      Shoot(*Modal, Box ? Box->windowTitle() + " " + Box->text().left(24) : Modal->windowTitle());
    }
    if (Modal) Answer(*Modal);
  });
}

bool Shooting() { return !qEnvironmentVariableIsEmpty("TORVANE_SCREENSHOTS"); }

void Shoot(QWidget& Window, const QString& Name) {
  if (!Shooting()) return;
  QString Test = QTest::currentTestFunction();
  if (const char* Tag = QTest::currentDataTag()) Test += QStringLiteral(" ") + QString::fromUtf8(Tag);
  // Numbered in the order taken within a test, so that two boxes of one title both stay.
  static QString LastTest;
  static int Taken = 0;
  // Three shots in one test are numbered 01, 02 and 03; a new test or data tag starts again at 01.
  Taken = Test == LastTest ? Taken + 1 : 1;
  LastTest = Test;
  // A device pixel ratio of 1.5 gives 150 in the file name.
  const int Scale = qRound(qApp->primaryScreen()->devicePixelRatio() * 100);
  QString File = QStringLiteral("%1 %2 %3 %4").arg(Test).arg(Taken, 2, 10, QChar('0')).arg(Name).arg(Scale);
  // Each run of characters other than letters, digits, '_' and '.' becomes one '-': "Close saves"
  // becomes "Close-saves".
  File.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.]+")), QStringLiteral("-"));
  QPixmap Shot;
  // A visible window is captured from the screen once it is exposed; a hidden one is rendered
  // through grab().
  if (Window.isVisible() && QTest::qWaitForWindowExposed(&Window)) {
    QTest::qWait(200);  // the window manager's and the style's last paint
    Shot = Window.screen()->grabWindow(Window.winId());
  } else {
    Shot = Window.grab();
  }
  const QString Path = qEnvironmentVariable("TORVANE_SCREENSHOTS") + "/" + File + ".png";
  if (Shot.isNull() || !Shot.save(Path)) qWarning("could not save the screenshot %s", qPrintable(Path));
}

std::unique_ptr<TManagerProgram> StartProgram() { return std::make_unique<TManagerProgram>(); }

bool WaitFor(const std::function<bool()>& Done, int Limit) { return QTest::qWaitFor(Done, Limit); }

void Later(std::function<void()> Step) { QTimer::singleShot(0, std::move(Step)); }

void Type(QLineEdit* Edit, const QString& Text) {
  Edit->selectAll();
  QTest::keyClick(Edit, Qt::Key_Delete);
  QTest::keyClicks(Edit, Text);
}

// If no item carries Value, findData returns -1 and the selection is cleared.
void Choose(QComboBox* List, int Value) { List->setCurrentIndex(List->findData(Value)); }

int Field(TMemTable& Table, const char* Name) { return Table.FieldByName(Name).AsInteger(); }

QString Text(TMemTable& Table, const char* Name) { return QString::fromStdString(Table.FieldByName(Name).AsString()); }

TClickOnLeave::~TClickOnLeave() {
  // The click is queued rather than made here, so it runs once control is back in an event loop,
  // such as a modal one.
  Later([Button = FButton] { Button->click(); });
}

void AddAccount(TManagerProgram& Program, TModalAnswers& Answers, const TNewAccount& Account) {
  TfrmAccountDetails& Details = *Program.frmAccountDetails;
  const qsizetype N = Account.SendTo.size();
  // With two addresses the sequence is: details, Add, input 1, Add, input 2, OK. With none it is
  // details, then OK.
  Answers.Then([&Details, Account, N](QWidget&) {
    Type(Details.edAccountName, Account.Name);
    if (!Account.Server.isEmpty()) Type(Details.edPop3Server, Account.Server);
    if (!Account.User.isEmpty()) Type(Details.edUserName, Account.User);
    Later([&Details, N] { (N > 0 ? Details.butAdd : Details.butOK)->click(); });
  });
  for (qsizetype I = 0; I < N; ++I) {
    Answers.ThenInput(Account.SendTo[I]);
    const bool Last = I + 1 == N;
    Answers.Then([&Details, Last](QWidget&) { Later([&Details, Last] { (Last ? Details.butOK : Details.butAdd)->click(); }); });
  }
  // This click opens the details dialog, which the first queued answer handles.
  Program.frmEditAccounts->butAdd->click();
}

}  // namespace mgrtest
