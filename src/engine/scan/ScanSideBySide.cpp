// ScanSideBySide: the accounts of a run read by several sessions at once.
//
// Far-away mailboxes cost round trips, not CPU: a run of many accounts read one after
// another spends its time waiting. Here Count worker threads take the accounts in
// stored order, each as soon as a session ends, with at most SessionsPerServer
// sessions on one POP3 server at a time (an account whose server is full waits, the
// ones behind it may go first). Each worker has its own copy of the tables, its own
// POP3 client and message component (TSessionContext), so a session shares nothing
// with another but the run's counters (atomic) and the host's hooks (one call at a
// time). Safety is the mailbox session's own: its lock, its ledger, QUIT only after
// every message it deletes was accepted.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/DatamodScan.h"
#include "engine/message/MailMessage.h"
#include "engine/pop3/Pop3Client.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "platform/SameText.h"

thread_local TThreadScanMailBoxes::TSessionContext* TThreadScanMailBoxes::tContext = nullptr;

void TThreadScanMailBoxes::ScanSideBySide(int Count, const std::vector<TSameMailbox>& Same) {
  TMemTable& Accounts = DmScan().dbAccounts;
  struct TAccount {
    int Row;              // 1-based, for SetRecNo
    std::string Name;
    std::string Server;   // host in lower case
  };
  std::vector<TAccount> Queue;
  int Row = 0;
  for (Accounts.First(); !Accounts.Eof(); Accounts.Next()) {
    ++Row;
    FAccountsChecked += 1;
    if (SameMailboxAsBefore(Accounts, Same)) {
      FAccountsDone += 1;
      continue;
    }
    Queue.push_back({Row, Accounts.FieldByName("AccountName").AsString(),
                     platform::AsciiLowerCase(Accounts.FieldByName("Pop3Server").AsString())});
  }

  std::mutex Guard;
  std::condition_variable Changed;
  std::atomic<bool> Ending{false};  // a session raised what ends the run
  std::vector<bool> Taken(Queue.size(), false);
  std::map<std::string, int> OnServer;  // sessions under way per server
  // The next account a worker may start, or -1 when none is left (or the run stops).
  auto Take = [&]() -> int {
    std::unique_lock<std::mutex> Lock(Guard);
    for (;;) {
      if (FStopRequested || Ending) return -1;
      bool Left = false;
      for (std::size_t I = 0; I < Queue.size(); ++I) {
        if (Taken[I]) continue;
        Left = true;
        if (OnServer[Queue[I].Server] >= SessionsPerServer) continue;
        Taken[I] = true;
        OnServer[Queue[I].Server] += 1;
        return static_cast<int>(I);
      }
      if (!Left) return -1;
      Changed.wait(Lock);
    }
  };
  auto Done = [&](int I) {
    {
      std::lock_guard<std::mutex> Lock(Guard);
      OnServer[Queue[static_cast<std::size_t>(I)].Server] -= 1;
    }
    Changed.notify_all();
  };

  // The copies are made here, on the thread the tables belong to.
  const int Workers = std::min<int>(Count, static_cast<int>(Queue.size()));
  std::vector<std::unique_ptr<TDmScan>> Tables;
  for (int W = 0; W < Workers; ++W) Tables.push_back(TDmScan::CopyOfTables(DmScan()));
  std::vector<std::thread> Threads;
  std::exception_ptr Escaped;  // an error that ends the run (a log line that cannot be written)
  std::mutex EscapedGuard;
  for (int W = 0; W < Workers; ++W) {
    Threads.emplace_back([&, W] {
      TPop3Client Pop3;
      TMailMessage Message;
      TSessionContext Context;
      Context.Dm = Tables[static_cast<std::size_t>(W)].get();
      Context.Pop3 = &Pop3;
      Context.Message = &Message;
      Context.Progress.AccountCount = FProgress.AccountCount;
      tContext = &Context;
      for (int I; (I = Take()) >= 0;) {
        const TAccount& A = Queue[static_cast<std::size_t>(I)];
        Context.Dm->dbAccounts.SetRecNo(A.Row);
        Context.Progress.AccountIndex = A.Row;
        Context.Progress.AccountName = A.Name;
        Context.Progress.MessageIndex = 0;
        Context.Progress.MessageCount = 0;
        Report(Context.Progress);
        try {
          MailboxSession();
        } catch (...) {
          std::lock_guard<std::mutex> Lock(EscapedGuard);
          if (!Escaped) Escaped = std::current_exception();
          Ending = true;  // the run ends: no further account starts
        }
        FAccountsDone += 1;
        Report(Context.Progress);
        Done(I);
      }
      tContext = nullptr;
    });
  }
  for (auto& T : Threads) T.join();
  if (Escaped) std::rethrow_exception(Escaped);
}
