// TService in process: the per-instance entry points, the constructor's
// assertions, the stop event, the status reports and the unit functions of the
// command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "platform/SysError.h"
#include "platform/WinSvc.h"
#include "service/UnhandledError.h"
#include "service/uService.h"
#include "support/TempRoot.h"

namespace {

using namespace platform;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Records what reaches it through the entry points.
class TProbeService : public TService {
 public:
  // Registers as TorvaneProbe with display name Torvane Probe. Execute only counts its calls, so a
  // test can see whether service work ran.
  TProbeService() : TService("TorvaneProbe", "Torvane Probe", 3, false) {}
  void Execute() override { ++Executed; }

  // Entry gives the start of this instance's code block, which is called as the service-main
  // function. Handler gives the handler entry inside that block.
  void* Entry() const { return EntryThunks; }
  void* Handler() const { return HandlerThunk; }
  // Returns a copy of Status taken while holding StatusLock.
  SERVICE_STATUS CurrentStatus() {
    std::lock_guard Lock(StatusLock);
    return Status;
  }

  int Executed = 0;
};

// Overrides both entry targets to record the this pointer and the arguments each call receives.
// This shows which instance an entry point reached.
class TRecordingService : public TProbeService {
 public:
  void ServiceMain(DWORD Argc, char** Argv) override {
    MainThis = this;
    MainArgc = Argc;
    MainArgv = Argv;
  }
  void ControlHandler(DWORD Control) override {
    HandlerThis = this;
    Controls.push_back(Control);
  }
  const void* MainThis = nullptr;
  DWORD MainArgc = 0;
  char** MainArgv = nullptr;
  const void* HandlerThis = nullptr;
  std::vector<DWORD> Controls;
};

// The permissions of the mapping that holds Address, as /proc/self/maps shows them.
std::string MappingPermissions(const void* Address) {
  std::ifstream Maps("/proc/self/maps");
  const auto At = reinterpret_cast<std::uintptr_t>(Address);
  // Each maps line begins "low-high perms", with the addresses in hex. The first mapping with low
  // <= At < high gives its four flags, such as "r-xp". If no mapping holds At, an empty string is
  // returned.
  for (std::string Line; std::getline(Maps, Line);) {
    std::istringstream In(Line);
    std::string Range, Perms;
    In >> Range >> Perms;
    const auto Dash = Range.find('-');
    const auto Low = std::stoull(Range.substr(0, Dash), nullptr, 16);
    const auto High = std::stoull(Range.substr(Dash + 1), nullptr, 16);
    if (At >= Low && At < High) return Perms;
  }
  return "";
}

// The TempRoot makes the event log a file below it, which EventLog reads back.
class ServiceFrameworkTest : public ::testing::Test {
 protected:
  std::string EventLog() const { return testkit::ReadFile(Root.Path("var/log/torvane/eventlog")); }
  testkit::TempRoot Root;
};

TEST_F(ServiceFrameworkTest, EachInstancesEntryPointsReachThatInstance) {
  TRecordingService First, Second;
  // Each instance gets its own entry block. The handler entry sits 24 bytes after the service-main
  // entry.
  ASSERT_NE(First.Entry(), Second.Entry());
  EXPECT_EQ(First.Handler(), static_cast<char*>(First.Entry()) + 24);

  char Name[] = "TorvaneProbe";
  char* Argv[] = {Name, nullptr};
  // Only Second's main and First's handler are called. The checks below show that each reached
  // only its own object, with the arguments and controls unchanged and in order.
  reinterpret_cast<LPSERVICE_MAIN_FUNCTIONA>(Second.Entry())(1, Argv);
  reinterpret_cast<LPHANDLER_FUNCTION>(First.Handler())(SERVICE_CONTROL_INTERROGATE);
  reinterpret_cast<LPHANDLER_FUNCTION>(First.Handler())(SERVICE_CONTROL_STOP);

  EXPECT_EQ(Second.MainThis, &Second);
  EXPECT_EQ(Second.MainArgc, 1u);
  EXPECT_EQ(Second.MainArgv, Argv);
  EXPECT_EQ(First.MainThis, nullptr);
  EXPECT_EQ(First.HandlerThis, &First);
  EXPECT_EQ(First.Controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
  EXPECT_TRUE(Second.Controls.empty());
}

TEST_F(ServiceFrameworkTest, TheEntryBlockIsExecutableAndNotWritable) {
  TProbeService Service;
  const std::string Perms = MappingPermissions(Service.Entry());
  ASSERT_EQ(Perms.size(), 4u);
  // In the maps flags, index 1 is write and index 2 is execute.
  EXPECT_EQ(Perms[1], '-') << Perms;
  EXPECT_EQ(Perms[2], 'x') << Perms;
}

TEST_F(ServiceFrameworkTest, TheHandlerEntryRunsTheFrameworksControlHandler) {
  TProbeService Service;
  Service.Init();
  // After Init the stop event exists but is not yet signalled.
  ASSERT_FALSE(Service.WaitForStop(0));
  // Without a service manager the stop-pending report fails and is logged; the
  // stop itself still takes effect.
  reinterpret_cast<LPHANDLER_FUNCTION>(Service.Handler())(SERVICE_CONTROL_STOP);
  EXPECT_TRUE(Service.WaitForStop(0));
  // The state stays at stop pending even though reporting it to a manager failed.
  EXPECT_EQ(Service.CurrentStatus().dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_THAT(EventLog(), HasSubstr("TorvaneProbe["));
  EXPECT_THAT(EventLog(), HasSubstr(": Error: SetServiceStatus\n"));
  Service.Done();
}

TEST_F(ServiceFrameworkTest, EmptyNamesAreAssertionFailures) {
  struct TEmpty : TService {
    using TService::TService;
    void Execute() override {}
  };
  // Either an empty name or an empty display name must throw EAssertionFailed. Its message names
  // uService.cpp and a line number.
  for (const auto& [Name, Display] : {std::pair{"", "Display"}, std::pair{"Name", ""}}) {
    try {
      TEmpty Service(Name, Display, 2, false);
      ADD_FAILURE() << "no assertion failure";
    } catch (const EAssertionFailed& E) {
      EXPECT_THAT(E.what(), MatchesRegex(R"(Assertion failure \(service/uService\.cpp, line [0-9]+\))"));
    }
  }
}

TEST_F(ServiceFrameworkTest, TheStopEventStaysSignalledOnceSet) {
  TProbeService Service;
  EXPECT_FALSE(Service.WaitForStop(0)) << "no event before Init";
  Service.Init();
  EXPECT_FALSE(Service.WaitForStop(1));
  Service.SignalStop();
  EXPECT_TRUE(Service.WaitForStop(0));
  EXPECT_TRUE(Service.WaitForStop(5000)) << "manual reset: every later wait returns at once";
  Service.Done();
  // Done leaves no event, so the wait fails at once even after the earlier SignalStop.
  EXPECT_FALSE(Service.WaitForStop(0));
  Service.SignalStop();  // no event: nothing happens
}

TEST_F(ServiceFrameworkTest, ReportStatusCountsCheckPointsAndAcceptsStopOnceStarted) {
  TProbeService Service;
  struct TStep {
    DWORD State, WaitHint;
    DWORD CheckPoint, Accepted;
  };
  // The states of a normal run; the service main starts the check point at 1.
  const TStep Steps[] = {
      {SERVICE_START_PENDING, 1000, 2, 0},
      {SERVICE_RUNNING, 0, 0, SERVICE_ACCEPT_STOP},
      {SERVICE_STOP_PENDING, 0, 1, SERVICE_ACCEPT_STOP},
      {SERVICE_STOP_PENDING, 0, 2, SERVICE_ACCEPT_STOP},
      {SERVICE_STOPPED, 0, 0, SERVICE_ACCEPT_STOP},
  };
  // The service main registers with check point 1; a first start-pending report
  // here does the same.
  Service.ReportStatus(SERVICE_STOPPED, 0, 0);
  Service.ReportStatus(SERVICE_START_PENDING, 0, 0);
  // STOPPED has reset the count to 0, so this start-pending report makes it 1, and the first step
  // then yields 2.
  ASSERT_EQ(Service.CurrentStatus().dwCheckPoint, 1u);
  for (const auto& Step : Steps) {
    // The report fails because there is no manager, but the new status is still stored, as the
    // checks below read it.
    EXPECT_FALSE(Service.ReportStatus(Step.State, 7, Step.WaitHint)) << "no manager to report to";
    const auto S = Service.CurrentStatus();
    EXPECT_EQ(S.dwCurrentState, Step.State);
    EXPECT_EQ(S.dwCheckPoint, Step.CheckPoint) << "state " << Step.State;
    EXPECT_EQ(S.dwControlsAccepted, Step.Accepted) << "state " << Step.State;
    EXPECT_EQ(S.dwWaitHint, Step.WaitHint);
    EXPECT_EQ(S.dwWin32ExitCode, 7u);
  }
}

TEST_F(ServiceFrameworkTest, ServiceMainWithoutAManagerReportsStoppedWithTheErrorAndDoesNoWork) {
  TProbeService Service;
  char Name[] = "TorvaneProbe";
  char* Argv[] = {Name, nullptr};
  // The service main runs with no manager. It ends STOPPED with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT as its exit code, and Execute is never reached.
  reinterpret_cast<LPSERVICE_MAIN_FUNCTIONA>(Service.Entry())(1, Argv);
  EXPECT_EQ(Service.Executed, 0);
  EXPECT_EQ(Service.CurrentStatus().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Service.CurrentStatus().dwWin32ExitCode, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServiceFrameworkTest, RunDispatcherWithoutAManagerLogsAndReturns) {
  // NOTIFY_SOCKET is removed from the environment so the dispatcher has no socket to use, and it
  // logs an error instead of running the service.
  unsetenv("NOTIFY_SOCKET");
  TProbeService Service;
  Service.RunDispatcher();
  EXPECT_EQ(Service.Executed, 0);
  EXPECT_THAT(EventLog(), HasSubstr(": Error: StartServiceCtrlDispatcher Error!\n"));
}

struct TSwitchCase {
  // Args follow the program name in argv. Expected is the argv index of the match, or -1 for no
  // match.
  std::vector<std::string> Args;
  std::string Name;
  std::string Chars;
  bool IgnoreCase;
  int Expected;
};

class FindSwitchTest : public ::testing::TestWithParam<TSwitchCase> {};

TEST_P(FindSwitchTest, FindsTheFirstArgumentThatIsTheSwitch) {
  const auto& Case = GetParam();
  std::vector<std::string> Strings{"TorvaneService"};
  Strings.insert(Strings.end(), Case.Args.begin(), Case.Args.end());
  std::vector<char*> Argv;
  // Argv points into Strings, so Strings must outlive the FindSwitch call.
  for (auto& S : Strings) Argv.push_back(S.data());
  SetProgramArguments(static_cast<int>(Argv.size()), Argv.data());
  EXPECT_EQ(FindSwitch(Case.Name, Case.Chars, Case.IgnoreCase), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindSwitchTest,
    ::testing::Values(TSwitchCase{{}, "START", "-/", true, -1},
                      TSwitchCase{{"/start"}, "START", "-/", true, 1},
                      TSwitchCase{{"x", "-StArT", "/start"}, "START", "-/", true, 2},
                      TSwitchCase{{"start"}, "START", "-/", true, -1},
                      TSwitchCase{{"+start"}, "START", "-/", true, -1},
                      TSwitchCase{{"/start"}, "START", "-/", false, -1},
                      TSwitchCase{{"/START"}, "START", "-/", false, 1},
                      TSwitchCase{{"", "start"}, "START", "", true, 2},
                      TSwitchCase{{"/starter"}, "START", "-/", true, -1},
                      TSwitchCase{{"-?"}, "?", "-/", true, 1},
                      TSwitchCase{{"//?"}, "?", "-/", true, -1}));

TEST(ServiceErrorTexts, LastErrorTextAndOSErrorsCarryTheSystemsMessage) {
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(LastErrorText(), "The specified service does not exist as an installed service.");
  SetLastError(ERROR_SERVICE_EXISTS);
  EXPECT_EQ(LastErrorText(), "The specified service already exists.");
  SetLastError(123456);
  // An unknown code gives an empty text.
  EXPECT_EQ(LastErrorText(), "");

  EXPECT_STREQ(EOSError(ERROR_ACCESS_DENIED).what(), "System Error.  Code: 5.\nAccess is denied.");
  // With code 0, EOSError uses a fixed fallback text instead of a system message.
  EXPECT_STREQ(EOSError(0).what(), "System Error.  Code: 0.\nA call to an OS function failed");
  EXPECT_EQ(EOSError(ERROR_SERVICE_NOT_ACTIVE).ErrorCode(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST(UnhandledError, AnEscapingErrorIsPrintedAndGivesExitCode1) {
  ::testing::internal::CaptureStdout();
  // RunWithUnhandledErrorHandler prints the escaping EOSError's message and a newline to stdout
  // and returns 1.
  const int Code = RunWithUnhandledErrorHandler([]() -> int { throw EOSError(ERROR_SERVICE_NOT_ACTIVE); });
  const std::string Out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Code, 1);
  EXPECT_EQ(Out, "System Error.  Code: 1062.\nThe service has not been started.\n");

  ::testing::internal::CaptureStdout();
  // Without an error, the function's own result is returned and nothing is printed.
  EXPECT_EQ(RunWithUnhandledErrorHandler([] { return 0; }), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
