/*
 * Builds the main window and drives scan runs from it: four picture buttons, Stop and View Log, a
 * status panel, a failure label, and a tray icon with its menu. A scan starts from the Scan button
 * or from tmrAutoScan: StartScan saves the tables, disables the buttons and starts a suspended
 * worker with its callbacks. Progress reaches ShowProgress through a shared slot that keeps only
 * the latest report, and completion reaches ScanDone on the main thread, which clears FBusy and
 * re-enables the buttons. Closing passes through MayEnd, and the tray watcher together with
 * changeEvent decides whether minimising hides the window.
 */
#include "manager/FormMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "config/DataModInOut.h"
#include "config/etc.h"
#include "engine/log/ActivityLog.h"
#include "engine/log/DateTimeText.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "manager/DataBinding.h"
#include "manager/ErrorBox.h"
#include "manager/FormShowUpdate.h"
#include "manager/FormViewLog.h"
#include "manager/HttpClient.h"
#include "manager/ScanReportText.h"
#include "manager/UpdateSite.h"

namespace {

// Makes a tool button with its caption under a 48-pixel icon; the caller sizes it and places it.
QToolButton* PictureButton(QWidget* Parent, const char* Caption, const char* Picture) {
  auto* Button = new QToolButton(Parent);
  Button->setText(QString::fromUtf8(Caption));
  Button->setIcon(QIcon(QString::fromUtf8(Picture)));
  Button->setIconSize(QSize(48, 48));
  Button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  return Button;
}

// Formats Pattern with up to two ints into a 256-byte buffer, so longer output is cut. Second is
// always passed, and snprintf ignores it when the pattern has one %d. Example: ("There were %d new
// email messages in %d mailboxes.", 3, 2) gives "There were 3 new email messages in 2 mailboxes."
QString Format(const char* Pattern, int First, int Second = 0) {
  char Text[256];
  std::snprintf(Text, sizeof Text, Pattern, First, Second);
  return QString::fromUtf8(Text);
}

// A tray that speaks the StatusNotifier protocol over D-Bus draws its own menu and
// only ever reports single activations; an XEmbed tray reports double clicks.
bool StatusNotifierTray() {
  // With no session bus, or no bus interface, this is false, and the tray then follows the
  // double-click rule.
  QDBusConnection Bus = QDBusConnection::sessionBus();
  return Bus.isConnected() && Bus.interface() &&
         Bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

}  // namespace

// The flags leave out a maximise button, and the layout's SetFixedSize below keeps the window at
// its layout's size.
TfrmMain::TfrmMain(TDmInOut& DmInOut, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowSystemMenuHint),
      FDmInOut(DmInOut) {
  setWindowTitle(QStringLiteral("Torvane"));
  setWindowIcon(QIcon(QStringLiteral(":/torvane/torvane.svg")));

  butScan = PictureButton(this, "Scan Mailboxes", ":/torvane/scan.svg");
  ButAccounts = PictureButton(this, "Edit Accounts", ":/torvane/accounts.svg");
  ButSchedule = PictureButton(this, "Schedule", ":/torvane/schedule.svg");
  ButClose = PictureButton(this, "Close", ":/torvane/close.svg");
  // One size for the four: 104 x 84, or what the widest caption needs with a larger font.
  QSize Size(104, 84);
  // Example: if the widest sizeHint is 110 x 80, Size becomes 110 x 84, and every button gets that
  // fixed size so the row stays even.
  for (QToolButton* Button : {butScan, ButAccounts, ButSchedule, ButClose}) Size = Size.expandedTo(Button->sizeHint());
  for (QToolButton* Button : {butScan, ButAccounts, ButSchedule, ButClose}) Button->setFixedSize(Size);
  auto* Row = new QHBoxLayout;
  Row->addWidget(butScan);
  Row->addWidget(ButAccounts);
  Row->addWidget(ButSchedule);
  Row->addWidget(ButClose);
  // A run under way can be stopped; the log is a click away.
  butStop = new QPushButton(QStringLiteral("Stop"), this);
  // Stop is enabled only while a run is under way, by DisableButtons and EnableButtons.
  butStop->setEnabled(false);
  butStop->setToolTip(QStringLiteral("Ends the scan after the message being handed over; the rest waits on "
                                     "the server for the next scan."));
  butViewLog = new QPushButton(QStringLiteral("View Log"), this);
  // Under the four, at the right: the row of pictures stays as wide as it was.
  auto* Side = new QHBoxLayout;
  Side->addStretch();
  Side->addWidget(butStop);
  Side->addWidget(butViewLog);

  PnlBottom = new QFrame(this);
  PnlBottom->setFrameShape(QFrame::StyledPanel);
  PnlBottom->setFrameShadow(QFrame::Sunken);
  // These texts last until ShowProgress or ScanDone replaces them.
  labLastRun = new QLabel(QStringLiteral("Last Run: Never Run"), PnlBottom);
  labAccountsTested = new QLabel(QStringLiteral("Accounts: 0"), PnlBottom);
  LabMessagesTransfered = new QLabel(QStringLiteral("Messages: 0"), PnlBottom);
  auto* Status = new QHBoxLayout(PnlBottom);
  Status->setContentsMargins(6, 3, 6, 3);
  Status->addWidget(labLastRun, 1);
  Status->addWidget(labAccountsTested);
  Status->addSpacing(12);
  Status->addWidget(LabMessagesTransfered);
  labFailures = new QLabel(this);
  labFailures->setWordWrap(true);
  labFailures->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The label stays hidden until ScanDone gives it text. Because of SetFixedSize, the window grows
  // when the label shows.
  labFailures->hide();

  auto* Main = new QVBoxLayout(this);
  Main->addLayout(Row);
  Main->addLayout(Side);
  Main->addWidget(PnlBottom);
  Main->addWidget(labFailures);
  Main->setSizeConstraint(QLayout::SetFixedSize);

  tmrAutoScan = new QTimer(this);
  // The timer repeats, but tmrAutoScanTimer stops it and restarts it around each scan, so each
  // wait counts from that restart.
  tmrAutoScan->setSingleShot(false);

  // Button and View Log handlers run inside RunGuarded. Stop is connected directly, and the timer
  // slot wraps its own body.
  QObject::connect(butScan, &QToolButton::clicked, this, [this] { RunGuarded([this] { butScanClick(); }); });
  QObject::connect(ButAccounts, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton1Click(); }); });
  QObject::connect(ButSchedule, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton2Click(); }); });
  QObject::connect(ButClose, &QToolButton::clicked, this, [this] { RunGuarded([this] { ButCloseClick(); }); });
  QObject::connect(tmrAutoScan, &QTimer::timeout, this, [this] { tmrAutoScanTimer(); });
  QObject::connect(butStop, &QPushButton::clicked, this, [this] { butStopClick(); });
  QObject::connect(butViewLog, &QPushButton::clicked, this, [this] { RunGuarded([this] { ViewLogClick(); }); });

  // The icon is created before TrayAvailable is set. Tests can replace TrayAvailable after
  // construction, and tmrTrayWatch only starts in StartVisible.
  CreateTrayIcon();
  TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  tmrTrayWatch = new QTimer(this);
  tmrTrayWatch->setInterval(TrayWatchMs);
  QObject::connect(tmrTrayWatch, &QTimer::timeout, this, [this] { WatchTray(); });
  // Applies the stored schedule to tmrAutoScan, so timed scans run from construction on.
  FormCreate();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::CreateTrayIcon() {
  pmTrayMenu = new QMenu(this);
  Checkforupdate1 = pmTrayMenu->addAction(QStringLiteral("Check for update"));
  Restore1 = pmTrayMenu->addAction(QStringLiteral("Restore"));
  ViewLog1 = pmTrayMenu->addAction(QStringLiteral("View Log"));
  pmTrayMenu->addSeparator();
  Exit1 = pmTrayMenu->addAction(QStringLiteral("Exit"));
  QObject::connect(Checkforupdate1, &QAction::triggered, this, [this] { Checkforupdate1Click(); });
  QObject::connect(Restore1, &QAction::triggered, this, [this] { Restore1Click(); });
  QObject::connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });
  QObject::connect(ViewLog1, &QAction::triggered, this, [this] { RunGuarded([this] { ViewLogClick(); }); });

  TrayIcon = new QSystemTrayIcon(windowIcon(), this);
  TrayIcon->setContextMenu(pmTrayMenu);
  // The kind of tray is looked up once, when the icon is made.
  const bool SingleActivation = StatusNotifierTray();
  QObject::connect(TrayIcon, &QSystemTrayIcon::activated, this,
                   [this, SingleActivation](QSystemTrayIcon::ActivationReason Reason) {
                     // With a StatusNotifier tray a single click (Trigger) toggles the window;
                     // otherwise only a double click toggles it.
                     if (Reason == QSystemTrayIcon::DoubleClick ||
                         (SingleActivation && Reason == QSystemTrayIcon::Trigger))
                       ToggleWindow();
                   });
  TrayIcon->show();
}

