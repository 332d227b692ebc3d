// TorvaneService run the way the service manager runs it: started with
// $NOTIFY_SOCKET pointing at a datagram socket of the test, its status reports
// read there, SIGHUP as the interrogate control and SIGTERM as the stop control.
#include <signal.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServiceTestData.h"
#include "support/ServiceHarness.h"
#include "support/TempRoot.h"

namespace {

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* StartPending = "STATUS=Starting\nEXTEND_TIMEOUT_USEC=1000000";
constexpr const char* Running = "READY=1\nSTATUS=Running";
constexpr const char* StopPending = "STOPPING=1\nSTATUS=Stopping";
constexpr const char* Stopped = "STATUS=Stopped";

std::string Next(TNotifySocket& Socket) {
  auto Message = Socket.Receive();
  return Message ? *Message : "<no notification>";
}

class ServiceProgramTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter: an abstract socket name ('@...') rather than a path.
  std::unique_ptr<TNotifySocket> MakeSocket() {
    return GetParam() ? std::make_unique<TNotifySocket>()
                      : std::make_unique<TNotifySocket>(Root.Path("notify"));
  }
  TempRoot Root;
};

// A wrong "--sessions" among the program's arguments ends it before it does anything.
TEST(ServiceOptionTest, AWrongSessionsOptionEndsTheProgramWithStatus2) {
  TempRoot Root;
  for (const char* Value : {"0", "many"}) {
    TChildProcess Service(ServiceProgram(), {"--sessions", Value});
    EXPECT_EQ(Service.Wait(), 2) << Value;
  }
}

TEST_P(ServiceProgramTest, ReportsEachStateInOrderAndStopsOnSigterm) {
  auto Socket = MakeSocket();
  // Start arguments reach the process in a file that the dispatcher takes away.
  Root.WriteFile("run/torvane/TorvaneService.args", std::string("a\0b\0", 4));
  TChildProcess Service(ServiceProgram(), {}, {{"NOTIFY_SOCKET", Socket->Address()}});

  EXPECT_EQ(Next(*Socket), StartPending);
  EXPECT_EQ(Next(*Socket), Running);
  EXPECT_FALSE(std::filesystem::exists(Root.Path("run/torvane/TorvaneService.args")));

  Service.Signal(SIGHUP);
  EXPECT_EQ(Next(*Socket), Running) << "an interrogation re-reports the state";
  Service.Signal(SIGHUP);
  EXPECT_EQ(Next(*Socket), Running);

  Service.Signal(SIGTERM);
  EXPECT_EQ(Next(*Socket), StopPending);
  EXPECT_EQ(Next(*Socket), Stopped);
  EXPECT_EQ(Service.Wait(), 0);
  EXPECT_EQ(Service.Output(), "");
  EXPECT_EQ(ReadFile(Root.Path("var/log/torvane/eventlog")), "") << "no error was logged";
}

TEST_P(ServiceProgramTest, WritesItsStartAndStopLinesToTheActivityLog) {
  const std::string DataDir =
      servicetest::MakeDataDir(Root, {.Schedule = 60, .CheckSchedule = true, .CheckAsService = true,
                                      .CheckLog = true});
  auto Socket = MakeSocket();
  TChildProcess Service(ServiceProgram(), {}, {{"NOTIFY_SOCKET", Socket->Address()}});
  EXPECT_EQ(Next(*Socket), StartPending);
  EXPECT_EQ(Next(*Socket), Running);
  Service.Signal(SIGTERM);
  EXPECT_EQ(Next(*Socket), StopPending);
  EXPECT_EQ(Next(*Socket), Stopped);
  ASSERT_EQ(Service.Wait(), 0);
  EXPECT_EQ(servicetest::LogMessages(DataDir),
            (std::vector<std::string>{"Starting Torvane Server.", "Stopping Torvane Server."}));
}

TEST_P(ServiceProgramTest, AnErrorInTheWorkIsReportedStoppedAndEndsWithExitCode1) {
  servicetest::MakeDataDir(Root, {});
  Root.WriteFile("data/TVN_Settings.db", "this is no table");
  auto Socket = MakeSocket();
  TChildProcess Service(ServiceProgram(), {}, {{"NOTIFY_SOCKET", Socket->Address()}});
  EXPECT_EQ(Next(*Socket), StartPending);
  EXPECT_EQ(Next(*Socket), Running);
  EXPECT_THAT(Next(*Socket), StartsWith(Stopped));
  EXPECT_EQ(Service.Wait(), 1);
  EXPECT_THAT(Service.Output(), HasSubstr("TVN_Settings.db")) << "the error's text, on standard output";
}

INSTANTIATE_TEST_SUITE_P(Socket, ServiceProgramTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Abstract" : "Path"; });

// Started from a console without a command switch, the program finds no service
// manager: it prints nothing, logs the failure and ends normally.
class NoServiceManagerTest : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  TempRoot Root;
};

TEST_P(NoServiceManagerTest, PrintsNothingLogsTheDispatcherErrorAndExitsWith0) {
  const auto Result = RunProgram(ServiceProgram(), GetParam());
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, "");
  EXPECT_THAT(ReadFile(Root.Path("var/log/torvane/eventlog")),
              HasSubstr("TorvaneService["));
  EXPECT_THAT(ReadFile(Root.Path("var/log/torvane/eventlog")),
              HasSubstr(": Error: StartServiceCtrlDispatcher Error!\n"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, NoServiceManagerTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"install"},
                                           std::vector<std::string>{"/bogus", "start"}));

}  // namespace
