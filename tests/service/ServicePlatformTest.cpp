// The platform layer under the service host: events, code memory, the program
// path, the event log, the notification sender, the unit file and the service
// manager calls against a stand-in systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "platform/EventLog.h"
#include "platform/ExecMemory.h"
#include "platform/ManualResetEvent.h"
#include "platform/ModuleFileName.h"
#include "platform/SdNotify.h"
#include "platform/ServiceFiles.h"
#include "platform/SysError.h"
#include "platform/WinSvc.h"
#include "support/ServiceHarness.h"
#include "support/TempRoot.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ServicePlatformEvents, ManualAndAutoResetEventsWithTimedWaits) {
  // The arguments are attributes, manual reset and initial state. Manual is manual reset and
  // starts unset; Auto is auto reset and starts set.
  HANDLE Manual = CreateEventA(nullptr, 1, 0, nullptr);
  HANDLE Auto = CreateEventA(nullptr, 0, 1, nullptr);
  ASSERT_NE(Manual, nullptr);
  ASSERT_NE(Auto, nullptr);
  // A 1 ms wait on an unset event times out.
  EXPECT_EQ(WaitForSingleObject(Manual, 1), WAIT_TIMEOUT);

  // A waiter on another thread wakes when the event is set.
  auto Waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(Manual, INFINITE); });
  EXPECT_TRUE(SetEvent(Manual));
  EXPECT_EQ(Waiter.get(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(Manual, 0), WAIT_OBJECT_0) << "manual reset stays set";
  EXPECT_TRUE(ResetEvent(Manual));
  EXPECT_EQ(WaitForSingleObject(Manual, 0), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(Auto, 0), WAIT_OBJECT_0) << "created signalled";
  EXPECT_EQ(WaitForSingleObject(Auto, 0), WAIT_TIMEOUT) << "auto reset releases one wait";

  EXPECT_TRUE(CloseHandle(Manual));
  EXPECT_TRUE(CloseHandle(Auto));
  // Clearing the error first makes sure the ERROR_INVALID_HANDLE checked below comes from the wait
  // on the closed handle.
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(Manual, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(Manual));
  EXPECT_FALSE(SetEvent(nullptr));
  // Named events are not supported and give a null handle.
  EXPECT_EQ(CreateEventA(nullptr, 1, 0, "named"), nullptr);
}

TEST(ServicePlatformEvents, LastErrorBelongsToTheThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    // A new thread starts with ERROR_SUCCESS, and its own SetLastError does not reach the main
    // thread.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_SERVICE_EXISTS);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ServicePlatformMemory, BlocksSwitchToExecutableAndAreReleasedWhole) {
  // The block is allocated writable, written, then switched to PAGE_EXECUTE. The call returns the
  // old protection in Old.
  void* Block = VirtualAlloc(nullptr, 44, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(Block, nullptr);
  static_cast<unsigned char*>(Block)[0] = 0xC3;  // writable now
  DWORD Old = 0;
  EXPECT_TRUE(VirtualProtect(Block, 44, PAGE_EXECUTE, &Old));
  EXPECT_EQ(Old, PAGE_READWRITE);
  reinterpret_cast<void (*)()>(Block)();  // a lone "ret"
  // Protecting a range larger than the block fails.
  EXPECT_FALSE(VirtualProtect(Block, 1 << 20, PAGE_EXECUTE, &Old)) << "beyond the block";
  EXPECT_FALSE(VirtualFree(Block, 44, MEM_RELEASE)) << "a release takes size 0";
  EXPECT_TRUE(VirtualFree(Block, 0, MEM_RELEASE));
  // A second release of the same block fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(VirtualFree(Block, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ServicePlatformProgram, ModuleFileNameIsTheRunningProgram) {
  char Buffer[512];
  // The name equals the canonical /proc/self/exe path, and the returned length excludes the NUL.
  const DWORD Length = GetModuleFileNameA(nullptr, Buffer, sizeof Buffer);
  ASSERT_GT(Length, 0u);
  EXPECT_EQ(std::string(Buffer, Length), std::filesystem::canonical("/proc/self/exe").string());

  char Small[5];
  SetLastError(0);
  // A 5-byte buffer makes the call return 5 and set ERROR_INSUFFICIENT_BUFFER. The buffer holds
  // the first 4 characters and a terminating NUL.
  EXPECT_EQ(GetModuleFileNameA(nullptr, Small, sizeof Small), sizeof Small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(Small), std::string(Buffer, 4));
}

TEST(ServicePlatformText, FormatMessageCutsToTheBufferAndKnowsOnlyItsCodes) {
  char Buffer[8];
  // An 8-byte buffer takes 7 characters plus the NUL, so "Access is denied." becomes "Access " and
  // 7 is returned.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, Buffer,
                           sizeof Buffer, nullptr),
            7u);
  EXPECT_STREQ(Buffer, "Access ");
  // A code the table does not know returns 0.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, Buffer, sizeof Buffer, nullptr), 0u);
  EXPECT_EQ(SysErrorMessage(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT),
            "The service process could not connect to the service controller.");
  EXPECT_EQ(SysErrorMessage(ERROR_SERVICE_NOT_ACTIVE), "The service has not been started.");
}

