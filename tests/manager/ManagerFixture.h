// Test kit of the desktop manager's behaviour tests: a temporary machine whose
// registry names a data directory, and a helper that answers modal windows (message
// boxes, the input box, the dialogs) as they come up, so a test can drive the
// program through its own handlers and see every box it showed.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "dialup/RasMachine.h"
#include "support/TempRoot.h"

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QString;
class QWidget;
class TMemTable;
class TManagerProgram;

namespace mgrtest {

// A machine root with DATADIR set to an empty data folder, online by default, and
// a dial-up provider loaded ("rasapi_sim") or none ("").
class TManagerMachine {
 public:
  explicit TManagerMachine(const std::string& RasProvider = "");
  dialtest::TRasMachine Ras;
  const testkit::TempRoot& Root;
  std::string DataDir;

  void SetOnline(bool Online) const;
  void SetRegistryText(const std::string& Value, const std::string& Text) const;
  // The activity log's content ("" when there is none).
  std::string Log() const;
  // How often Text occurs in the activity log.
  int LogCount(const std::string& Text) const;
};

// Answers the modal windows that come up while it lives. Each time the top modal
// window changes, the next queued answer runs (after the event that opened it has
// settled); a modal window with no answer queued is recorded and rejected.
// Seen lists, in order, each message box's text and each other window's title.
// While Shooting(), each modal window is shot as it comes up, before its answer runs.
class TModalAnswers {
 public:
  using TAnswer = std::function<void(QWidget& Modal)>;
  TModalAnswers();
  ~TModalAnswers();

  void Then(TAnswer Answer);
  // Answers a message box with its default button; an input box with Text (or
  // cancels it when Text is null); any other dialog with accept or reject.
  void ThenOk();
  void ThenInput(const QString& Text, bool Accept = true);
  void ThenAccept();
  void ThenReject();

  QStringList Seen;
  bool AllAnswered() const { return FAnswers.empty(); }

 private:
  class THideWatch : public QObject {
   public:
    explicit THideWatch(TModalAnswers& Owner) : FOwner(Owner) {}
    bool eventFilter(QObject* Watched, QEvent* Event) override;

   private:
    TModalAnswers& FOwner;
  };
  void Poll();
  THideWatch FHideWatch{*this};
  QTimer FTimer;
  QPointer<QWidget> FLast;
  std::deque<TAnswer> FAnswers;
};

// With TORVANE_SCREENSHOTS set to a folder (tests/manager/tray/dialog-shots.sh runs the
// suites so, under Xvfb at 100 % and 125 %), what the screen shows of Window is saved
// there as "<test function>-<n>-<Name>-<scale %>.png" (n: the n-th shot of that test)
// for a person to look at; a window
// not on screen is drawn as it would be. Without it, nothing happens.
void Shoot(QWidget& Window, const QString& Name);
bool Shooting();

// Starts the program's objects (as TorvaneManager does) on the machine's data folder.
std::unique_ptr<TManagerProgram> StartProgram();

// Waits (processing events) until Done is true; false after Limit milliseconds.
bool WaitFor(const std::function<bool()>& Done, int Limit = 30000);

// Runs Step after the current event has been handled (an answer must not block).
void Later(std::function<void()> Step);

// Clicks Button (Later) when it goes out of scope: an answer that returns early, as a
// failed check does, still closes its dialog, which would otherwise hang the test.
class TClickOnLeave {
 public:
  explicit TClickOnLeave(QAbstractButton* Button) : FButton(Button) {}
  ~TClickOnLeave();
  TClickOnLeave(const TClickOnLeave&) = delete;
  TClickOnLeave& operator=(const TClickOnLeave&) = delete;

 private:
  QAbstractButton* FButton;
};
// Types Text into a control as a user would (what was there is deleted first).
void Type(QLineEdit* Edit, const QString& Text);
// Selects the item of a list whose data is Value.
void Choose(QComboBox* List, int Value);
// A field of the current row of Table.
int Field(TMemTable& Table, const char* Name);
QString Text(TMemTable& Table, const char* Name);

// A new account as a user types it into the account dialog: its name, the POP3 server
// and user name where given, and the send-to addresses, each added with "Add".
struct TNewAccount {
  QString Name;
  QString Server = {};
  QString User = {};
  QStringList SendTo = {};
};
// Adds Account through Edit Accounts' "Add" and the account dialog, ending with OK.
void AddAccount(TManagerProgram& Program, TModalAnswers& Answers, const TNewAccount& Account);

}  // namespace mgrtest
