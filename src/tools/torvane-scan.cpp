// torvane-scan: runs one scan run from the command line, as a host would, and
// reports its result.
//
//   torvane-scan [--datadir DIR] [--sessions K] [--trace]
//
// The data directory is DIR (a final '/' is added when missing) or else the
// machine's "DATADIR" value. The run is driven the way the desktop manager drives
// it: it frees itself when done, and its completion is delivered on this program's
// main thread, which serves nothing else meanwhile. On a terminal, progress is
// shown on stderr in one updating line. The reason of every failure or refusal of the
// run (the text of its journal entry) is printed on stderr as it happens; --trace
// prints the whole POP3 and SMTP conversation there too, passwords and tokens masked.
//
// Exit codes: 0 every account was read and every message handled, 3 the run completed
// but an account failed or a message was refused, 4 the run completed without either
// but left an account alone that another scan was reading (the counters are printed on
// stdout in these cases), 1 the run ended early (the reason on stderr), 2 bad usage or
// no data directory. A skipped account is no failure (the scan that holds it handles
// its mail), but 0 would claim that this run read it.
#include "config/etc.h"
#include "dialup/Ras.h"
#include "engine/base/Diagnostics.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "platform/ProcessHardening.h"

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

constexpr const char* Usage =
    "Usage: torvane-scan [--datadir DIR] [--sessions K] [--trace]\n"
    "\n"
    "Runs one scan over every configured POP3 account: fetches the waiting mail,\n"
    "delivers it to the internal SMTP server and writes the summary line to the\n"
    "activity log (TVN.log in the data directory).\n"
    "\n"
    "  --datadir DIR  use DIR as the data directory instead of the machine's\n"
    "                 DATADIR setting (set that with 'torvane-config datadir DIR')\n"
    "  --sessions K   read up to K mailboxes at once (default 16, at most 8 on one\n"
    "                 POP3 server); 1 reads them one after another, in stored order\n"
    "  --trace        print the whole POP3 and SMTP conversation on standard error\n"
    "                 (passwords and tokens masked, message content as its size)\n"
    "  --help         show this text\n"
    "\n"
    "The reason of every failure (account, server, command, reply or system error)\n"
    "is printed on standard error and written to the system journal.\n"
    "\n"
    "Exit status:\n"
    "  0  every account was read and every message handled\n"
    "  3  the scan completed, but an account failed or a message was refused\n"
    "     (the reasons are printed; the summary line is still written)\n"
    "  4  the scan completed without a failure, but left an account alone that\n"
    "     another scan was reading (that scan handles its mail)\n"
    "  1  the scan itself failed and ended early (the reason is printed)\n"
    "  2  bad usage or no data directory\n";

// The program's main thread as the run's host sees it: calls posted by the run are
// run here, one at a time, while the run waits for each.
class TMainLoop {
 public:
  void Post(const std::function<void()>& Call) {
    std::promise<void> Done;
    auto Ran = Done.get_future();
    {
      std::lock_guard<std::mutex> Guard(FMutex);
      FQueue.push_back([&] {
        Call();
        Done.set_value();
      });
    }
    FPosted.notify_one();
    Ran.wait();
  }
  // Serves posted calls until one of them calls Quit.
  void Run() {
    for (;;) {
      std::function<void()> Call;
      {
        std::unique_lock<std::mutex> Lock(FMutex);
        FPosted.wait(Lock, [this] { return !FQueue.empty(); });
        Call = std::move(FQueue.front());
        FQueue.pop_front();
      }
      Call();
      if (FQuit) return;
    }
  }
  void Quit() { FQuit = true; }  // only from a posted call, on the main thread

 private:
  std::mutex FMutex;
  std::condition_variable FPosted;
  std::deque<std::function<void()>> FQueue;
  bool FQuit = false;
};

void ShowProgress(const TScanProgress& P) {
  // The account that spoke last, then the whole run (sessions may run side by side).
  std::string Line = "\r\033[KAccount " + std::to_string(P.AccountIndex) + " of " +
                     std::to_string(P.AccountCount) + " (" + diagnostics::Printable(P.AccountName) + ")";  // no terminal control from the tables
  if (P.MessageCount > 0)
    Line += ": message " + std::to_string(P.MessageIndex) + " of " + std::to_string(P.MessageCount);
  Line += ", " + std::to_string(P.BytesSoFar) + " bytes; " + std::to_string(P.AccountsDone) + " of " +
          std::to_string(P.AccountCount) + " accounts done, " + std::to_string(P.MessagesDone) + " of " +
          std::to_string(P.MessagesListed) + " messages";
  std::fputs(Line.c_str(), stderr);
  std::fflush(stderr);
}

struct TResult {
  std::int32_t NewMessages = 0;
  std::int32_t AccountsChecked = 0;
  std::int32_t NeedAttention = 0;  // failed accounts and refused messages
  std::int32_t Skipped = 0;        // accounts another scan was reading
  std::string Failure;
};

}  // namespace

