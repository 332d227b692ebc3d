// The scan run as its hosts drive it: the desktop manager's way (completion
// marshalled to a main thread, the run freed on termination), the service's way
// (the run completes itself on its worker thread and releases itself) and a host
// that keeps the run and waits for it. Table files are written with the real table
// code (TableFiles.h); accounts point at a loopback POP3 server with an empty mailbox.
#include "engine/log/ActivityLog.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "platform/TorvaneError.h"
#include "support/Loopback.h"
#include "support/Pop3TestServer.h"
#include "support/TempRoot.h"
#include "scanrun/TableFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadFile;

namespace {

// A stand-in for a host's main thread: Synchronize queues a call and waits until
// the thread that runs Serve has run it.
class TestMainThread {
 public:
  TThreadScanMailBoxes::TSynchronize Synchronize() {
    return [this](const std::function<void()>& Call) {
      std::promise<void> Done;
      auto Ran = Done.get_future();
      {
        std::lock_guard<std::mutex> Guard(FMutex);
        FQueue.push_back([&] { Call(); Done.set_value(); });
      }
      FPosted.notify_all();
      Ran.wait();
    };
  }
  // Runs queued calls on the calling thread until Finished() holds; false on timeout.
  bool Serve(const std::function<bool()>& Finished, std::chrono::milliseconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (!Finished()) {
      std::function<void()> Call;
      {
        std::unique_lock<std::mutex> Lock(FMutex);
        if (!FPosted.wait_until(Lock, Deadline, [this] { return !FQueue.empty(); })) return false;
        Call = std::move(FQueue.front());
        FQueue.pop_front();
      }
      Call();
    }
    return true;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FPosted;
  std::deque<std::function<void()>> FQueue;
};

// What OnScanDone saw.
struct TDone {
  std::mutex Mutex;
  int Calls = 0;
  std::int32_t NewMessages = -1;
  std::int32_t AccountsChecked = -1;
  std::string Failure;
  bool ShowResult = false;
  std::thread::id Thread;
  std::string LogAtDone;

  TThreadScanMailBoxes::TNotifyEvent Handler(const std::string& LogPath) {
    return [this, LogPath](TThreadScanMailBoxes& Sender) {
      std::lock_guard<std::mutex> Guard(Mutex);
      ++Calls;
      NewMessages = Sender.NewMessages();
      AccountsChecked = Sender.AccountsChecked();
      Failure = Sender.Failure();
      ShowResult = Sender.ShowResult;
      Thread = std::this_thread::get_id();
      LogAtDone = ReadFile(LogPath);
    };
  }
  int CallCount() {
    std::lock_guard<std::mutex> Guard(Mutex);
    return Calls;
  }
};

std::vector<std::string> Lines(const std::string& Bytes) {
  std::vector<std::string> Out;
  std::size_t Start = 0;
  for (auto End = Bytes.find("\r\n"); End != std::string::npos; End = Bytes.find("\r\n", Start)) {
    Out.push_back(Bytes.substr(Start, End - Start));
    Start = End + 2;
  }
  EXPECT_EQ(Start, Bytes.size()) << "text after the last CR LF";
  return Out;
}

std::string Summary(int NewMessages, int AccountsChecked) {
  return "Scan Done. Results: New Messages: " + std::to_string(NewMessages) +
         " Accounts checked: " + std::to_string(AccountsChecked);
}

// True when Line is date-time text, TAB, Message.
bool IsEntry(const std::string& Line, const std::string& Message) {
  const auto Tab = Line.find('\t');
  return Tab != std::string::npos && Tab > 0 && Line.substr(Tab + 1) == Message &&
         Line.find('\t', Tab + 1) == std::string::npos;
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() { return testkit::FreeLoopbackPort(); }

enum class THost { DesktopManager, Service, KeepsRun };

const char* HostName(THost Host) {
  switch (Host) {
    case THost::DesktopManager: return "DesktopManager";
    case THost::Service: return "Service";
    case THost::KeepsRun: return "KeepsRun";
  }
  return "?";
}

class ScanRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pop3.SetAnyUser(true);  // the accounts of SaveTables
    Root.WriteFile("etc/machine-id", "5f2b8c1e9d7a4b6c8e0f1a2b3c4d5e6f\n");
    DataDir = Root.DataDir();
    LogPath = ActivityLogPath(DataDir);
  }
  void TearDown() override {
    EXPECT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(10s)) << "a run was never released";
  }

  void SaveTables(const std::vector<std::string>& AccountNames, bool WithSettings = true) {
    scanrun_test::SaveTables(DataDir, AccountNames, {"127.0.0.1", Pop3.Port(), Pop3.User(), Pop3.Password()},
                             WithSettings);
  }

