// TService's management role: the command switches, install, uninstall, start,
// stop and the usage text. Everything the commands say goes to standard output.
// Service manager failures of start and stop are raised as EOSError and left to
// the program's handler for unhandled errors; install and uninstall print a result
// code and the system's message instead.

#include <chrono>
#include <iostream>
#include <thread>

#include "platform/ModuleFileName.h"
#include "platform/SameText.h"
#include "platform/SysError.h"
#include "service/uService.h"

using namespace platform;

namespace {

// Filled once by SetProgramArguments from main's argc and argv. Index 0 is the program, so
// FindSwitch searches from index 1.
std::vector<std::string> ProgramArguments;

// Closes a service manager handle however the command ends.
class TScHandle {
 public:
  // Owns the handle it is given. A null handle is allowed and is never closed, and copying is
  // deleted so that each handle is closed only once.
  explicit TScHandle(SC_HANDLE Handle = nullptr) : FHandle(Handle) {}
  ~TScHandle() {
    if (FHandle) CloseServiceHandle(FHandle);
  }
  TScHandle(const TScHandle&) = delete;
  TScHandle& operator=(const TScHandle&) = delete;
  SC_HANDLE Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }

 private:
  SC_HANDLE FHandle;
};

// Inside this file this hides the system Sleep. It blocks the calling thread for the given number
// of milliseconds.
void Sleep(DWORD Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void PrintDot() { std::cout << '.' << std::flush; }

// What the start and stop commands do first: open the manager and the service and
// read the service's state, raising on any failure.
struct TOpenedService {
  // The order of these members matters. Manager is built before Service, whose initializer calls
  // Manager.Get(), and destruction runs in reverse, so the service handle is closed before the
  // manager's.
  TScHandle Manager;
  TScHandle Service;
  SERVICE_STATUS Status{};

  // If either open or the first status query fails, the constructor throws. Any handle already
  // opened is then closed by its member's destructor.
  explicit TOpenedService(const std::string& Name)
      : Manager(Checked(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS))),
        Service(Checked(OpenServiceA(Manager.Get(), Name.c_str(), SERVICE_ALL_ACCESS))) {
    Query();
  }
  // Raises on null, so OpenServiceA is never reached with a null manager handle.
  static SC_HANDLE Checked(SC_HANDLE Handle) {
    if (!Handle) RaiseLastOSError();
    return Handle;
  }
  void Query() {
    if (!QueryServiceStatus(Service.Get(), &Status)) RaiseLastOSError();
  }
};

// The program's file name without folder and extension.
std::string ProgramName() {
  char Buffer[512] = {};
  GetModuleFileNameA(nullptr, Buffer, sizeof Buffer);
  std::string Name = Buffer;
  // Example: "bin/TorvaneService.exe" loses everything up to the last slash and becomes
  // "TorvaneService.exe". It then loses everything from the last dot and becomes "TorvaneService".
  if (const auto Slash = Name.rfind('/'); Slash != std::string::npos) Name.erase(0, Slash + 1);
  if (const auto Dot = Name.rfind('.'); Dot != std::string::npos) Name.erase(Dot);
  return Name;
}

}  // namespace

void SetProgramArguments(int Argc, char** Argv) {
  ProgramArguments.assign(Argv, Argv + Argc);
}

int ParamCount() {
  // Gives 0 when no arguments were stored; otherwise the count leaves out the program itself.
  return ProgramArguments.empty() ? 0 : static_cast<int>(ProgramArguments.size()) - 1;
}

// Any index out of range, including a negative one, gives an empty string.
std::string ParamStr(int Index) {
  return Index >= 0 && Index < static_cast<int>(ProgramArguments.size()) ? ProgramArguments[Index]
                                                                          : std::string();
}

// When Chars is not empty, an argument must start with one of its characters, which is then
// stripped. With Chars "-/", "/Install" becomes "Install" and matches "INSTALL" when IgnoreCase is
// set, while a bare "Install" is skipped.
std::int32_t FindSwitch(const std::string& Name, const std::string& Chars, bool IgnoreCase) {
  for (int I = 1; I <= ParamCount(); ++I) {
    std::string Arg = ParamStr(I);
    if (Arg.empty()) continue;
    if (!Chars.empty()) {
      if (Chars.find(Arg[0]) == std::string::npos) continue;
      Arg.erase(0, 1);
    }
    const bool Match = IgnoreCase ? platform::SameText(Arg, Name) : Arg == Name;
    if (Match) return I;
  }
  return -1;
}