TEST(ServicePlatformEventLog, EntriesUnderATestRootAreLinesOfAFile) {
  testkit::TempRoot Root;
  // Under a TempRoot, each report appends one line "Source[pid]: Type: strings". The strings are
  // joined by spaces, and a newline inside a string also becomes a space.
  HANDLE Source = RegisterEventSourceA(nullptr, "TorvaneProbe");
  ASSERT_NE(Source, nullptr);
  const char* One[] = {"first"};
  const char* Two[] = {"second\nline", "more"};
  EXPECT_TRUE(ReportEventA(Source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, One, nullptr));
  EXPECT_TRUE(ReportEventA(Source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 2, 0, Two, nullptr));
  EXPECT_TRUE(DeregisterEventSource(Source));
  // Reporting through a deregistered source fails, and an empty source name gives a null handle.
  EXPECT_FALSE(ReportEventA(Source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, One, nullptr));
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);

  const std::string Pid = std::to_string(getpid());
  EXPECT_EQ(testkit::ReadFile(Root.Path("var/log/torvane/eventlog")),
            "TorvaneProbe[" + Pid + "]: Error: first\n" +
            "TorvaneProbe[" + Pid + "]: Warning: second line more\n");
}

TEST(ServicePlatformNotify, DatagramsReachPathAndAbstractSockets) {
  testkit::TempRoot Root;
  // With a path, the socket is bound as a file below the root; without one, it gets an abstract
  // address.
  testkit::TNotifySocket AtPath(Root.Path("notify"));
  testkit::TNotifySocket Abstract;
  EXPECT_EQ(SendNotify(AtPath.Address(), "READY=1"), 0);
  EXPECT_EQ(SendNotify(Abstract.Address(), "STOPPING=1"), 0);
  EXPECT_EQ(AtPath.Receive(5s), "READY=1");
  EXPECT_EQ(Abstract.Receive(5s), "STOPPING=1");
  // A relative path and a path where nobody listens both give a nonzero result, while a delivered
  // datagram gives 0.
  EXPECT_NE(SendNotify("relative/path", "READY=1"), 0);
  EXPECT_NE(SendNotify(Root.Path("nobody-listens").string(), "READY=1"), 0);
}

TEST(ServicePlatformFiles, UnitTextEscapesWhatSystemdWouldExpand) {
  // '%' and '$' are doubled and each backslash becomes two. "/opt/a$b\c/%n" is written as
  // "/opt/a$$b\\c/%%n", so systemd reads back the path unchanged.
  const std::string Text = UnitFileText("Torvane 100% Service", "/opt/a$b\\c/%n");
  EXPECT_THAT(Text, HasSubstr("\nDescription=Torvane 100%% Service\n"));
  EXPECT_THAT(Text, HasSubstr("\nExecStart=/opt/a$$b\\\\c/%%n\n"));
  EXPECT_TRUE(ValidServiceName("TorvaneService"));
  // A valid name must be non-empty and free of slashes, spaces and newlines.
  for (const char* Bad : {"", "../x", "a b", "a/b", "a\nb"}) EXPECT_FALSE(ValidServiceName(Bad)) << Bad;
}

