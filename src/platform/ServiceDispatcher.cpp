// The service side of the service manager stand-in: the dispatcher, the control
// handler registration and the status reports as sd_notify messages.
//
// $NOTIFY_SOCKET is the one environment variable besides TORVANE_ROOT that Torvane
// reads: it is not a setting but the service manager's own protocol, the way it
// tells a process it started where to report.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SdNotify.h"
#include "platform/ServiceFiles.h"
#include "platform/SysError.h"
#include "platform/UniqueFd.h"
#include "platform/WinSvc.h"

namespace platform {

namespace {

// The one status handle there is: the framework serves one service per process.
const auto StatusHandleValue = reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{0x5E5});

struct TDispatcher {
  std::mutex Mutex;  // guards everything below except the descriptors
  std::string ServiceName;
  std::string NotifyAddress;
  LPHANDLER_FUNCTION Handler = nullptr;
  DWORD CurrentState = 0;
  DWORD ControlsAccepted = 0;
  bool ThreadEnded = false;
  std::exception_ptr Failure;
  TUniqueFd Wake;  // eventfd: the main loop re-reads the state above
};

std::mutex ActiveMutex;
std::shared_ptr<TDispatcher> Active;

std::shared_ptr<TDispatcher> CurrentDispatcher() {
  std::lock_guard Lock(ActiveMutex);
  return Active;
}

void WakeUp(TDispatcher& D) {
  const std::uint64_t One = 1;
  (void)!write(D.Wake.Get(), &One, sizeof One);
}

void Drain(int Fd) {
  char Buffer[256];
  while (read(Fd, Buffer, sizeof Buffer) > 0) {
  }
}

std::string NotifyMessage(const SERVICE_STATUS& Status) {
  std::string Message;
  const auto Extend = [&] {
    if (Status.dwWaitHint > 0)
      Message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{Status.dwWaitHint} * 1000);
  };
  switch (Status.dwCurrentState) {
    case SERVICE_START_PENDING:
      Message = "STATUS=Starting";
      Extend();
      break;
    case SERVICE_RUNNING:
      Message = "READY=1\nSTATUS=Running";
      break;
    case SERVICE_STOP_PENDING:
      Message = "STOPPING=1\nSTATUS=Stopping";
      Extend();
      break;
    case SERVICE_STOPPED:
      Message = "STATUS=Stopped";
      if (Status.dwWin32ExitCode != 0)
        Message += " (exit code " + std::to_string(Status.dwWin32ExitCode) + ")";
      break;
    default:
      Message = "STATUS=State " + std::to_string(Status.dwCurrentState);
      Extend();
      break;
  }
  return Message;
}

class TSignalBlock {
 public:
  explicit TSignalBlock(std::initializer_list<int> Signals) {
    sigemptyset(&FSet);
    for (int S : Signals) sigaddset(&FSet, S);
    pthread_sigmask(SIG_BLOCK, &FSet, nullptr);
  }
  const sigset_t& Set() const { return FSet; }

 private:
  sigset_t FSet;
};