  // Runs one scan the way Host does and returns once the run has completed and,
  // where it owns itself, has been released.
  // Sessions: the run's Sessions (0: the engine's default, as the hosts leave it).
  void RunScan(THost Host, TDone& Done, TThreadScanMailBoxes::TProgressHook Progress = {},
               const std::string& Dir = "use fixture", int Sessions = 0) {
    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->DataDir = Dir == "use fixture" ? DataDir : Dir;
    Run->Sessions = Sessions;
    Run->ShowResult = Host == THost::DesktopManager;
    Run->OnScanDone = Done.Handler(LogPath);
    Run->OnProgress = std::move(Progress);
    switch (Host) {
      case THost::DesktopManager: {
        TestMainThread Main;
        Run->SelfComplete = false;
        Run->FreeOnTerminate = true;
        Run->Synchronize = Main.Synchronize();
        TThreadScanMailBoxes::Start(std::move(Run));
        ASSERT_TRUE(Main.Serve([&] { return Done.CallCount() > 0; }, 10s)) << "no completion";
        ASSERT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(10s));
        EXPECT_EQ(Done.Thread, std::this_thread::get_id()) << "completion not on the main thread";
        break;
      }
      case THost::Service:
        Run->SelfComplete = true;
        Run->FreeOnTerminate = false;
        TThreadScanMailBoxes::Start(std::move(Run));
        ASSERT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(10s)) << "run not released";
        EXPECT_NE(Done.Thread, std::this_thread::get_id()) << "completion not on the worker thread";
        break;
      case THost::KeepsRun:
        Run->Start();
        Run->WaitFor();
        break;
    }
    EXPECT_EQ(Done.CallCount(), 1) << "OnScanDone must run exactly once";
    EXPECT_EQ(TThreadScanMailBoxes::SelfOwnedRuns(), 0);
  }

  testkit::TempRoot Root;
  testkit::Pop3TestServer Pop3;
  std::string DataDir;
  std::string LogPath;
};

class ScanRunByHostTest : public ScanRunTest, public ::testing::WithParamInterface<THost> {};

}  // namespace

TEST_F(ScanRunTest, EmptyConfigurationWritesExactlyOneSummaryLine) {
  SaveTables({});
  TDone Done;
  RunScan(THost::KeepsRun, Done);
  const std::string Log = ReadFile(LogPath);
  const auto All = Lines(Log);
  ASSERT_EQ(All.size(), 1u) << Log;
  EXPECT_TRUE(IsEntry(All[0], "Scan Done. Results: New Messages: 0 Accounts checked: 0")) << All[0];
  EXPECT_EQ(Done.Failure, "");
  EXPECT_TRUE(Pop3.Commands().empty()) << "no POP3 connection without accounts";
  EXPECT_EQ(ReadFile(Root.Path("var/log/torvane/test.log")), Log);
}

TEST_P(ScanRunByHostTest, MissingSettingsFileEndsTheRunWithoutSummary) {
  SaveTables({"Alpha", "Beta"}, /*WithSettings=*/false);
  TDone Done;
  RunScan(GetParam(), Done);
  EXPECT_EQ(Done.NewMessages, 0);
  EXPECT_EQ(Done.AccountsChecked, 0);
  EXPECT_NE(Done.Failure.find("TVN_Settings.db"), std::string::npos) << Done.Failure;
  EXPECT_FALSE(fs::exists(LogPath)) << ReadFile(LogPath);
  EXPECT_TRUE(Pop3.Commands().empty()) << "no account may be tried";
}