// Until this is called, the Accounts and Schedule buttons do nothing.
void TfrmMain::SetDialogs(QDialog* EditAccounts, QDialog* Schedule) {
  FEditAccounts = EditAccounts;
  FSchedule = Schedule;
}

void TfrmMain::FormCreate() { ApplySchedule(); }

void TfrmMain::ApplySchedule() {
  TMemTable& Settings = FDmInOut.dbSystem;
  const bool CheckSchedule = Settings.FieldByName("CheckSchedule").AsBoolean();
  long long Minutes = Settings.FieldByName("Schedule").AsInteger();
  // A zero schedule is written back as 5 and posted, which leaves an unsaved change in the
  // settings row. Example: 5 minutes give an interval of 300000 ms, and 50000 minutes would give
  // 3000000000 ms, which is clamped to 2147483647.
  if (Minutes == 0) {
    Settings.Edit();
    Settings.FieldByName("Schedule").SetAsInteger(5);
    Settings.Post();
    Minutes = 5;
  }
  // A timer cannot wait longer than INT_MAX milliseconds (some 24 days); a longer
  // schedule (possible in the file, not in the dialog) waits that long.
  tmrAutoScan->setInterval(static_cast<int>(std::clamp(Minutes * 60000LL, 1LL, static_cast<long long>(INT_MAX))));
  // The interval is set before start(), so a running timer restarts with the new interval.
  // Stopping keeps the interval for a later start.
  if (CheckSchedule)
    tmrAutoScan->start();
  else
    tmrAutoScan->stop();
}