TUniqueFd SignalFd(int Signal) {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, Signal);
  return TUniqueFd(signalfd(-1, &Set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Reads one pending signal; false when none was pending.
bool TakeSignal(int Fd) {
  signalfd_siginfo Info;
  return read(Fd, &Info, sizeof Info) == static_cast<ssize_t>(sizeof Info);
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* Table) {
  if (Table == nullptr || Table[0].lpServiceName == nullptr || Table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* Address = std::getenv("NOTIFY_SOCKET");
  if (Address == nullptr || *Address == '\0') {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }
  if (!ValidNotifyAddress(Address)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }

  auto D = std::make_shared<TDispatcher>();
  D->ServiceName = Table[0].lpServiceName;
  D->NotifyAddress = Address;
  D->Wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!D->Wake.Valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  {
    std::lock_guard Lock(ActiveMutex);
    if (Active) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return 0;
    }
    Active = D;
  }
  // Programs that the service starts (pppd, for one) must not report for it.
  unsetenv("NOTIFY_SOCKET");

  // Blocked before the service thread exists, so that it and every thread it
  // starts inherit the mask and the signals reach only the descriptors below.
  const TSignalBlock Blocked{SIGTERM, SIGHUP};
  TUniqueFd TermFd = SignalFd(SIGTERM);
  TUniqueFd HupFd = SignalFd(SIGHUP);

  std::vector<std::string> Args{D->ServiceName};
  for (auto& Arg : TakeStartArgs(D->ServiceName)) Args.push_back(std::move(Arg));
  std::vector<char*> Argv;
  for (auto& Arg : Args) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);

  const LPSERVICE_MAIN_FUNCTIONA ServiceMain = Table[0].lpServiceProc;
  std::thread ServiceThread([&] {
    std::exception_ptr Failure;
    try {
      ServiceMain(static_cast<DWORD>(Args.size()), Argv.data());
    } catch (...) {
      Failure = std::current_exception();
    }
    std::lock_guard Lock(D->Mutex);
    D->ThreadEnded = true;
    D->Failure = Failure;
    WakeUp(*D);
  });

  for (;;) {
    LPHANDLER_FUNCTION Handler;
    bool Deliver, AcceptsStop;
    {
      std::lock_guard Lock(D->Mutex);
      if (D->ThreadEnded) break;
      Handler = D->Handler;
      Deliver = Handler != nullptr && D->CurrentState != SERVICE_STOPPED && D->CurrentState != 0;
      AcceptsStop = (D->ControlsAccepted & SERVICE_ACCEPT_STOP) != 0;
    }
    // A control that the service does not take now stays pending in the kernel
    // until it does: a stop during start-up is not lost, and nothing reaches a
    // service that has already reported itself stopped.
    pollfd Fds[3] = {{D->Wake.Get(), POLLIN, 0}, {HupFd.Get(), POLLIN, 0}, {TermFd.Get(), POLLIN, 0}};
    const nfds_t Count = !Deliver ? 1 : AcceptsStop ? 3 : 2;
    if (poll(Fds, Count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (Fds[0].revents & POLLIN) Drain(D->Wake.Get());
    if (Count >= 2 && (Fds[1].revents & POLLIN) && TakeSignal(HupFd.Get()))
      Handler(SERVICE_CONTROL_INTERROGATE);
    if (Count >= 3 && (Fds[2].revents & POLLIN) && TakeSignal(TermFd.Get()))
      Handler(SERVICE_CONTROL_STOP);
  }
  ServiceThread.join();

  std::exception_ptr Failure;
  {
    std::lock_guard Lock(D->Mutex);
    Failure = D->Failure;
  }
  {
    std::lock_guard Lock(ActiveMutex);
    Active.reset();
  }
  if (Failure) std::rethrow_exception(Failure);
  return 1;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* ServiceName,
                                                  LPHANDLER_FUNCTION HandlerProc) {
  auto D = CurrentDispatcher();
  if (!D) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (ServiceName == nullptr || HandlerProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard Lock(D->Mutex);
  if (D->ServiceName != ServiceName) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  D->Handler = HandlerProc;
  WakeUp(*D);
  return StatusHandleValue;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE StatusHandle, const SERVICE_STATUS* Status) {
  auto D = CurrentDispatcher();
  if (!D || StatusHandle != StatusHandleValue) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (Status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Under the lock, so that the manager receives the reports in the order in which
  // the dispatcher's state took them.
  std::lock_guard Lock(D->Mutex);
  D->CurrentState = Status->dwCurrentState;
  D->ControlsAccepted = Status->dwControlsAccepted;
  WakeUp(*D);
  if (SendNotify(D->NotifyAddress, NotifyMessage(*Status)) != 0) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return 0;
  }
  return 1;
}

}  // namespace platform