// Each mailbox holds mail that cannot be delivered (no SMTP server is configured),
// so every account's session ends with an error after visiting a message: the
// counters are not all zero, and still equal the summary line.
TEST_P(ScanRunByHostTest, CountersInOnScanDoneEqualTheSummaryLine) {
  SaveTables({"Alpha", "Beta", "Gamma"});
  Pop3.SetMessages({"From: a@example.org\r\nTo: b@example.org\r\nSubject: one\r\n\r\nbody\r\n",
                    "From: a@example.org\r\nTo: b@example.org\r\nSubject: two\r\n\r\nbody\r\n"});
  std::mutex SeenMutex;
  std::vector<std::string> Seen;
  auto Progress = [&](const TScanProgress& P) {
    std::lock_guard<std::mutex> Guard(SeenMutex);
    const std::string Key = std::to_string(P.AccountIndex) + "/" + std::to_string(P.AccountCount) + " " +
                            P.AccountName;
    if (Seen.empty() || Seen.back() != Key) Seen.push_back(Key);
  };
  TDone Done;
  RunScan(GetParam(), Done, Progress);
  EXPECT_EQ(Done.Failure, "");
  EXPECT_EQ(Done.AccountsChecked, 3);
  EXPECT_GT(Done.NewMessages, 0);
  EXPECT_EQ(Pop3.MessageCount(), 2u) << "undelivered mail must stay on the server";
  EXPECT_EQ(Done.ShowResult, GetParam() == THost::DesktopManager);
  // The summary line is already in the log when OnScanDone runs, with its numbers.
  const auto AtDone = Lines(Done.LogAtDone);
  ASSERT_FALSE(AtDone.empty());
  EXPECT_TRUE(IsEntry(AtDone.back(), Summary(Done.NewMessages, Done.AccountsChecked))) << AtDone.back();
  // Side by side (the default) the reports of the sessions interleave; each names its
  // account by its place in the table.
  EXPECT_EQ(std::set<std::string>(Seen.begin(), Seen.end()), (std::set<std::string>{"1/3 Alpha", "2/3 Beta", "3/3 Gamma"}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ScanRunByHostTest,
                         ::testing::Values(THost::DesktopManager, THost::Service, THost::KeepsRun),
                         [](const auto& Info) { return std::string(HostName(Info.param)); });

TEST_F(ScanRunTest, EveryRunLoadsTheTablesAfresh) {
  for (const std::vector<std::string>& Accounts :
       {std::vector<std::string>{"One"}, std::vector<std::string>{"One", "Two"}, std::vector<std::string>{}}) {
    SaveTables(Accounts);
    TDone Done;
    RunScan(THost::Service, Done);
    EXPECT_EQ(Done.AccountsChecked, static_cast<int>(Accounts.size()));
    EXPECT_TRUE(IsEntry(Lines(ReadFile(LogPath)).back(), Summary(0, static_cast<int>(Accounts.size()))));
  }
}

// An error that escapes the account loop ends the run at once: the remaining
// accounts are not checked and no summary is written, but OnScanDone still comes.
// In practice that error is a failed log write while an account's error is
// reported: here the first account's server refuses the connection and the log's
// lock file cannot be opened.
TEST_F(ScanRunTest, ErrorEscapingTheAccountLoopEndsTheRun) {
  const std::uint16_t Closed = ClosedPort();
  scanrun_test::SaveTables(DataDir, {{"Alpha", {"127.0.0.1", Closed, "user", "secret"}},
                                     {"Beta", {"127.0.0.1", Pop3.Port(), Pop3.User(), Pop3.Password()}}});
  fs::create_directories(LogPath + ".lock/x");
  TDone Done;
  // One after another: side by side, the second session would already be under way.
  RunScan(THost::DesktopManager, Done, {}, "use fixture", 1);
  EXPECT_NE(Done.Failure.find("TVN.log.lock"), std::string::npos) << Done.Failure;
  EXPECT_EQ(Done.AccountsChecked, 1);
  EXPECT_TRUE(Pop3.Commands().empty()) << "the second account must not be tried";
  EXPECT_FALSE(fs::exists(LogPath));
}

TEST_F(ScanRunTest, FailedSummaryLineIsReportedAsFailure) {
  SaveTables({});
  fs::create_directories(LogPath + ".lock/x");  // the log's lock file cannot be opened
  TDone Done;
  RunScan(THost::Service, Done);
  EXPECT_EQ(Done.Calls, 1);
  EXPECT_NE(Done.Failure.find("TVN.log.lock"), std::string::npos) << Done.Failure;
}

TEST_F(ScanRunTest, EmptyDataDirMeansTheCurrentFolder) {
  SaveTables({"Alpha"});
  const auto Previous = fs::current_path();
  fs::current_path(DataDir);
  TDone Done;
  RunScan(THost::KeepsRun, Done, {}, "");
  fs::current_path(Previous);
  EXPECT_EQ(Done.Failure, "");
  EXPECT_EQ(Done.AccountsChecked, 1);
  EXPECT_TRUE(IsEntry(Lines(ReadFile(LogPath)).back(), Summary(0, 1)));
}

TEST_F(ScanRunTest, StartRules) {
  for (const auto& [SelfComplete, FreeOnTerminate] : {std::pair{true, false}, std::pair{false, true}}) {
    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->SelfComplete = SelfComplete;
    Run->FreeOnTerminate = FreeOnTerminate;
    EXPECT_THROW(Run->Start(), std::logic_error) << "a self-freeing run must be handed over";
  }
  EXPECT_THROW(TThreadScanMailBoxes::Start(nullptr), std::logic_error);

  SaveTables({});
  auto Kept = TThreadScanMailBoxes::CreateSuspended();
  Kept->DataDir = DataDir;
  Kept->Start();
  Kept->WaitFor();
  EXPECT_THROW(Kept->Start(), std::logic_error) << "a run never runs twice";
  EXPECT_EQ(Kept->AccountsChecked(), 0);
  EXPECT_EQ(Kept->Failure(), "");

  // A handed-over run without any completion handler still ends and is released.
  auto Silent = TThreadScanMailBoxes::CreateSuspended();
  Silent->DataDir = DataDir;
  TThreadScanMailBoxes::Start(std::move(Silent));
  EXPECT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(10s));
  EXPECT_EQ(Lines(ReadFile(LogPath)).size(), 2u);
}