// Only a scan started by hand asks for the result box; timed scans pass false.
void TfrmMain::butScanClick() { StartScan(true); }

void TfrmMain::SpeedButton1Click() {
  if (FEditAccounts) FEditAccounts->exec();
}

void TfrmMain::SpeedButton2Click() {
  if (FSchedule) FSchedule->exec();
}

// Saving first means MayEnd finds no unsaved change during close, so this button ends the program
// without a question. Exit1Click closes unsaved and lets MayEnd ask.
void TfrmMain::ButCloseClick() {
  FDmInOut.SaveTables();
  close();
}

void TfrmMain::Exit1Click() { close(); }

void TfrmMain::Restore1Click() {
  // Only the minimised bit is cleared, so a maximised window comes back maximised.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void TfrmMain::ToggleWindow() {
  if (isVisible() && !isMinimized())
    HideToTray();
  else
    Restore1Click();
}

void TfrmMain::HideToTray() { hide(); }

void TfrmMain::StartVisible() {
  // FTrayShown starts as true; here it takes the real answer before the watcher runs.
  FTrayShown = TrayAvailable();
  if (!FTrayShown) Restore1Click();
  tmrTrayWatch->start();
}

void TfrmMain::WatchTray() {
  const bool Available = TrayAvailable();
  // The watcher acts only when availability changes. Example: a tray seen at start that vanishes
  // later gives false != true, so a hidden window is restored.
  if (Available == FTrayShown) return;
  FTrayShown = Available;
  // A host that comes late takes the icon on its own (Qt follows the tray); a window
  // hidden to a tray that went is shown again.
  if (!Available && (!isVisible() || isMinimized())) Restore1Click();
}