TEST(ServicePlatformFiles, StartArgumentsTravelOnceThroughTheirFile) {
  testkit::TempRoot Root;
  // Empty arguments and arguments with spaces keep their place. The run/torvane directory is
  // created with owner-only access, mode 0700.
  ASSERT_EQ(WriteStartArgs("Probe", {"a", "", "b c"}), 0);
  EXPECT_EQ((std::filesystem::status(Root.Path("run/torvane")).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  EXPECT_EQ(TakeStartArgs("Probe"), (std::vector<std::string>{"a", "", "b c"}));
  // A second take returns nothing, so the arguments reach only one start.
  EXPECT_TRUE(TakeStartArgs("Probe").empty()) << "taken once";
}

TEST(ServicePlatformDispatcher, ServiceSideCallsNeedTheServiceManager) {
  // Without NOTIFY_SOCKET, the dispatcher and handler registration both fail with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and a status report on a null handle fails.
  unsetenv("NOTIFY_SOCKET");
  const SERVICE_TABLE_ENTRYA Table[] = {{"Probe", [](DWORD, char**) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(Table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("Probe", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  SERVICE_STATUS Status{};
  EXPECT_FALSE(SetServiceStatus(nullptr, &Status));
}

// The manager side against the stand-in systemctl.
class ServiceManagerCallsTest : public ::testing::Test {
 protected:
  // Each test opens its own manager handle, and TearDown closes it.
  void SetUp() override {
    Manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(Manager, nullptr);
  }
  void TearDown() override { CloseServiceHandle(Manager); }
  // Creates the service "Probe", run as /usr/bin/probe, with the given start type and display
  // name.
  SC_HANDLE Create(DWORD StartType, const char* Display = "Probe Service") {
    return CreateServiceA(Manager, "Probe", Display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          StartType, SERVICE_ERROR_NORMAL, "/usr/bin/probe", nullptr, nullptr,
                          nullptr, nullptr, nullptr);
  }

  testkit::TempRoot Root;
  testkit::TFakeSystemctl Systemctl{Root};
  SC_HANDLE Manager = nullptr;
};

TEST_F(ServiceManagerCallsTest, StartTypesMapToEnabledNotEnabledAndMasked) {
  struct TCase {
    DWORD StartType;
    std::vector<std::string> Calls;
  };
  const TCase Cases[] = {
      {SERVICE_AUTO_START, {"daemon-reload", "enable Probe.service"}},
      {SERVICE_DEMAND_START, {"daemon-reload"}},
      {SERVICE_DISABLED, {"daemon-reload", "mask --runtime Probe.service"}},
  };
  // Each case deletes its service before the next one, so the next create does not find an
  // existing service.
  for (const auto& Case : Cases) {
    Systemctl.ClearCalls();
    SC_HANDLE Service = Create(Case.StartType);
    ASSERT_NE(Service, nullptr);
    EXPECT_EQ(Systemctl.Calls(), Case.Calls) << "start type " << Case.StartType;
    EXPECT_TRUE(DeleteService(Service));
    EXPECT_TRUE(CloseServiceHandle(Service));
  }
  // After the deletes, opening the service fails with ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_EQ(OpenServiceA(Manager, "Probe", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerCallsTest, ALineBreakInADisplayNameCannotAddUnitSettings) {
  // A newline in the display name is refused with ERROR_INVALID_PARAMETER, and no unit file is
  // written.
  EXPECT_EQ(Create(SERVICE_AUTO_START, "Probe\nExecStartPre=/bin/false"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(std::filesystem::exists(UnitFilePath("Probe")));
  // A name with a path part is refused with ERROR_INVALID_NAME.
  EXPECT_EQ(OpenServiceA(Manager, "../Probe", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(ServiceManagerCallsTest, SystemdStatesMapToServiceStates) {
  SC_HANDLE Service = Create(SERVICE_AUTO_START);
  ASSERT_NE(Service, nullptr);
  const std::pair<const char*, DWORD> Cases[] = {
      {"inactive", SERVICE_STOPPED},     {"failed", SERVICE_STOPPED},
      {"activating", SERVICE_START_PENDING}, {"active", SERVICE_RUNNING},
      {"reloading", SERVICE_RUNNING},    {"deactivating", SERVICE_STOP_PENDING},
  };
  for (const auto& [State, Expected] : Cases) {
    Systemctl.SetActiveState("Probe.service", State);
    // The long stop delay keeps a stopped service deactivating while QueryServiceStatus runs.
    Systemctl.SetStopDelay(100);
    SERVICE_STATUS Status{};
    if (std::string(State) == "deactivating") {
      // The stand-in reaches this state only through a stop.
      Systemctl.SetActiveState("Probe.service", "active");
      ASSERT_TRUE(ControlService(Service, SERVICE_CONTROL_STOP, &Status));
    }
    ASSERT_TRUE(QueryServiceStatus(Service, &Status)) << State;
    EXPECT_EQ(Status.dwCurrentState, Expected) << State;
    EXPECT_EQ(Status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  }
  CloseServiceHandle(Service);
}

TEST_F(ServiceManagerCallsTest, ControlsOfAStoppedServiceAndUnknownControlsFail) {
  SC_HANDLE Service = Create(SERVICE_AUTO_START);
  ASSERT_NE(Service, nullptr);
  SERVICE_STATUS Status{};
  // Stopping an inactive service fails with ERROR_SERVICE_NOT_ACTIVE but still fills Status as
  // stopped.
  EXPECT_FALSE(ControlService(Service, SERVICE_CONTROL_STOP, &Status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(Status.dwCurrentState, SERVICE_STOPPED);

  Systemctl.SetActiveState("Probe.service", "active");
  EXPECT_TRUE(ControlService(Service, SERVICE_CONTROL_INTERROGATE, &Status));
  EXPECT_EQ(Status.dwCurrentState, SERVICE_RUNNING);
  // Pause is not a supported control, and starting a running service fails with
  // ERROR_SERVICE_ALREADY_RUNNING.
  EXPECT_FALSE(ControlService(Service, SERVICE_CONTROL_PAUSE, &Status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(StartServiceA(Service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  EXPECT_TRUE(CloseServiceHandle(Service));
  // Closing the same handle twice fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseServiceHandle(Service));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
