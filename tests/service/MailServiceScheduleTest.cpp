// TsrvTorvane's schedule loop in process, with a short cycle and the real scan run
// on a data directory made with the configuration API. The cycles are observed
// through the service's cycle report, so the tests wait on events, never on time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "ServiceTestData.h"
#include "config/etc.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "engine/base/Timeouts.h"
#include "service/DatamodService.h"
#include "support/ServiceHarness.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;
using servicetest::LogMessages;
using servicetest::TSettings;
using ::testing::Contains;
using TCycleReport = TsrvTorvane::TCycleReport;

const std::string Starting = "Starting Torvane Server.";
const std::string Stopping = "Stopping Torvane Server.";
const std::string WaitingOne = "Waiting for 1 minutes before next request.";
const std::string EmptyScanDone = "Scan Done. Results: New Messages: 0 Accounts checked: 0";

int Occurrences(const std::vector<std::string>& Log, const std::string& Message) {
  return static_cast<int>(std::count(Log.begin(), Log.end(), Message));
}

// The mail service with its Execute on a thread of its own, as the framework runs
// it, and every cycle report collected.
class TServiceUnderTest {
 public:
  explicit TServiceUnderTest(std::chrono::milliseconds Cycle)
      : FService(std::make_unique<TsrvTorvane>("TorvaneService", "Torvane Service", 2, false, Cycle)) {
    FService->OnCycle = [this](const TCycleReport& Report) {
      std::function<void(const TCycleReport&)> Action;
      {
        std::lock_guard Lock(FMutex);
        FReports.push_back(Report);
        Action = FAction;
      }
      if (Action) Action(Report);
      FChanged.notify_all();
    };
  }
  ~TServiceUnderTest() {
    if (FWork.valid()) Stop();
  }

  TsrvTorvane& Service() { return *FService; }
  void Start() {
    FService->Init();
    FWork = std::async(std::launch::async, [this] { FService->Execute(); });
  }
  // Signals the stop; true when Execute has returned within Limit.
  bool Stop(std::chrono::milliseconds Limit = 10s) {
    FService->SignalStop();
    const bool Ended = FWork.wait_for(Limit) == std::future_status::ready;
    if (Ended) {
      FWork.get();
      FService->Done();
    }
    return Ended;
  }
  // Destroys the instance, as the program does once the service has stopped.
  void Destroy() { FService.reset(); }
  // Runs on the service thread after each cycle's report (e.g. to change settings
  // between two cycles).
  void OnEachCycle(std::function<void(const TCycleReport&)> Action) {
    std::lock_guard Lock(FMutex);
    FAction = std::move(Action);
  }
  // Waits until N cycles have been reported.
  std::vector<TCycleReport> WaitForCycles(int N, std::chrono::milliseconds Limit = 20s) {
    std::unique_lock Lock(FMutex);
    FChanged.wait_for(Lock, Limit, [&] { return static_cast<int>(FReports.size()) >= N; });
    return FReports;
  }

 private:
  std::unique_ptr<TsrvTorvane> FService;
  std::future<void> FWork;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TCycleReport> FReports;
  std::function<void(const TCycleReport&)> FAction;
};

class MailServiceScheduleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every run started by a test has ended before its machine root goes away.
    EXPECT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(20s));
  }
  testkit::TempRoot Root;
};

// "--sessions K" among the program's or the start arguments: a table of spellings,
// with the reason for each wrong one, the last right one counting.
TEST(ServiceSessionsOptionTest, EachSpellingAndEachWrongValue) {
  struct TCase {
    std::vector<std::string> Args;
    int Sessions;
    std::string Wrong;
  } Cases[] = {
      {{}, 0, ""},
      {{"--sessions", "4"}, 4, ""},
      {{"--sessions=1"}, 1, ""},
      {{"-start", "--sessions=256"}, 256, ""},
      {{"--sessions", "2", "--sessions", "9"}, 9, ""},
      {{"--sessions"}, 0, "--sessions needs a number"},
      {{"--sessions", "0"}, 0, "--sessions takes a whole number from 1 to 256, not '0'"},
      {{"--sessions=257"}, 0, "--sessions takes a whole number from 1 to 256, not '257'"},
      {{"--sessions=-3"}, 0, "--sessions takes a whole number from 1 to 256, not '-3'"},
      {{"--sessions=4x"}, 0, "--sessions takes a whole number from 1 to 256, not '4x'"},
      {{"--sessions="}, 0, "--sessions takes a whole number from 1 to 256, not ''"},
  };
  for (const TCase& C : Cases) {
    TsrvTorvane Service("TorvaneService", "Torvane Service", 2, false);
    EXPECT_EQ(Service.ReadSessionsOption(C.Args), C.Wrong) << ::testing::PrintToString(C.Args);
    EXPECT_EQ(Service.Sessions, C.Sessions) << ::testing::PrintToString(C.Args);
  }
}

