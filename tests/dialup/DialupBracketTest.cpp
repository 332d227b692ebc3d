// The dial-up bracket in real scan runs over the simulated provider: offline with
// "Dial On Demand" and an entry of exactly that name, the run starts the dial and
// goes on without waiting, and the line it brought up is still up afterwards; in
// every other case the run neither dials nor hangs up.
#include <gtest/gtest.h>

#include "RasMachine.h"
#include "config/DataModInOut.h"
#include "engine/log/ActivityLog.h"
#include "engine/scan/ThreadScanMailBoxes.h"

using namespace dialtest;
using nlohmann::json;

namespace {

struct TRunResult {
  int Calls = 0;
  std::int32_t AccountsChecked = -1;
  std::string Failure;
  json ConnectionsAtDone;
  std::string Log;
};

class DialupBracketTest : public ::testing::Test {
 protected:
  explicit DialupBracketTest(const std::string& Provider = "rasapi_sim") : Machine(Provider) {
    Machine.Root.WriteFile("etc/machine-id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
    DataDir = Machine.Root.DataDir();
    // The line takes a minute to come up, unless the test releases it.
    Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office", 60000)}));
  }

  // The settings as the desktop manager stores them; no accounts.
  void Configure(bool Online, bool RasEnabled, const std::string& Connection) {
    Machine.Root.WriteFile("etc/torvane/online", Online ? "1\n" : "0\n");
    TDmInOut Dm{TDmInOut::TDeferLoad{}};
    Dm.LoadTables(DataDir);
    Dm.dbSystem.Edit();
    Dm.dbSystem.FieldByName("RASEnabled").SetAsBoolean(RasEnabled);
    Dm.dbSystem.FieldByName("RASConnection").SetAsString(Connection);
    Dm.dbSystem.Post();
    Dm.SaveTables();
  }

  TRunResult Scan() {
    TRunResult Result;
    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->DataDir = DataDir;
    Run->OnScanDone = [&](TThreadScanMailBoxes& Sender) {
      ++Result.Calls;
      Result.AccountsChecked = Sender.AccountsChecked();
      Result.Failure = Sender.Failure();
      Result.ConnectionsAtDone = Machine.Connections();
    };
    Run->Start();
    Run->WaitFor();
    Result.Log = testkit::ReadFile(ActivityLogPath(DataDir));
    return Result;
  }

  TRasMachine Machine;
  std::string DataDir;
};

TEST_F(DialupBracketTest, OfflineWithDialOnDemandDialsAndGoesOnAtOnceAndTheLineStaysUp) {
  Configure(false, true, "Office");
  const TRunResult Run = Scan();
  ASSERT_EQ(Run.Calls, 1);
  EXPECT_EQ(Run.Failure, "");
  EXPECT_EQ(Run.AccountsChecked, 0);
  EXPECT_NE(Run.Log.find("Scan Done. Results: New Messages: 0 Accounts checked: 0"),
            std::string::npos);
  // The run was over while the line was still being dialled: it did not wait.
  EXPECT_TRUE(Run.ConnectionsAtDone.empty());
  EXPECT_EQ(Machine.Calls(), std::vector<std::string>{"RasDialA Office"});

  Machine.ReleaseDials();
  ASSERT_TRUE(Machine.WaitForDials());
  const json Lines = Machine.Connections();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0]["name"], "Office");
  EXPECT_EQ(Machine.Calls(), std::vector<std::string>{"RasDialA Office"});  // no hang-up
}

TEST_F(DialupBracketTest, NothingIsDialledOrHungUpUnlessOfflineEnabledAndExactlyNamed) {
  struct Case {
    const char* What;
    bool Online;
    bool RasEnabled;
    const char* Connection;
  };
  for (const Case& C : {Case{"online", true, true, "Office"},
                        Case{"dial on demand off", false, false, "Office"},
                        Case{"other capitals", false, true, "office"},
                        Case{"no such entry", false, true, "Nowhere"},
                        Case{"no connection named", false, true, ""}}) {
    Configure(C.Online, C.RasEnabled, C.Connection);
    const TRunResult Run = Scan();
    EXPECT_EQ(Run.Calls, 1) << C.What;
    EXPECT_EQ(Run.Failure, "") << C.What;
    EXPECT_TRUE(Machine.Calls().empty()) << C.What;
    EXPECT_TRUE(Machine.Connections().empty()) << C.What;
  }
}

TEST_F(DialupBracketTest, APhoneBookThatCannotBeReadEndsTheRunAsAMissingTableFileDoes) {
  Configure(false, true, "Office");
  Machine.SetSwitch("RasGetEntryPropertiesA", 0);
  const TRunResult Run = Scan();
  EXPECT_EQ(Run.Calls, 1);
  EXPECT_EQ(Run.AccountsChecked, 0);
  EXPECT_NE(Run.Failure, "");
  EXPECT_EQ(Run.Log.find("Scan Done."), std::string::npos);
  EXPECT_TRUE(Machine.Calls().empty());
}


class DialupBracketWithoutDialling : public DialupBracketTest,
                                     public ::testing::WithParamInterface<const char*> {
 protected:
  DialupBracketWithoutDialling() : DialupBracketTest(GetParam()) {}
};

// No provider at all, or one that lacks the dialling calls: the run goes on as
// usual and nothing is dialled.
TEST_P(DialupBracketWithoutDialling, TheRunNeitherDialsNorHangsUp) {
  Configure(false, true, "Office");
  const TRunResult Run = Scan();
  EXPECT_EQ(Run.Calls, 1);
  EXPECT_EQ(Run.Failure, "");
  EXPECT_NE(Run.Log.find("Scan Done. Results: New Messages: 0 Accounts checked: 0"),
            std::string::npos);
  EXPECT_TRUE(Machine.Calls().empty());
  EXPECT_TRUE(Machine.Connections().empty());
}

INSTANTIATE_TEST_SUITE_P(Providers, DialupBracketWithoutDialling,
                         ::testing::Values("", "rasapi_sim_nodial"),
                         [](const auto& Info) {
                           return std::string(*Info.param ? Info.param : "none");
                         });

}  // namespace