// Reads GetLastError at the moment of the call. The text is cut to the 512-byte buffer.
std::string LastErrorText() {
  char Buffer[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                 GetLastError(), 0, Buffer, sizeof Buffer, nullptr);
  return std::string(Buffer);
}

// -1 comes just before the stop request and SERVICE_STOPPED after the wait; every other state
// prints one dot. Returning 1000 makes UninstallService pause one second between status queries.
std::int32_t UninstallProgress(TService* Sender, std::int32_t State, std::uint32_t /*UserData*/) {
  if (State == -1)
    std::cout << "Service " << Sender->DisplayName << " is not stop. Trying stop." << std::endl;
  else if (State == static_cast<std::int32_t>(SERVICE_STOPPED))
    std::cout << "Service " << Sender->DisplayName << " is stopped." << std::endl;
  else
    PrintDot();
  return 1000;
}

// Switches are tried in a fixed order, so START wins over STOP, then INSTALL, UNINSTALL and help
// when several are given.
bool TService::ProcessCommandLine() {
  const std::string Prefixes = "-/";
  if (const int At = FindSwitch("START", Prefixes, true); At > 0) {
    std::vector<std::string> Args;
    // Only the arguments after the switch are passed on: "prog -start a b" gives Argc 2 with "a"
    // and "b". Args keeps the strings alive so the pointers in Argv stay valid during CmdStart.
    for (int I = At + 1; I <= ParamCount(); ++I) Args.push_back(ParamStr(I));
    std::vector<const char*> Argv;
    for (const auto& Arg : Args) Argv.push_back(Arg.c_str());
    CmdStart(static_cast<std::uint32_t>(Argv.size()), Argv.empty() ? nullptr : Argv.data());
  } else if (FindSwitch("STOP", Prefixes, true) > 0) {
    CmdStop();
  } else if (FindSwitch("INSTALL", Prefixes, true) > 0) {
    CmdInstall();
  } else if (FindSwitch("UNINSTALL", Prefixes, true) > 0) {
    CmdUninstall();
  } else if (FindSwitch("?", Prefixes, true) > 0 || FindSwitch("HELP", Prefixes, true) > 0) {
    CmdHelp();
  } else {
    return false;
  }
  return true;
}

void TService::CmdStart(std::uint32_t Argc, const char** Argv) {
  TOpenedService Opened(ServiceName);
  // Any state other than stopped, a pending start or stop included, refuses the start.
  if (Opened.Status.dwCurrentState != SERVICE_STOPPED) {
    std::cout << "Service is not stop." << std::endl;
    return;
  }
  std::cout << "Service is not run, trying to start." << std::endl;
  const bool WithArgs = Argc > 0 && Argv != nullptr;
  // Only requests the start; the command returns without waiting for the service to run.
  if (!StartServiceA(Opened.Service.Get(), WithArgs ? Argc : 0, WithArgs ? Argv : nullptr))
    RaiseLastOSError();
  std::cout << "Starting service." << std::endl;
}

void TService::CmdStop() {
  {
    // The inner block closes both handles before the final message is printed.
    TOpenedService Opened(ServiceName);
    if (Opened.Status.dwCurrentState != SERVICE_STOPPED) {
      std::cout << "Service is not stop, trying to stop." << std::endl;
      if (!ControlService(Opened.Service.Get(), SERVICE_CONTROL_STOP, &Opened.Status))
        RaiseLastOSError();
      // A short first pause, then a poll every 500 ms with one dot per poll. The wait has no upper
      // limit.
      Sleep(100);
      Opened.Query();
      while (Opened.Status.dwCurrentState != SERVICE_STOPPED) {
        PrintDot();
        Sleep(500);
        Opened.Query();
      }
      std::cout << std::endl;
    }
  }
  std::cout << "Service stopped." << std::endl;
}

