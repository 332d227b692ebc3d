// Unit uService: TService, Torvane's own small framework for being a service, and
// its management command line.
//
// One executable plays two roles. Started from a console with a command switch it
// installs, uninstalls, starts or stops its own registration with the service
// manager, or prints its usage (ProcessCommandLine and the Cmd* operations).
// Started by the service manager (no switch) it hands the main thread to the
// service dispatcher (RunDispatcher), reports its state, runs the derived class's
// Execute on the service thread and ends when Execute returns, which the derived
// class does once a stop has been requested (WaitForStop).
//
// One service per process. The derived class overrides Execute and passes the
// names and the start type to the constructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/TorvaneError.h"
#include "platform/WinSvc.h"
#include "platform/WinTypes.h"

// A programming error caught at run time: "Assertion failure (<source>, line <n>)".
class EAssertionFailed : public ETorvaneError {
 public:
  EAssertionFailed(const char* File, int Line);
};

#define TORVANE_ASSERT(Condition) \
  do {                            \
    if (!(Condition)) throw EAssertionFailed(__FILE__, __LINE__); \
  } while (0)

class TService;

// Called by UninstallService while it stops the service: State is -1 just before
// the stop request, otherwise the last state read. The result is the number of
// milliseconds to sleep before the next status query; a negative one abandons the
// wait.
using StopProgressProc = std::int32_t (*)(TService* Sender, std::int32_t State,
                                          std::uint32_t UserData);

class TService {
 public:
  // Empty names are an assertion failure.
  TService(std::string AServiceName, std::string ADisplayName, std::uint8_t AStartType,
           bool AInteractive);
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // Service role. ServiceMain runs on the dispatcher's service thread and keeps its
  // arguments after the service's name in StartArguments (those of "-start ARGUMENT...");
  // ControlHandler runs on the main thread.
  virtual void ServiceMain(platform::DWORD Argc, char** Argv);
  std::vector<std::string> StartArguments;
  virtual void ControlHandler(platform::DWORD Control);
  virtual void SignalStop();
  virtual void Execute() = 0;
  virtual void Init();
  virtual void Done();

  // Management role: the console commands.
  virtual void CmdStart(std::uint32_t Argc, const char** Argv);
  virtual void CmdStop();
  virtual void CmdInstall();
  virtual void CmdUninstall();
  virtual void CmdHelp();
  // Result codes: 0 installed; 1 executable path not available; 2 service manager
  // not opened; 3 creating the service failed (e.g. already installed).
  virtual int InstallService(std::uint8_t AStartType, bool AInteractive);
  // Result codes: 0 deleted; 1 service manager not opened; 2 service not opened
  // (e.g. not installed); 3 status query failed; 5 stop refused, wait abandoned,
  // status query during the wait failed, or deleting failed.
  virtual int UninstallService(StopProgressProc Progress, std::uint32_t UserData);
  // Runs the command of the first switch found; false when there was none.
  virtual bool ProcessCommandLine();

  // Hands the main thread to the dispatcher; returns when the service has stopped.
  // Started other than by the service manager, it writes the event-log error
  // "StartServiceCtrlDispatcher Error!" and returns at once, printing nothing.
  void RunDispatcher();
  // True exactly when the stop event is signalled within Timeout milliseconds.
  bool WaitForStop(platform::DWORD Timeout);
  platform::BOOL ReportStatus(platform::DWORD State, platform::DWORD ExitCode,
                              platform::DWORD WaitHint);
  void LogEvent(const std::string& Text, platform::WORD EventType, platform::DWORD EventId,
                platform::WORD Category);

  // Fields, as the management commands and the service role read them.
  const std::string ServiceName;
  const std::string DisplayName;
  const std::uint8_t StartType;
  const bool Interactive;

 protected:
  // Per-instance entry points without a context pointer, built at construction:
  // the service main at EntryThunks, the control handler at HandlerThunk.
  void* EntryThunks = nullptr;
  void* HandlerThunk = nullptr;
  // Written on the service thread (Init, Done), read on the main thread too
  // (SignalStop from ControlHandler).
  std::atomic<platform::HANDLE> StopEvent{nullptr};
  platform::SERVICE_STATUS_HANDLE StatusHandle = nullptr;
  // Reports come from both threads; the lock keeps one report's fields together.
  std::mutex StatusLock;
  platform::SERVICE_STATUS Status{};
  std::atomic<bool> InitOK{false};

 private:
  void MakeEntryThunks();
};

// --- unit functions of the management role ---------------------------------------

// The program's arguments as main received them; FindSwitch and
// ProcessCommandLine read them. ParamStr(0) is the program.
void SetProgramArguments(int Argc, char** Argv);
int ParamCount();
std::string ParamStr(int Index);

// The 1-based position of the first program argument that is the switch Name (with
// one of Chars in front when Chars is not empty), or -1.
std::int32_t FindSwitch(const std::string& Name, const std::string& Chars, bool IgnoreCase);

// The system's message for the calling thread's last error.
std::string LastErrorText();

// The progress callback of CmdUninstall: prints progress, always returns 1000.
std::int32_t UninstallProgress(TService* Sender, std::int32_t State, std::uint32_t UserData);
