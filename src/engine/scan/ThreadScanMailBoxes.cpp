// The scan run's spine: construction, start, Execute, the account loop and
// completion. The other members of TThreadScanMailBoxes live in the files listed in
// ThreadScanMailBoxes.h.
//
// Ownership and threads. A run the host keeps (Start()) is joined by WaitFor or by
// its destructor. A run handed over with Start(Run) owns itself: its thread is
// detached at once and destroys the run as its last act, so nothing ever waits on
// the thread from inside it. A process-wide count of such runs lets a host wait for
// them before it leaves main.
//
// A self-owning run still going when the process exits (the service stops without
// waiting for its run) is simply cut off when the process ends: POP3 deletions take
// effect only after QUIT, which a cut-off session never sends, so no message is lost;
// a message already handed to the mail server but not yet deleted is fetched and
// delivered again by the next run. The log's append lock is an advisory lock that
// the kernel drops with the process, and a log rewrite cut off before its rename
// leaves the old log whole (the next append removes the stale temporary file). The
// objects such a run may still touch while exit handlers run (the log's process
// mutex, the count of self-owning runs) are never destroyed, so exit handlers
// cannot pull them from under it.
#include "engine/scan/ThreadScanMailBoxes.h"

#include "config/DatamodScan.h"
#include "config/TableSchemas.h"
#include "engine/message/MailMessage.h"
#include "engine/net/Tls.h"
#include "engine/pop3/Pop3Client.h"
#include "engine/scan/InstallationKey.h"
#include "engine/scan/SameMailbox.h"
#include "engine/scan/ServerMemory.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// The self-owning runs of this process. Never destroyed (see the file comment).
class TSelfOwnedRuns {
 public:
  static TSelfOwnedRuns& Instance() {
    alignas(TSelfOwnedRuns) static unsigned char Storage[sizeof(TSelfOwnedRuns)];
    static TSelfOwnedRuns* const Runs = ::new (static_cast<void*>(Storage)) TSelfOwnedRuns;
    return *Runs;
  }
  void Enter() {
    std::lock_guard<std::mutex> Guard(FMutex);
    ++FCount;
  }
  void Leave() {
    std::lock_guard<std::mutex> Guard(FMutex);
    --FCount;
    FReleased.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FCount;
  }
  bool WaitForNone(std::chrono::milliseconds Timeout) {
    std::unique_lock<std::mutex> Lock(FMutex);
    return FReleased.wait_for(Lock, Timeout, [this] { return FCount == 0; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FReleased;
  int FCount = 0;
};

std::string FormatSummary(std::int32_t NewMessages, std::int32_t AccountsChecked) {
  char Text[128];
  std::snprintf(Text, sizeof Text, "Scan Done. Results: New Messages: %d Accounts checked: %d",
                static_cast<int>(NewMessages), static_cast<int>(AccountsChecked));
  return Text;
}

}  // namespace

TThreadScanMailBoxes::TThreadScanMailBoxes() = default;

TThreadScanMailBoxes::~TThreadScanMailBoxes() {
  // A host-owned run whose host forgot WaitFor: finish it rather than abort.
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else FThread.join();
  }
}

std::unique_ptr<TThreadScanMailBoxes> TThreadScanMailBoxes::CreateSuspended() {
  return std::unique_ptr<TThreadScanMailBoxes>(new TThreadScanMailBoxes());
}

void TThreadScanMailBoxes::CheckStartable(bool HostOwned) {
  if (FStarted) throw std::logic_error("scan run started twice");
  if (HostOwned && (SelfComplete || FreeOnTerminate))
    throw std::logic_error("a run that frees itself is started with Start(std::move(Run))");
}

void TThreadScanMailBoxes::Start(std::unique_ptr<TThreadScanMailBoxes> Run) {
  if (!Run) throw std::logic_error("no scan run to start");
  Run->CheckStartable(false);
  Run->FStarted = true;
  TSelfOwnedRuns::Instance().Enter();
  try {
    std::thread Worker([Owned = std::move(Run)]() mutable {
      Owned->ThreadMain();
      Owned.reset();
      // The host may end its process as soon as the run has left: the TLS library's
      // per-thread state goes now, not at the thread's end.
      ReleaseTlsThreadState();
      TSelfOwnedRuns::Instance().Leave();
    });
    Worker.detach();
  } catch (...) {
    TSelfOwnedRuns::Instance().Leave();
    throw;
  }
}

void TThreadScanMailBoxes::Start() {
  CheckStartable(true);
  FStarted = true;
  FThread = std::thread([this] { ThreadMain(); });
}

void TThreadScanMailBoxes::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

int TThreadScanMailBoxes::SelfOwnedRuns() { return TSelfOwnedRuns::Instance().Count(); }

bool TThreadScanMailBoxes::WaitForSelfOwnedRuns(std::chrono::milliseconds Timeout) {
  return TSelfOwnedRuns::Instance().WaitForNone(Timeout);
}

void TThreadScanMailBoxes::ThreadMain() {
  try {
    Execute();
  } catch (const std::exception& E) {
    FFailure = *E.what() ? E.what() : "scan run failed";
  } catch (...) {
    FFailure = "scan run failed";
  }
  if (!FFailure.empty()) diagnostics::Journal(diagnostics::TSeverity::Error, "Scan ended early: " + FFailure);
  Complete();
}

void TThreadScanMailBoxes::Execute() {
  FAccountsChecked = 0;
  FNewMessages = 0;
  FFailedAccounts = 0;
  FRefusedMessages = 0;
  FSkippedAccounts = 0;
  {
    FDmScan = std::make_unique<TDmScan>();
    // However the steps below end, the data module goes with them.
    struct TDmScanGuard {
      std::unique_ptr<TDmScan>& DmScan;
      ~TDmScanGuard() { DmScan.reset(); }
    } Guard{FDmScan};

    FDmScan->dbAccounts.LoadFromFile(DataDir + AccountsFileName);
    FDmScan->dbSendAddresses.LoadFromFile(DataDir + SendAddressesFileName);
    FDmScan->dbSystem.LoadFromFile(DataDir + SettingsFileName);
    OpenDialupBracket();
    ScanAccounts();
    CloseDialupBracket();
    FDmScan->dbSendAddresses.Close();
    FDmScan->dbAccounts.Close();
    FDmScan->dbSystem.Close();
  }
  WriteLog(FormatSummary(FNewMessages.load(), FAccountsChecked.load()));
}

std::optional<int> TThreadScanMailBoxes::SessionsOption(std::string_view Text) {
  if (Text.empty() || Text.size() > 3) return std::nullopt;
  int K = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return std::nullopt;
    K = K * 10 + (C - '0');
  }
  if (K < 1 || K > MaxSessions) return std::nullopt;
  return K;
}