void TService::CmdInstall() {
  const int Result = InstallService(StartType, Interactive);
  if (Result == 0) {
    std::cout << "Service installed." << std::endl;
  } else {
    std::cout << "Service install error (" << Result << ") :" << std::endl;
    std::cout << LastErrorText() << std::endl;
  }
}

int TService::InstallService(std::uint8_t AStartType, bool AInteractive) {
  char Buffer[512] = {};
  const DWORD Length = GetModuleFileNameA(nullptr, Buffer, sizeof Buffer);
  // A path cut to the buffer would register a program that does not exist.
  if (Length == 0 || Length >= sizeof Buffer) return 1;
  std::string Path(Buffer, Length);
  // Quoted so that a path with a space is kept whole: "C:/Program Files/x.exe" is registered with
  // quotes around it.
  if (Path.find(' ') != std::string::npos) Path = "\"" + Path + "\"";

  TScHandle Manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!Manager) return 2;
  // With Interactive set, SERVICE_INTERACTIVE_PROCESS is added to the own-process type.
  const DWORD Type = SERVICE_WIN32_OWN_PROCESS | (AInteractive ? SERVICE_INTERACTIVE_PROCESS : 0);
  TScHandle Service(CreateServiceA(Manager.Get(), ServiceName.c_str(), DisplayName.c_str(),
                                   SERVICE_ALL_ACCESS, Type, AStartType, SERVICE_ERROR_NORMAL,
                                   Path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  // The new service's handle is only tested, then closed by Service's destructor.
  if (!Service) return 3;
  return 0;
}

void TService::CmdUninstall() {
  const int Result = UninstallService(UninstallProgress, 0);
  if (Result == 0) {
    std::cout << "Service uninstalled." << std::endl;
  } else {
    std::cout << "Service uninstall error (" << Result << ") :" << std::endl;
    std::cout << LastErrorText() << std::endl;
  }
}

int TService::UninstallService(StopProgressProc Progress, std::uint32_t UserData) {
  TScHandle Manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!Manager) return 1;
  TScHandle Service(OpenServiceA(Manager.Get(), ServiceName.c_str(), SERVICE_ALL_ACCESS));
  if (!Service) return 2;
  SERVICE_STATUS Current{};
  if (!QueryServiceStatus(Service.Get(), &Current)) return 3;

  // A service already stopped is deleted at once, with no progress calls.
  if (Current.dwCurrentState != SERVICE_STOPPED) {
    bool Stopping = true;
    if (Progress) Progress(this, -1, UserData);
    if (!ControlService(Service.Get(), SERVICE_CONTROL_STOP, &Current)) {
      // ERROR_SERVICE_NOT_ACTIVE means the service is not running when the request arrives. The
      // wait is skipped and the service is deleted.
      if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE) return 5;
      Stopping = false;
    }
    if (Stopping) {
      do {
        // The first call receives the state that ControlService wrote back. Without a callback,
        // each pause is 1000 ms.
        const std::int32_t Wait =
            Progress ? Progress(this, static_cast<std::int32_t>(Current.dwCurrentState), UserData)
                     : 1000;
        // A negative wait returns 5 and leaves the service installed.
        if (Wait < 0) return 5;
        Sleep(static_cast<DWORD>(Wait));
        if (!QueryServiceStatus(Service.Get(), &Current)) return 5;
      } while (Current.dwCurrentState != SERVICE_STOPPED);
      if (Progress) Progress(this, static_cast<std::int32_t>(SERVICE_STOPPED), UserData);
    }
  }
  return DeleteService(Service.Get()) ? 0 : 5;
}

void TService::CmdHelp() {
  // Each usage line starts with the program's own name, for example "TorvaneService /install".
  const std::string Name = ProgramName();
  const std::string Rule(40, '-');
  std::cout << Rule << '\n'
            << Name << " usage help\n"
            << Rule << '\n'
            << Name << " /install   : install service\n"
            << Name << " /uninstall : uninstall service\n"
            << Name << " /start     : start service\n"
            << Name << " /stop      : stop service\n"
            << Name << " /?         : this help" << std::endl;
}
