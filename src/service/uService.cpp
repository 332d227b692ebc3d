// TService's service role: construction, the dispatcher, the service main and the
// control handler, status reports, the stop event and the event log.
//
// Memory management needs no switch into a thread-safe mode here (the service
// main and the work run on other threads than the main thread): the C++ run time
// is always thread-safe.
#include "service/uService.h"

#include <cstring>
#include <string_view>

#include "platform/ExecMemory.h"
#include "platform/ManualResetEvent.h"
#include "platform/SysError.h"

using namespace platform;

namespace {

// The source named in an assertion: the path from the source folder on.
std::string SourceName(std::string_view File) {
  const auto At = File.rfind("src/");
  return std::string(At == std::string_view::npos ? File : File.substr(At + 4));
}

}  // namespace

EAssertionFailed::EAssertionFailed(const char* File, int Line)
    : ETorvaneError("Assertion failure (" + SourceName(File) + ", line " + std::to_string(Line) +
                    ")") {}

TService::TService(std::string AServiceName, std::string ADisplayName, std::uint8_t AStartType,
                   bool AInteractive)
    : ServiceName(std::move(AServiceName)),
      DisplayName(std::move(ADisplayName)),
      StartType(AStartType),
      Interactive(AInteractive) {
  TORVANE_ASSERT(!ServiceName.empty());
  TORVANE_ASSERT(!DisplayName.empty());
  MakeEntryThunks();
}

TService::~TService() {
  if (EntryThunks) {
    VirtualFree(EntryThunks, 0, MEM_RELEASE);
    EntryThunks = nullptr;
  }
  // A service that stopped normally has closed its event in Done; this covers an
  // instance destroyed between Init and Done.
  if (HANDLE Event = StopEvent.exchange(nullptr)) CloseHandle(Event);
}

void TService::RunDispatcher() {
  const SERVICE_TABLE_ENTRYA Table[] = {
      {ServiceName.c_str(), reinterpret_cast<LPSERVICE_MAIN_FUNCTIONA>(EntryThunks)},
      {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(Table))
    LogEvent("StartServiceCtrlDispatcher Error!", EVENTLOG_ERROR_TYPE, 0, 0);
}

void TService::ServiceMain(DWORD Argc, char** Argv) {
  StartArguments.clear();
  for (DWORD I = 1; I < Argc && Argv != nullptr; ++I)
    if (Argv[I] != nullptr) StartArguments.emplace_back(Argv[I]);
  StatusHandle = RegisterServiceCtrlHandlerA(ServiceName.c_str(),
                                             reinterpret_cast<LPHANDLER_FUNCTION>(HandlerThunk));
  if (StatusHandle == nullptr) {
    ReportStatus(SERVICE_STOPPED, GetLastError(), 0);
    return;
  }
  {
    std::lock_guard Lock(StatusLock);
    Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    Status.dwServiceSpecificExitCode = 0;
    Status.dwCheckPoint = 1;
  }
  if (!ReportStatus(SERVICE_START_PENDING, 0, 1000)) {
    ReportStatus(SERVICE_STOPPED, GetLastError(), 0);
    return;
  }
  // However the work ends, also by an error, the service is reported stopped; the
  // error then goes on to the program's handler for unhandled errors.
  struct TStopGuard {
    TService& Self;
    ~TStopGuard() {
      Self.SignalStop();
      Self.Done();
      Self.ReportStatus(SERVICE_STOPPED, GetLastError(), 0);
    }
  } Guard{*this};
  Init();
  if (InitOK && ReportStatus(SERVICE_RUNNING, 0, 0)) Execute();
}

void TService::ControlHandler(DWORD Control) {
  if (Control == SERVICE_CONTROL_STOP) {
    ReportStatus(SERVICE_STOP_PENDING, 0, 0);
    SignalStop();
    return;
  }
  DWORD Current;
  {
    std::lock_guard Lock(StatusLock);
    Current = Status.dwCurrentState;
  }
  ReportStatus(Current, 0, 0);
}

BOOL TService::ReportStatus(DWORD State, DWORD ExitCode, DWORD WaitHint) {
  BOOL Result;
  {
    std::lock_guard Lock(StatusLock);
    Status.dwControlsAccepted = State == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    Status.dwCurrentState = State;
    Status.dwWin32ExitCode = ExitCode;
    Status.dwWaitHint = WaitHint;
    if (State == SERVICE_RUNNING || State == SERVICE_STOPPED) Status.dwCheckPoint = 0;
    else ++Status.dwCheckPoint;
    Result = SetServiceStatus(StatusHandle, &Status);
  }
  if (!Result) LogEvent("SetServiceStatus", EVENTLOG_ERROR_TYPE, 0, 0);
  return Result;
}

void TService::Init() {
  InitOK = false;
  HANDLE Event = CreateEventA(nullptr, 1, 0, nullptr);
  if (Event == nullptr) {
    LogEvent("CreateEvent", EVENTLOG_ERROR_TYPE, 0, 0);
    return;
  }
  StopEvent = Event;
  InitOK = true;
}

void TService::SignalStop() {
  if (HANDLE Event = StopEvent.load()) SetEvent(Event);
}

bool TService::WaitForStop(DWORD Timeout) {
  return WaitForSingleObject(StopEvent.load(), Timeout) == WAIT_OBJECT_0;
}

void TService::Done() {
  if (HANDLE Event = StopEvent.exchange(nullptr)) CloseHandle(Event);
}

void TService::LogEvent(const std::string& Text, WORD EventType, DWORD EventId, WORD Category) {
  HANDLE Source = RegisterEventSourceA(nullptr, ServiceName.c_str());
  if (Source == nullptr) return;
  const char* Strings[] = {Text.c_str()};
  ReportEventA(Source, EventType, Category, EventId, nullptr, 1, 0, Strings, nullptr);
  DeregisterEventSource(Source);
}
