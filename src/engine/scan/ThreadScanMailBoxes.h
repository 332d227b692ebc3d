// TThreadScanMailBoxes: one scan run over all configured POP3 accounts, on a worker
// thread of its own. Both programs (the desktop manager and the service) use it.
//
// The host constructs a run suspended, sets its properties and starts it. The run
// loads the three configuration tables from DataDir, opens the dial-up bracket,
// walks the accounts (MailboxSession per row), closes the bracket, writes the
// summary line to the activity log and reports completion exactly once.
//
// The member functions of the run live in files named after their concern:
//   ThreadScanMailBoxes.cpp   construction, start, Execute, ScanAccounts, completion
//   ScanLog.cpp               the run's WriteLog variant
//   ScanDiagnostics.cpp       Diagnose: reasons to the journal and the host, the trace, AccountFailed
//   ScanSideBySide.cpp        ScanSideBySide: sessions side by side, bounded per server and in all
//   MailboxSession.cpp        MailboxSession and its steps (POP3 retrieval and retention)
//   ForwardMessage.cpp        ForwardMessage, CheckForwardMethod, HasConnectorHeader, AddConnectorHeader,
//                             and the loop guard: MarkKey, ReportReturned, MessageNumberInHand
//   ResolveRecipients.cpp     KeepUsername, SendToUserList (on engine/message/RecipientResolution.h)
//   DialupBracket.cpp         OpenDialupBracket, CloseDialupBracket
// The POP3 and SMTP clients are built from the tables by AccountClients.cpp, and the
// delivery ledger lives in DeliveryLedger.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/Diagnostics.h"
#include "engine/message/ConnectorMark.h"

class TDmScan;
class TServerMemory;
class TMemTable;
class TMailMessage;   // the mail message component (engine/message/MailMessage.h)
class TPop3Client;    // the POP3 client component (engine/pop3/Pop3Client.h)
class TDeliveryChannel;  // one session's way to the internal mail server
struct TSameMailbox;     // an account row that names the mailbox of an earlier one

// Progress of a run, for hosts that show it (torvane-scan on a terminal). The hook
// only observes: it never changes what the run does or logs.
struct TScanProgress {
  int AccountIndex = 0;        // 1-based index of the account being checked
  int AccountCount = 0;
  std::string AccountName;
  int MessageIndex = 0;        // 1-based count of messages handled in this account (0 before the first)
  int MessageCount = 0;        // messages in the mailbox (0 before STAT)
  std::uint64_t BytesSoFar = 0;  // bytes retrieved in this run so far
  // The whole run: accounts whose session has ended, messages fetched so far, and the
  // messages of every mailbox listed so far.
  int AccountsDone = 0;
  int MessagesDone = 0;
  int MessagesListed = 0;
};

class TThreadScanMailBoxes {
 public:
  using TNotifyEvent = std::function<void(TThreadScanMailBoxes& Sender)>;
  // Runs a call on the host's main thread and returns once it has run there
  // (Qt: a blocking queued call). Used for completion when SelfComplete is false.
  using TSynchronize = std::function<void(const std::function<void()>& Call)>;
  using TProgressHook = std::function<void(const TScanProgress&)>;

  // Constructs the run suspended: no thread exists until Start.
  static std::unique_ptr<TThreadScanMailBoxes> CreateSuspended();
  ~TThreadScanMailBoxes();
  TThreadScanMailBoxes(const TThreadScanMailBoxes&) = delete;
  TThreadScanMailBoxes& operator=(const TThreadScanMailBoxes&) = delete;

  // Properties set by the host before Start.
  std::string DataDir;
  bool ShowResult = false;
  bool SelfComplete = false;
  bool FreeOnTerminate = false;
  TNotifyEvent OnScanDone;
  TSynchronize Synchronize;     // needed when SelfComplete is false and a main thread exists
  TProgressHook OnProgress;     // optional
  // How many mailbox sessions run side by side: at most SessionsPerServer on one POP3
  // server (providers limit connections per client address) and Sessions in all
  // (DefaultSessions when it is 0, which a host leaves it at unless its user asks). 1 reads the accounts one after another, in stored order, on
  // the run's own thread. Each session has its own POP3 client, message, SMTP
  // connections and ledger; the host's hooks are called one at a time, and an
  // account's own log lines stay in order (those of different accounts may
  // interleave). The summary line comes after every session has ended.
  int Sessions = 0;
  static constexpr int DefaultSessions = 16;
  static constexpr int SessionsPerServer = 8;
  static constexpr int MaxSessions = 256;  // the most an option may ask for
  // The number a host's option gives ("--sessions K"): a whole number from 1 to
  // MaxSessions, else nothing.
  static std::optional<int> SessionsOption(std::string_view Text);
  // Optional, called on the run's thread. OnDiagnostic receives the reason of every
  // failure and refusal of the run, the text of its journal entry; OnTrace every line
  // of the POP3 and SMTP conversations, prefixed "POP3 " or "SMTP " (secrets masked).
  std::function<void(const std::string& Text)> OnDiagnostic;
  diagnostics::TTraceHook OnTrace;