TEST_F(MailServiceScheduleTest, Schedule1ScansOnThe13thCycleAndEvery13CyclesAfter) {
  const std::string DataDir = servicetest::MakeDataDir(Root, TSettings{.Schedule = 1});
  TServiceUnderTest Under(20ms);
  Under.Start();
  const auto Reports = Under.WaitForCycles(26);
  ASSERT_TRUE(Under.Stop());
  ASSERT_GE(Reports.size(), 26u);
  for (int Cycle = 1; Cycle <= 26; ++Cycle) {
    const auto& R = Reports[Cycle - 1];
    EXPECT_EQ(R.Cycle, Cycle);
    EXPECT_EQ(R.Counter, Cycle % 13) << "cycle " << Cycle;
    EXPECT_EQ(R.RunsStarted, Cycle / 13) << "cycle " << Cycle;
  }
  ASSERT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(20s));
  const auto Log = LogMessages(DataDir);
  ASSERT_FALSE(Log.empty());
  EXPECT_EQ(Log.front(), Starting);
  EXPECT_EQ(Occurrences(Log, WaitingOne), 2);
  EXPECT_EQ(Occurrences(Log, EmptyScanDone), 2) << "both runs ran to their end";
  EXPECT_EQ(Occurrences(Log, Stopping), 1);
}

TEST_F(MailServiceScheduleTest, WithoutRunAsServiceItNeverScansAndLogsOnlyStartAndStop) {
  const std::string DataDir =
      servicetest::MakeDataDir(Root, TSettings{.Schedule = 1, .CheckAsService = false});
  TServiceUnderTest Under(20ms);
  Under.Start();
  const auto Reports = Under.WaitForCycles(30);
  ASSERT_TRUE(Under.Stop());
  for (const auto& R : Reports) {
    EXPECT_EQ(R.Counter, 0);
    EXPECT_EQ(R.RunsStarted, 0);
  }
  EXPECT_EQ(LogMessages(DataDir), (std::vector<std::string>{Starting, Stopping}));
}

TEST_F(MailServiceScheduleTest, OfflineAtAScanCycleStartsNoRunButRestartsTheCountAndLogs) {
  const std::string DataDir = servicetest::MakeDataDir(Root, TSettings{.Schedule = 1});
  Root.WriteFile("etc/torvane/online", "0");
  TServiceUnderTest Under(20ms);
  Under.Start();
  const auto Reports = Under.WaitForCycles(14);
  ASSERT_TRUE(Under.Stop());
  EXPECT_EQ(Reports[12].Counter, 0);
  EXPECT_EQ(Reports[12].RunsStarted, 0);
  EXPECT_EQ(Reports[13].Counter, 1);
  EXPECT_EQ(LogMessages(DataDir), (std::vector<std::string>{Starting, WaitingOne, Stopping}));
}

TEST_F(MailServiceScheduleTest, WithoutASettingsFileItNeverScansAndWritesNothing) {
  const std::string DataDir = Root.DataDir();
  SetDataDir(DataDir);
  Root.WriteFile("etc/torvane/online", "1");
  TServiceUnderTest Under(5ms);
  Under.Start();
  const auto Reports = Under.WaitForCycles(15);
  ASSERT_TRUE(Under.Stop());
  for (const auto& R : Reports) EXPECT_EQ(R.RunsStarted, 0);
  EXPECT_FALSE(Under.Service().LogEnabled);
  EXPECT_FALSE(std::filesystem::exists(DataDir + "TVN.log"));
}