void TThreadScanMailBoxes::ScanAccounts() {
  // The components live for the whole loop and go with it, however it ends.
  struct TComponentsGuard {
    TThreadScanMailBoxes& Run;
    ~TComponentsGuard() {
      Run.FMessage.reset();
      Run.FPop3.reset();
      Run.FServers.reset();
    }
  } Guard{*this};

  FPop3 = std::make_unique<TPop3Client>();
  FServers = std::make_unique<TServerMemory>(DataDir);
  TMemTable& Accounts = DmScan().dbAccounts;
  if (Accounts.IsEmpty()) return;
  // The key is read only when a message is delivered; a scan mends its file all the same.
  MendInstallationKey(DataDir);

  FMessage = std::make_unique<TMailMessage>();
  FProgress = TScanProgress{};
  FProgress.AccountCount = Accounts.RecordCount();
  const std::vector<TSameMailbox> Same = SameMailboxRows(Accounts);
  const int Side = Sessions > 0 ? Sessions : DefaultSessions;
  if (Side > 1 && Accounts.RecordCount() > 1) {
    ScanSideBySide(std::min(Side, Accounts.RecordCount()), Same);
    return;
  }
  Accounts.First();
  while (!Accounts.Eof() && !FStopRequested) {
    FAccountsChecked += 1;
    FProgress.AccountIndex += 1;
    if (SameMailboxAsBefore(Accounts, Same)) {
      FAccountsDone += 1;
      Accounts.Next();
      continue;
    }
    // Progress only observes: a table without the column shows no name rather than
    // ending the run.
    const TField* Name = Accounts.FindField("AccountName");
    FProgress.AccountName = Name ? Name->AsString() : std::string();
    FProgress.MessageIndex = 0;
    FProgress.MessageCount = 0;
    Report(FProgress);
    MailboxSession();
    FAccountsDone += 1;
    Report(FProgress);
    Accounts.Next();
  }
}

bool TThreadScanMailBoxes::SameMailboxAsBefore(TMemTable& Accounts, const std::vector<TSameMailbox>& Same) {
  const std::int32_t Id = Accounts.FieldByName("AccountID").AsInteger();
  const auto It = std::find_if(Same.begin(), Same.end(), [Id](const TSameMailbox& S) { return S.Id == Id; });
  if (It == Same.end()) return false;
  // The first row reads the mailbox.
  Diagnose(diagnostics::TSeverity::Warning, It->Name + ": skipped: it names the same mailbox (" + It->User + " on " +
                                                It->Host + ") as " + It->FirstName +
                                                ", which this scan reads; remove one of the two accounts");
  return true;
}

void TThreadScanMailBoxes::Complete() {
  // An error from the host's handler has nowhere to go on this thread; like the
  // platform's thread class, the thread swallows it and ends normally.
  try {
    if (SelfComplete) {
      if (!OnScanDone) return;
      TNotifyEvent Handler = std::move(OnScanDone);
      OnScanDone = nullptr;
      Handler(*this);
    } else if (OnScanDone) {
      if (Synchronize) Synchronize([this] { OnScanDone(*this); });
      else OnScanDone(*this);
    }
  } catch (...) {
  }
}