  // Starts the worker thread. When FreeOnTerminate or SelfComplete is set, the run owns
  // itself from here on and is released after its thread has ended; the host keeps no
  // reference. Otherwise the host keeps ownership and must call WaitFor before destroying it.
  //
  // Start(Run) hands the run over: it always owns itself from then on (released as the
  // last act of its thread, which is detached), whatever the two flags say. Start()
  // keeps the host's ownership and is refused (std::logic_error) when FreeOnTerminate
  // or SelfComplete is set, since the run would then free an object the host still
  // owns. A run starts once; a second start is refused the same way.
  static void Start(std::unique_ptr<TThreadScanMailBoxes> Run);
  void Start();
  // Asks the run to end at its next safe point: after the message being handed over to
  // the internal server. That session still ends with QUIT, so that what was delivered
  // is deleted (or kept) as usual; messages not yet fetched, and the accounts after it,
  // wait for the next scan. Any thread; the run then ends as usual (summary line,
  // completion). Stopped() tells whether it was asked.
  void Stop() noexcept { FStopRequested = true; }
  bool Stopped() const noexcept { return FStopRequested.load(); }
  // Joins a run started with Start(). Not from inside the run's own thread, and not
  // from the thread that Synchronize needs while the run is still completing.
  void WaitFor();

  // Why the run ended early: the error's text (a missing table file, a failed log
  // write, ...), or "" when it ended normally. Read it in OnScanDone or after WaitFor.
  // The run itself writes the error nowhere.
  const std::string& Failure() const { return FFailure; }

  // Runs that own themselves and have not been released yet, in this process.
  static int SelfOwnedRuns();
  // Waits until every self-owning run has been released, or the timeout has passed;
  // true when none is left. A host that wants an orderly exit calls it before leaving
  // main: a run still going when the process exits is cut off wherever it stands
  // (see ThreadScanMailBoxes.cpp).
  static bool WaitForSelfOwnedRuns(std::chrono::milliseconds Timeout);

  // Counters, 0 at the start of the run, read by the host in OnScanDone.
  std::int32_t NewMessages() const { return FNewMessages.load(); }
  std::int32_t AccountsChecked() const { return FAccountsChecked.load(); }
  // Accounts whose session ended with an error (or could not connect), and messages
  // that the internal server refused, for good or for now (busy), in this run. Either
  // means that the run needs the user's attention.
  std::int32_t FailedAccounts() const { return FFailedAccounts.load(); }
  std::int32_t RefusedMessages() const { return FRefusedMessages.load(); }
  // The accounts whose session failed in this run, in the order of the accounts table
  // (sessions side by side may fail in any order), each with the first reason (the
  // server, command and reply, or the system error), as the journal has it. Read it in
  // OnScanDone or after WaitFor.
  struct TAccountFailure {
    std::string AccountName;
    std::string Reason;
    int Row = 0;  // the account's place in the table, from 1
  };
  std::vector<TAccountFailure> AccountFailures() const;
  // Accounts left alone because another scan (of this process or another) was reading
  // them: no failure, but not read by this run either.
  std::int32_t SkippedAccounts() const { return FSkippedAccounts.load(); }