TEST_F(MailServiceScheduleTest, Schedule0CountsAs5Minutes) {
  const std::string DataDir = servicetest::MakeDataDir(Root, TSettings{.Schedule = 0});
  TServiceUnderTest Under(5ms);
  Under.Start();
  const auto Reports = Under.WaitForCycles(61);
  ASSERT_TRUE(Under.Stop());
  EXPECT_EQ(Reports[59].RunsStarted, 0);
  EXPECT_EQ(Reports[60].RunsStarted, 1) << "the scan cycle is 5 x 12 + 1";
  EXPECT_THAT(LogMessages(DataDir), Contains("Waiting for 5 minutes before next request."));
}

TEST_F(MailServiceScheduleTest, SettingsChangedBetweenCyclesTakeEffectAtTheNextCycle) {
  // Schedule 60 and no logging at the start; at the 15th cycle the settings file
  // gets Schedule 1 and logging: the counter (15) is already past 12.
  const std::string DataDir =
      servicetest::MakeDataDir(Root, TSettings{.Schedule = 60, .CheckLog = false});
  TServiceUnderTest Under(20ms);
  Under.OnEachCycle([&](const TCycleReport& R) {
    if (R.Cycle == 15) servicetest::WriteSettings(DataDir, TSettings{.Schedule = 1, .CheckLog = true});
  });
  Under.Start();
  const auto Reports = Under.WaitForCycles(16);
  ASSERT_TRUE(Under.Stop());
  EXPECT_EQ(Reports[14].Counter, 15);
  EXPECT_EQ(Reports[15].Counter, 0);
  EXPECT_EQ(Reports[15].RunsStarted, 1);
  ASSERT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(20s));
  const auto Log = LogMessages(DataDir);
  EXPECT_EQ(Occurrences(Log, Starting), 0) << "logging was off when the service started";
  EXPECT_EQ(Occurrences(Log, WaitingOne), 1);
  EXPECT_EQ(Occurrences(Log, Stopping), 1);
}

// A run held "going on": its one account points at a listener that accepts and
// never answers, until the test releases it.
class HeldRunTest : public MailServiceScheduleTest {
 protected:
  void SetUp() override {
    DataDir = servicetest::MakeDataDir(Root, TSettings{.Schedule = 1}, {{"Held", Listener.Port()}});
  }
  testkit::TSilentListener Listener;
  timeouts::TScopedRunTimeouts Limits{timeouts::Uniform(30s)};
  std::string DataDir;
};

TEST_F(HeldRunTest, ARunStillGoingOnAtTheNextScanCycleStartsNoSecondRun) {
  TServiceUnderTest Under(20ms);
  Under.Start();
  Under.WaitForCycles(13);
  ASSERT_TRUE(Listener.WaitForConnections(1));
  const auto Reports = Under.WaitForCycles(27);
  EXPECT_TRUE(Under.Service().Busy());
  ASSERT_TRUE(Under.Stop());
  EXPECT_EQ(Reports[25].Counter, 0) << "the counter restarts all the same";
  EXPECT_EQ(Reports[25].RunsStarted, 1);
  EXPECT_EQ(Reports[26].Counter, 1);
  EXPECT_EQ(Occurrences(LogMessages(DataDir), WaitingOne), 2);

  Listener.Release();
  ASSERT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(20s));
  EXPECT_FALSE(Under.Service().Busy()) << "the run's completion cleared the flag";
}

TEST_F(HeldRunTest, StoppingDuringARunDoesNotWaitAndTheRunOutlivesTheService) {
  TServiceUnderTest Under(20ms);
  Under.Start();
  Under.WaitForCycles(13);
  ASSERT_TRUE(Listener.WaitForConnections(1));
  // The run is held for as long as the test wants: a stop that waited for it would
  // not return here.
  ASSERT_TRUE(Under.Stop(5s));
  Under.Destroy();
  EXPECT_EQ(TThreadScanMailBoxes::SelfOwnedRuns(), 1);

  // The run ends after the instance is gone; its completion must not reach it.
  Listener.Release();
  ASSERT_TRUE(TThreadScanMailBoxes::WaitForSelfOwnedRuns(20s));
  const auto Log = LogMessages(DataDir);
  ASSERT_THAT(Log, Contains(Stopping));
  ASSERT_THAT(Log, Contains("Scan Done. Results: New Messages: 0 Accounts checked: 1"));
  EXPECT_LT(std::find(Log.begin(), Log.end(), Stopping) - Log.begin(),
            std::find(Log.begin(), Log.end(), "Scan Done. Results: New Messages: 0 Accounts checked: 1") -
                Log.begin())
      << "the service stopped before its run ended";
}

}  // namespace