void TfrmMain::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  // Minimising hides the program to the tray (after the state change has settled).
  // Without a tray host it stays minimised, as any window.
  if (Event->type() == QEvent::WindowStateChange && isMinimized() && FTrayShown)
    QTimer::singleShot(0, this, [this] {
      if (isMinimized() && FTrayShown) HideToTray();
    });
}

void TfrmMain::closeEvent(QCloseEvent* Event) {
  QWidget::closeEvent(Event);
  // A close that the base class or another handler already refused stays refused.
  if (!Event->isAccepted()) return;
  // The close box and Exit end the program: unsaved edits are not dropped unasked.
  if (!MayEnd()) {
    Event->ignore();
    return;
  }
  // The icon is hidden so it does not stay in the tray after the window has ended. OnClosed then
  // lets the program end.
  TrayIcon->hide();
  tmrTrayWatch->stop();
  if (OnClosed) OnClosed();
}

void TfrmMain::tmrAutoScanTimer() {
  // The timer is stopped for the scan's start and restarted after it, even when RunGuarded caught
  // a failure, so timed scans keep coming.
  tmrAutoScan->stop();
  RunGuarded([this] {
    // When CheckAsService is set, this window starts no scan. The wait line is logged after any
    // start, and also when StartScan returned at once because a run was busy.
    if (!FDmInOut.dbSystem.FieldByName("CheckAsService").AsBoolean()) {
      StartScan(false);
      char Text[128];
      std::snprintf(Text, sizeof Text, "Waiting for %d minutes before next request.",
                    static_cast<int>(FDmInOut.dbSystem.FieldByName("Schedule").AsInteger()));
      WriteLog(Text);
    }
  });
  tmrAutoScan->start();
}

void TfrmMain::StartScan(bool ShowResult) {
  // FBusy refuses a second run until ScanDone clears it. The tables are saved first so the run
  // works on what the user sees.
  if (FBusy) return;
  FDmInOut.SaveTables();
  FBusy = true;
  DisableButtons();
  auto Run = TThreadScanMailBoxes::CreateSuspended();
  Run->DataDir = GetDataDir();
  Run->ShowResult = ShowResult;
  // The completion runs on the main thread while the worker waits; a window that
  // is gone by then (the program is ending) takes no completion.
  Run->OnScanDone = [Window = QPointer<TfrmMain>(this)](TThreadScanMailBoxes& Sender) {
    if (Window) Window->ScanDone(Sender);
  };
  Run->Synchronize = [](const std::function<void()>& Call) {
    // The call blocks the worker until the main thread has run Call, which is why Call may be
    // captured by reference.
    QMetaObject::invokeMethod(qApp, [&Call] { Call(); }, Qt::BlockingQueuedConnection);
  };
  // The run reports on its own thread, often; the main thread shows the latest report
  // once it gets to it.
  Run->OnProgress = [Slot = FProgress, Window = QPointer<TfrmMain>(this)](const TScanProgress& Progress) {
    bool Posted;
    {
      std::lock_guard<std::mutex> Lock(Slot->Guard);
      Posted = Slot->Pending.has_value();
      Slot->Pending = Progress;
    }
    if (Posted) return;
    QMetaObject::invokeMethod(
        qApp,
        [Slot, Window] {
          std::optional<TScanProgress> Latest;
          {
            std::lock_guard<std::mutex> Lock(Slot->Guard);
            Latest.swap(Slot->Pending);
          }
          // Nothing is shown once ScanDone has cleared FRun or the window is gone.
          if (Latest && Window && Window->FRun) Window->ShowProgress(*Latest);
        },
        Qt::QueuedConnection);
  };
  Run->SelfComplete = false;
  Run->FreeOnTerminate = true;
  TThreadScanMailBoxes* Started = Run.get();
  // These are reset so that the first report of this run opens a new message.
  FShownAccount = FShownMessage = -1;
  FMessageStart = 0;
  try {
    TThreadScanMailBoxes::Start(std::move(Run));
  } catch (...) {
    FBusy = false;
    EnableButtons();
    throw;
  }
  // The run completes through ScanDone on this thread, so it is there until then.
  FRun = Started;
}

