// TfrmMain: the main window of TorvaneManager and the controller of the program.
// It lives in the tray, shows the last scan's result in its status panel, opens
// the configuration dialogs, starts scan runs by hand or by its timer and takes
// their completion on the main thread, and writes its own line to the activity
// log. Busy is the only guard against two runs at once; the window keeps no
// pointer to a run.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/scan/ThreadScanMailBoxes.h"

class QLabel;
class QMenu;
class QAction;
class QSystemTrayIcon;
class QTimer;
class QToolButton;
class QFrame;
class QPushButton;
class TDmInOut;
class TfrmViewLog;

class TfrmMain : public QWidget {
 public:
  explicit TfrmMain(TDmInOut& DmInOut, QWidget* Parent = nullptr);
  ~TfrmMain() override;

  // The dialogs the buttons open (created after the window, at start-up).
  void SetDialogs(QDialog* EditAccounts, QDialog* Schedule);
  // Called when the window has closed (the program then ends).
  std::function<void()> OnClosed;

  void FormCreate();
  void ApplySchedule();
  void butScanClick();
  void SpeedButton1Click();
  void SpeedButton2Click();
  void ButCloseClick();
  void Exit1Click();
  void Restore1Click();
  void Checkforupdate1Click();
  void CheckForUpdate();
  void tmrAutoScanTimer();
  void StartScan(bool ShowResult);
  void ScanDone(TThreadScanMailBoxes& Sender);
  void WriteLog(const std::string& Text);
  void DisableButtons();
  void EnableButtons();
  bool Busy() const { return FBusy; }

  // Ends the run under way at its next safe point (after the message in hand).
  void butStopClick();
  // Shows the window on the end of the activity log.
  void ViewLogClick();
  TfrmViewLog* ViewLogWindow() const { return FViewLog; }
  // Where the run under way stands, on the main thread (the run reports from its own).
  void ShowProgress(const TScanProgress& Progress);

  // Whether the program may end now. With unsaved changes the user is asked to save
  // them, to end without them, or to go on; a save that fails keeps the program.
  // Without MayAsk (a session that ends allows no question) the changes are saved.
  bool MayEnd(bool MayAsk = true);
  static const char SaveQuestion[];

  // Shows the window when it is hidden or minimised, hides it to the tray otherwise.
  void ToggleWindow();
  // Hides the window and its taskbar button; only the tray icon remains.
  void HideToTray();

  // At program start: with a tray host the window stays hidden (only the icon shows);
  // without one the window is shown, since nothing else could reach the program, and
  // minimising it minimises it as any window. The tray is looked for again every
  // TrayWatchMs: once one appears the program lives in it as usual (the window stays
  // as it is until it is minimised); if it goes away, a hidden window is shown again.
  void StartVisible();
  // Whether the window hides to the tray (a tray host was there at the last look).
  bool HidesToTray() const { return FTrayShown; }
  // Whether a tray host is there now; replaced by tests.
  std::function<bool()> TrayAvailable;
  static constexpr int TrayWatchMs = 2000;
  QTimer* tmrTrayWatch;

  QToolButton* butScan;
  QToolButton* ButAccounts;
  QToolButton* ButSchedule;
  QToolButton* ButClose;
  QFrame* PnlBottom;
  QLabel* labLastRun;
  QLabel* labAccountsTested;
  QLabel* LabMessagesTransfered;
  QTimer* tmrAutoScan;
  QSystemTrayIcon* TrayIcon;
  QMenu* pmTrayMenu;
  QAction* Checkforupdate1;
  QAction* Restore1;
  QAction* Exit1;
  QAction* ViewLog1;
  QPushButton* butStop;
  QPushButton* butViewLog;
  // Which mailboxes the last run could not read (hidden when it read them all).
  QLabel* labFailures;

 protected:
  void changeEvent(QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void CreateTrayIcon();
  void WatchTray();

  TDmInOut& FDmInOut;
  QDialog* FEditAccounts = nullptr;
  QDialog* FSchedule = nullptr;
  bool FBusy = false;
  bool FTrayShown = true;
  bool FEndAgreed = false;   // the user already said how to end (session end)
  // The run under way (it lives until ScanDone has returned), for Stop.
  TThreadScanMailBoxes* FRun = nullptr;
  TfrmViewLog* FViewLog = nullptr;
  // Progress the run reported and the main thread has not shown yet: the run reports
  // every block it reads, the window shows the latest.
  struct TProgressSlot {
    std::mutex Guard;
    std::optional<TScanProgress> Pending;
  };
  std::shared_ptr<TProgressSlot> FProgress = std::make_shared<TProgressSlot>();
  // Where the message in hand began, in the run's byte count.
  int FShownAccount = -1;
  int FShownMessage = -1;
  std::uint64_t FMessageStart = 0;
};