int main(int Argc, char** Argv) {
  // The run reads the POP3 passwords: no core file, no other process reading them.
  if (const auto Failure = platform::HardenProcess(); !Failure.empty())
    std::fprintf(stderr, "torvane-scan: warning: %s\n", Failure.c_str());
  // Date-time text in the log follows the user's regional settings.
  std::setlocale(LC_ALL, "");

  std::optional<std::string> DataDirArg;
  bool Trace = false;
  int Sessions = 0;
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    if (Arg == "--help" || Arg == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    }
    if (Arg == "--trace") {
      Trace = true;
      continue;
    }
    if (Arg == "--sessions" || Arg.rfind("--sessions=", 0) == 0) {
      std::string Value;
      if (Arg == "--sessions") {
        if (I + 1 >= Argc) {
          std::fprintf(stderr, "torvane-scan: --sessions needs a number\n%s", Usage);
          return 2;
        }
        Value = Argv[++I];
      } else {
        Value = Arg.substr(11);
      }
      const auto K = TThreadScanMailBoxes::SessionsOption(Value);
      if (!K) {
        std::fprintf(stderr, "torvane-scan: --sessions takes a whole number from 1 to %d, not '%s'\n%s",
                     TThreadScanMailBoxes::MaxSessions, Value.c_str(), Usage);
        return 2;
      }
      Sessions = *K;
      continue;
    }
    if (Arg == "--datadir" && I + 1 < Argc) {
      DataDirArg = Argv[++I];
    } else if (Arg.rfind("--datadir=", 0) == 0) {
      DataDirArg = Arg.substr(10);
    } else {
      std::fprintf(stderr, "torvane-scan: unexpected argument '%s'\n%s", Arg.c_str(), Usage);
      return 2;
    }
  }

  std::string DataDir;
  if (DataDirArg) {
    if (DataDirArg->empty()) {
      std::fputs("torvane-scan: --datadir needs a folder\n", stderr);
      return 2;
    }
    DataDir = *DataDirArg;
    if (DataDir.back() != '/') DataDir += '/';
  } else {
    try {
      DataDir = GetDataDirOrRaise();
    } catch (const std::exception& E) {
      std::fprintf(stderr, "torvane-scan: cannot read the data directory setting: %s\n", E.what());
      return 2;
    }
    if (DataDir.empty()) {
      std::fputs("torvane-scan: no data directory is set; give one with --datadir DIR, or set it with "
                 "'torvane-config datadir DIR'\n",
                 stderr);
      return 2;
    }
  }

  // The dial-up API is loaded once, before any dial-up manager exists, as in both programs.
  ras::LoadRasApi();

  // A progress line would be torn apart by trace lines.
  const bool OnTerminal = ::isatty(STDERR_FILENO) == 1 && !Trace;
  TMainLoop Main;
  TResult Result;
  {
    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->DataDir = DataDir;
    Run->Sessions = Sessions;
    Run->ShowResult = true;
    Run->SelfComplete = false;
    Run->FreeOnTerminate = true;
    Run->Synchronize = [&Main](const std::function<void()>& Call) { Main.Post(Call); };
    Run->OnScanDone = [&](TThreadScanMailBoxes& Sender) {
      Result.NewMessages = Sender.NewMessages();
      Result.AccountsChecked = Sender.AccountsChecked();
      Result.NeedAttention = Sender.FailedAccounts() + Sender.RefusedMessages();
      Result.Skipped = Sender.SkippedAccounts();
      Result.Failure = Sender.Failure();
      Main.Quit();
    };
    if (OnTerminal) Run->OnProgress = ShowProgress;
    // Both are called on the run's thread, like the progress line.
    Run->OnDiagnostic = [OnTerminal](const std::string& Text) {
      if (OnTerminal) std::fputs("\r\033[K", stderr);
      std::fprintf(stderr, "torvane-scan: %s\n", Text.c_str());
    };
    if (Trace)
      Run->OnTrace = [](std::string_view Line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(Line.size()), Line.data());
      };
    TThreadScanMailBoxes::Start(std::move(Run));
  }
  Main.Run();
  // The run releases itself right after its completion; let it finish that.
  TThreadScanMailBoxes::WaitForSelfOwnedRuns(std::chrono::seconds(10));

  if (OnTerminal) std::fputs("\r\033[K", stderr);
  if (!Result.Failure.empty()) {
    std::fprintf(stderr, "torvane-scan: the scan ended early: %s\n", Result.Failure.c_str());
    return 1;
  }
  std::printf("New Messages: %d Accounts checked: %d\n", static_cast<int>(Result.NewMessages),
              static_cast<int>(Result.AccountsChecked));
  if (Result.NeedAttention > 0) return 3;
  return Result.Skipped > 0 ? 4 : 0;
}