void TfrmMain::ShowProgress(const TScanProgress& Progress) {
  // A new account or message index marks where the message began. Example: if the message began at
  // 40000 bytes, a report of 52000 shows 12000 for it.
  if (Progress.AccountIndex != FShownAccount || Progress.MessageIndex != FShownMessage) {
    FShownAccount = Progress.AccountIndex;
    FShownMessage = Progress.MessageIndex;
    FMessageStart = Progress.BytesSoFar;
  }
  const QString Text = ToQ(ProgressText(Progress, Progress.BytesSoFar - FMessageStart));
  labLastRun->setText(Text);
  TrayIcon->setToolTip(QStringLiteral("Torvane: ") + Text);
}

void TfrmMain::butStopClick() {
  if (!FRun) return;
  FRun->Stop();
  // Disabling Stop keeps it from being pressed twice; FRun is null when no run is under way, and
  // then the click does nothing.
  butStop->setEnabled(false);
  labLastRun->setText(QStringLiteral("Stopping after the message in hand..."));
}

void TfrmMain::ViewLogClick() {
  // The log window is made once, as a child of this window, and reused after that.
  if (!FViewLog) FViewLog = new TfrmViewLog(ToQ(FDmInOut.DataDir + "TVN.log"), this);
  FViewLog->show();
  FViewLog->raise();
  FViewLog->activateWindow();
}

const char TfrmMain::SaveQuestion[] =
    "Save the changes to your accounts and settings before Torvane ends?\n\n"
    "They have not been saved yet: scans and the Torvane service do not see them until they are. "
    "Discard ends Torvane without them; Cancel keeps Torvane running.";

bool TfrmMain::MayEnd(bool MayAsk) {
  // FEndAgreed is set by Discard, so a later call ends the program without asking again.
  if (FEndAgreed || !FDmInOut.HasUnsavedChanges()) return true;
  if (!MayAsk) {
    // Nobody to ask: keeping the edits loses nothing.
    try {
      // A failing save is dropped here, and the program still ends.
      FDmInOut.SaveTables();
    } catch (...) {
    }
    return true;
  }
  QMessageBox Box(QMessageBox::Question, QStringLiteral("Torvane"), QString::fromUtf8(SaveQuestion),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, isVisible() ? this : nullptr);
  Box.setDefaultButton(QMessageBox::Save);
  Box.setEscapeButton(QMessageBox::Cancel);
  switch (Box.exec()) {
    case QMessageBox::Save:
      // RunGuarded's result decides the answer: a save that throws keeps the program running.
      return RunGuarded([this] { FDmInOut.SaveTables(); });
    case QMessageBox::Discard:
      FEndAgreed = true;
      return true;
    default:
      // Cancel and Escape both land here, and the program keeps running.
      return false;
  }
}