 private:
  // --- the run's own steps (tests reach them through TScanRunAccess) -------------
  // Appends to the activity log always (whatever CheckLog says) and copies the log.
  void WriteLog(const std::string& Message);
  void ScanAccounts();
  void MailboxSession();
  // The steps of one mailbox session and their shared state (MailboxSession.cpp).
  class TSessionSteps;
  // Delivers over the session's channel (engine/smtp/DeliveryChannel.h).
  void ForwardMessage(int AccountID, TMailMessage& Message, TDeliveryChannel& Delivery);
  // Raises EEngineError for a forward method other than 0 and 1.
  static void CheckForwardMethod(std::int32_t Method);
  static bool HasConnectorHeader(const TMailMessage& Message);
  static void AddConnectorHeader(TMailMessage& Message);
  // The installation's mark key (engine/scan/InstallationKey.h), read or made at the
  // run's first message; null when it cannot be had (the journal then says why, once).
  const TMarkKey* MarkKey();
  // The log and journal lines of a message that came back after this installation
  // delivered it.
  void ReportReturned(const TMailMessage& Message);
  // The POP3 number of the message in hand (from FProgress), 0 when there is none.
  int MessageNumberInHand() const;
  void KeepUsername(TMailMessage& Message);
  void SendToUserList(int AccountID, TMailMessage& Message);
  void OpenDialupBracket();
  void CloseDialupBracket();
  // Counts a failed account and keeps its reason (AccountFailures).
  void AccountFailed(const std::string& AccountName, const std::string& Reason);
  // Reads the accounts with Count sessions side by side (see Sessions); Same as below.
  void ScanSideBySide(int Count, const std::vector<TSameMailbox>& Same);
  // True (with a journal line) when the current account is one of Same (SameMailbox.h):
  // it names a mailbox that an earlier account of this run reads, and is skipped, since
  // each row's own ledger would deliver that mailbox again.
  bool SameMailboxAsBefore(TMemTable& Accounts, const std::vector<TSameMailbox>& Same);
  // The reason of a failure, to the journal and to OnDiagnostic.
  void Diagnose(diagnostics::TSeverity Severity, const std::string& Text);
  // OnTrace with Protocol before each line, or an empty hook when no trace is wanted.
  diagnostics::TTraceHook TraceFor(const std::string& Protocol) const;

  // What one session works with: the run's own on the run's thread, a worker's own
  // copy of the tables, client and message on a worker thread of ScanSideBySide.
  struct TSessionContext {
    TDmScan* Dm = nullptr;
    TPop3Client* Pop3 = nullptr;
    TMailMessage* Message = nullptr;
    TScanProgress Progress;
  };
  static thread_local TSessionContext* tContext;
  TDmScan& DmScan() const { return tContext ? *tContext->Dm : *FDmScan; }
  TPop3Client& Pop3Client() const { return tContext ? *tContext->Pop3 : *FPop3; }
  TMailMessage& MessageComponent() const { return tContext ? *tContext->Message : *FMessage; }
  // The progress of the session under way on this thread (its account and message).
  TScanProgress& Progress() { return tContext ? tContext->Progress : FProgress; }

  TThreadScanMailBoxes();
  void Execute();
  void ThreadMain();   // Execute, then completion
  void Complete();
  void CheckStartable(bool HostOwned);
  // OnProgress with the whole run's counts filled in, one call at a time.
  void Report(const TScanProgress& Progress) const;
  friend class TScanRunAccess;  // tests and benchmarks only

  std::atomic<std::int32_t> FNewMessages{0};
  std::atomic<std::int32_t> FAccountsChecked{0};
  std::atomic<std::int32_t> FFailedAccounts{0};
  std::atomic<std::int32_t> FRefusedMessages{0};
  std::atomic<std::int32_t> FSkippedAccounts{0};
  std::atomic<bool> FStopRequested{false};
  // The whole run's progress, added up from every session.
  std::atomic<int> FAccountsDone{0};
  std::atomic<int> FMessagesDone{0};
  std::atomic<int> FMessagesListed{0};
  std::atomic<std::uint64_t> FBytesSoFar{0};
  // The host's hooks (OnProgress, OnDiagnostic, OnTrace) are called under it.
  mutable std::mutex FHostGuard;
  std::mutex FLogGuard;  // WriteLog, one line (and its copy) at a time
  mutable std::mutex FFailuresGuard;
  std::vector<TAccountFailure> FAccountFailures;  // guarded by FFailuresGuard
  std::unique_ptr<TDmScan> FDmScan;
  std::unique_ptr<TPop3Client> FPop3;       // one POP3 client for the whole account loop
  std::unique_ptr<TMailMessage> FMessage;   // one message component for the whole account loop
  std::unique_ptr<TServerMemory> FServers;  // what the POP3 servers said of themselves (all sessions)
  int FDialledEntry = -1;
  std::once_flag FMarkKeyOnce;      // MarkKey reads or makes the key once, whichever session asks first
  std::optional<TMarkKey> FMarkKey;
  TScanProgress FProgress;
  std::string FFailure;
  bool FStarted = false;
  std::thread FThread;      // only for runs the host owns; a self-owning run's thread is detached
};