void TfrmMain::ScanDone(TThreadScanMailBoxes& Sender) {
  // FRun is cleared and any pending report dropped first, so a progress call still queued shows
  // nothing over the final figures.
  FRun = nullptr;
  {
    std::lock_guard<std::mutex> Lock(FProgress->Guard);
    FProgress->Pending.reset();
  }
  labLastRun->setText(QStringLiteral("Last Run: ") + QString::fromStdString(DateTimeText()));
  labAccountsTested->setText(QStringLiteral("Accounts: ") + QString::number(Sender.AccountsChecked()));
  LabMessagesTransfered->setText(QStringLiteral("Messages: ") + QString::number(Sender.NewMessages()));
  // A run that could not read a mailbox says so, by name and why; a stopped run says
  // that the rest waits.
  QString Failures = ToQ(FailureText(Sender.AccountFailures()));
  if (Sender.Stopped())
    Failures = QStringLiteral("The scan was stopped: the messages not yet fetched wait on the server for the next "
                              "scan.") + (Failures.isEmpty() ? QString() : QStringLiteral("\n") + Failures);
  labFailures->setText(Failures);
  labFailures->setVisible(!Failures.isEmpty());
  // With no failures the tooltip is cleared.
  TrayIcon->setToolTip(Failures.isEmpty() ? QString() : QStringLiteral("Torvane: ") + Failures);
  // While the result box is open, FBusy is still true, so a timer scan that fires then is refused.
  if (Sender.ShowResult)
    QMessageBox::information(this, QStringLiteral("Torvane"),
                             QStringLiteral("Your Accounts have been updated.\n\n") +
                                 Format("There were %d new email messages in %d mailboxes.", Sender.NewMessages(),
                                        Sender.AccountsChecked()) +
                                 (Failures.isEmpty() ? QString() : QStringLiteral("\n\n") + Failures));
  // The run is only marked finished after the box, so no new scan starts before the user has seen
  // the result.
  FBusy = false;
  EnableButtons();
}

void TfrmMain::WriteLog(const std::string& Text) {
  ::WriteLog(FDmInOut.DataDir, Text, FDmInOut.dbSystem.FieldByName("CheckLog").AsBoolean());
}

void TfrmMain::DisableButtons() {
  // Close is disabled as well, so the button cannot save and close while a run is under way.
  for (QToolButton* Button : {butScan, ButAccounts, ButSchedule, ButClose}) Button->setEnabled(false);
  labLastRun->setText(QStringLiteral("Running..."));
  butStop->setEnabled(true);
}

void TfrmMain::EnableButtons() {
  for (QToolButton* Button : {butScan, ButAccounts, ButSchedule, ButClose}) Button->setEnabled(true);
  butStop->setEnabled(false);
}

// ---------------------------------------------------------------------------
// Update check. Silent on every failure: the only messages are the new-version
// window and the box that reports the latest version.

void TfrmMain::Checkforupdate1Click() {
  // Dialled stays -1 unless a connection was dialled here. Only that connection is hung up, and
  // only after the check.
  int Dialled = -1;
  try {
    TMemTable& Settings = FDmInOut.dbSystem;
    // Dialling happens only when the program is offline, RAS is enabled, and the stored connection
    // name is in the list.
    if (!IsOnline() && Settings.FieldByName("RASEnabled").AsBoolean()) {
      Dialled = FDmInOut.Ras->IndexOf(Settings.FieldByName("RASConnection").AsString());
      if (Dialled >= 0) FDmInOut.Ras->Dial(Dialled);
    }
    if (IsOnline()) CheckForUpdate();
  } catch (...) {
  }
  try {
    if (Dialled >= 0) FDmInOut.Ras->HangUp(Dialled);
  } catch (...) {
  }
}

void TfrmMain::CheckForUpdate() {
  try {
    THttpClient Http;
    if (!IsOnline()) return;
    const std::string Site = UpdateSite();
    // The test page must answer exactly "<html>OK</html>". Any other answer ends the check without
    // a message.
    if (Http.Get(TestConnectionUrl(Site)) != "<html>OK</html>") return;
    // Any reply that differs from ProgramVersion opens the new-version window.
    if (Http.Get(VersionQueryUrl(Site)) != ProgramVersion) {
      auto Window = std::make_unique<TfrmShowUpdate>(QUrl(QString::fromStdString(Site)));
      Window->Navigate(QUrl(QString::fromStdString(NewVersionPageUrl(Site))));
      Window->exec();
      return;
    }
    QMessageBox::information(this, QStringLiteral("Torvane"),
                             QStringLiteral("You are currently using the latest version of Torvane."));
  } catch (...) {
  }
}
