// The manager side of the service manager stand-in: unit files and systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/HandleTable.h"
#include "platform/Root.h"
#include "platform/ServiceFiles.h"
#include "platform/SysError.h"
#include "platform/Systemctl.h"
#include "platform/WinSvc.h"

namespace platform {

namespace {

// The object behind one open handle: the manager from OpenSCManagerA, or a service from
// OpenServiceA or CreateServiceA. FindManager and FindService tell them apart by IsManager, so a
// service handle passed where a manager is wanted fails as ERROR_INVALID_HANDLE.
struct TScObject {
  bool IsManager = false;
  std::string ServiceName;  // services only
};

// A function-local static, built on first use by any entry point below; each handle lives in it
// until CloseServiceHandle removes it.
THandleTable<TScObject>& ScObjects() {
  static THandleTable<TScObject> Table;
  return Table;
}

// Records Code through SetLastError and returns the null handle that marks failure, so each check
// ends in a single return.
SC_HANDLE Fail(DWORD Code) {
  SetLastError(Code);
  return nullptr;
}

BOOL FailBool(DWORD Code) {
  SetLastError(Code);
  return 0;
}

std::shared_ptr<TScObject> FindManager(SC_HANDLE Handle) {
  auto Object = ScObjects().Find(Handle);
  return Object && Object->IsManager ? Object : nullptr;
}

std::shared_ptr<TScObject> FindService(SC_HANDLE Handle) {
  auto Object = ScObjects().Find(Handle);
  return Object && !Object->IsManager ? Object : nullptr;
}

// systemctl takes unit names, so "Svc" becomes "Svc.service".
std::string Unit(const std::string& Name) { return Name + ".service"; }

// lstat does not follow links, so a unit path that is a dangling symlink still counts as present.
bool Exists(const std::string& Path) {
  struct stat St;
  return lstat(Path.c_str(), &St) == 0;
}

// Flags bytes 0x00 to 0x1F and DEL; bytes of 0x80 and above pass, so UTF-8 text in a name is kept.
bool HasControlCharacter(const char* Text) {
  for (const char* P = Text; *P; ++P)
    if (static_cast<unsigned char>(*P) < 0x20 || *P == 0x7F) return true;
  return false;
}

// Only permission errors become ERROR_ACCESS_DENIED; every other errno, such as ENOSPC, is
// reported as ERROR_FILE_NOT_FOUND.
DWORD FromErrno(int Error) {
  return Error == EACCES || Error == EPERM || Error == EROFS ? ERROR_ACCESS_DENIED
                                                             : ERROR_FILE_NOT_FOUND;
}

// The nearest folder that exists on the way up from Path.
std::string ExistingFolder(std::filesystem::path Path) {
  std::error_code Ec;
  // Stops at the root path, or at an empty path after climbing a relative one, and both give "/".
  // For example, "/r/etc/systemd/system" with only "/r/etc" present yields "/r/etc". An error from
  // is_directory counts as not a folder.
  while (!Path.empty() && Path != Path.root_path() && !std::filesystem::is_directory(Path, Ec))
    Path = Path.parent_path();
  return Path.empty() ? "/" : Path.string();
}

// The service exists when /install wrote its unit or a package installed one.
bool Installed(const std::string& Name) {
  // The unit that CreateServiceA writes under etc/ is checked first, then a packaged one; either
  // makes the service known.
  return Exists(UnitFilePath(Name)) || !PackagedUnitFilePath(Name).empty();
}

// A runtime mask is a link to /dev/null in systemd's runtime unit folder.
std::string RuntimeMaskPath(const std::string& Name) {
  // Built with MachinePath, so the mask is looked for under a test root too.
  return MachinePath("run/systemd/system/" + Unit(Name));
}

bool Masked(const std::string& Name) {
  std::error_code Ec;
  // Both tests share Ec. A missing file makes is_symlink false, so read_symlink runs only on a
  // link, and its target is compared with "/dev/null" as text.
  return std::filesystem::is_symlink(RuntimeMaskPath(Name), Ec) &&
         std::filesystem::read_symlink(RuntimeMaskPath(Name), Ec) == "/dev/null";
}

// systemd's ActiveState, as SERVICE_STATUS. False when systemctl gave no answer.
bool QueryState(const std::string& Name, SERVICE_STATUS& Status) {
  // systemctl show prints "ActiveState=<value>"; a failed run, or output without the key, counts
  // as no answer.
  const auto Result = RunSystemctl({"show", "--property=ActiveState", Unit(Name)});
  if (!Result.Ok()) return false;
  const std::string Key = "ActiveState=";
  const auto At = Result.Output.find(Key);
  if (At == std::string::npos) return false;
  std::string State = Result.Output.substr(At + Key.size());
  // The value runs to the next newline, or to the end of the output when none follows.
  State = State.substr(0, State.find('\n'));

  // Any state not named below, such as "inactive" or "failed", maps to SERVICE_STOPPED.
  DWORD Current = SERVICE_STOPPED;
  if (State == "active" || State == "reloading" || State == "refreshing") Current = SERVICE_RUNNING;
  else if (State == "activating") Current = SERVICE_START_PENDING;
  else if (State == "deactivating") Current = SERVICE_STOP_PENDING;

  Status = SERVICE_STATUS{};
  Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  Status.dwCurrentState = Current;
  // Stop is offered only while the unit is running or already stopping.
  Status.dwControlsAccepted =
      Current == SERVICE_RUNNING || Current == SERVICE_STOP_PENDING ? SERVICE_ACCEPT_STOP : 0;
  return true;
}

// Undoes a half-made install.
void RemoveUnit(const std::string& Name) {
  // Results are ignored: this runs only after a failure that is already being reported, and
  // daemon-reload makes systemd drop the unit whose file is gone.
  unlink(UnitFilePath(Name).c_str());
  RunSystemctl({"daemon-reload"});
}

}  // namespace

SC_HANDLE OpenSCManagerA(const char* MachineName, const char* /*DatabaseName*/,
                         DWORD DesiredAccess) {
  // Only the local machine is served: any non-empty MachineName fails as RPC_S_SERVER_UNAVAILABLE,
  // and so does a missing systemctl.
  if (MachineName != nullptr && *MachineName != '\0') return Fail(RPC_S_SERVER_UNAVAILABLE);
  if (!SystemctlAvailable()) return Fail(RPC_S_SERVER_UNAVAILABLE);
  if (DesiredAccess & SC_MANAGER_CREATE_SERVICE) {
    // UnitFilePath("x") names a file in the unit folder, so its parent is that folder. Write
    // access is checked on its nearest existing ancestor, because CreateServiceA may create the
    // folder itself.
    const std::string Folder = ExistingFolder(std::filesystem::path(UnitFilePath("x")).parent_path());
    if (access(Folder.c_str(), W_OK) != 0) return Fail(ERROR_ACCESS_DENIED);
  }
  auto Manager = std::make_shared<TScObject>();
  Manager->IsManager = true;
  return static_cast<SC_HANDLE>(ScObjects().Add(std::move(Manager)));
}

// The handle stores only the name, so every later call asks systemd afresh rather than keeping a
// state.
SC_HANDLE OpenServiceA(SC_HANDLE Manager, const char* ServiceName, DWORD /*DesiredAccess*/) {
  if (!FindManager(Manager)) return Fail(ERROR_INVALID_HANDLE);
  if (ServiceName == nullptr || !ValidServiceName(ServiceName)) return Fail(ERROR_INVALID_NAME);
  if (!Installed(ServiceName)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  auto Service = std::make_shared<TScObject>();
  Service->ServiceName = ServiceName;
  return static_cast<SC_HANDLE>(ScObjects().Add(std::move(Service)));
}

SC_HANDLE CreateServiceA(SC_HANDLE Manager, const char* ServiceName, const char* DisplayName,
                         DWORD /*DesiredAccess*/, DWORD ServiceType, DWORD StartType,
                         DWORD /*ErrorControl*/, const char* BinaryPathName,
                         const char* /*LoadOrderGroup*/, DWORD* TagId,
                         const char* /*Dependencies*/, const char* ServiceStartName,
                         const char* Password) {
  if (!FindManager(Manager)) return Fail(ERROR_INVALID_HANDLE);
  if (ServiceName == nullptr || !ValidServiceName(ServiceName)) return Fail(ERROR_INVALID_NAME);
  // The display name and the path become lines of the unit file: a line break in
  // either would add settings of its own.
  if (DisplayName == nullptr || *DisplayName == '\0' || HasControlCharacter(DisplayName) ||
      BinaryPathName == nullptr || *BinaryPathName == '\0' || HasControlCharacter(BinaryPathName))
    return Fail(ERROR_INVALID_PARAMETER);
  // SERVICE_INTERACTIVE_PROCESS is accepted and ignored; any other type than an own-process
  // service is refused.
  if ((ServiceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS)
    return Fail(ERROR_INVALID_PARAMETER);
  // Start types outside the range from SERVICE_AUTO_START to SERVICE_DISABLED are refused.
  if (StartType < SERVICE_AUTO_START || StartType > SERVICE_DISABLED) return Fail(ERROR_INVALID_PARAMETER);
  // The unit always runs as root, so only LocalSystem or an empty account name is taken, and never
  // a password.
  if ((ServiceStartName != nullptr && std::strcmp(ServiceStartName, "LocalSystem") != 0 &&
       *ServiceStartName != '\0') ||
      (Password != nullptr && *Password != '\0'))
    return Fail(ERROR_INVALID_PARAMETER);

  const std::string Name = ServiceName;
  const std::string Path = UnitFilePath(Name);
  // A package's unit is the service already: a second unit in /etc would override it.
  if (Installed(Name)) return Fail(ERROR_SERVICE_EXISTS);

  std::error_code Ec;
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path(), Ec);
  if (Ec) return Fail(FromErrno(Ec.value()));
  // ReplaceFile returns 0 or an errno, which FromErrno turns into the error set for the caller.
  if (const int Error = ReplaceFile(Path, UnitFileText(DisplayName, BinaryPathName), 0644))
    return Fail(FromErrno(Error));

  // systemd must reread its units before enable or mask can see the new one. On failure the file
  // is removed, so a retry does not meet ERROR_SERVICE_EXISTS.
  if (!RunSystemctl({"daemon-reload"}).Ok()) {
    RemoveUnit(Name);
    return Fail(RPC_S_SERVER_UNAVAILABLE);
  }
  bool Applied = true;
  // A demand start needs no step, because a unit that is neither enabled nor masked starts only
  // when asked. A disabled service gets a runtime mask, which lasts until reboot.
  if (StartType == SERVICE_AUTO_START) Applied = RunSystemctl({"enable", Unit(Name)}).Ok();
  else if (StartType == SERVICE_DISABLED) Applied = RunSystemctl({"mask", "--runtime", Unit(Name)}).Ok();
  if (!Applied) {
    RemoveUnit(Name);
    return Fail(RPC_S_SERVER_UNAVAILABLE);
  }
  if (TagId) *TagId = 0;
  auto Service = std::make_shared<TScObject>();
  Service->ServiceName = Name;
  return static_cast<SC_HANDLE>(ScObjects().Add(std::move(Service)));
}

BOOL DeleteService(SC_HANDLE Handle) {
  auto Service = FindService(Handle);
  if (!Service) return FailBool(ERROR_INVALID_HANDLE);
  const std::string& Name = Service->ServiceName;
  const std::string Path = UnitFilePath(Name);
  if (!Installed(Name)) return FailBool(ERROR_SERVICE_DOES_NOT_EXIST);
  // Disabling first removes the enable links that point at the unit before its file is deleted.
  if (!RunSystemctl({"disable", Unit(Name)}).Ok()) return FailBool(RPC_S_SERVER_UNAVAILABLE);
  // The runtime mask from a SERVICE_DISABLED install is lifted, so it does not outlast the
  // service.
  if (Masked(Name) && !RunSystemctl({"unmask", "--runtime", Unit(Name)}).Ok())
    return FailBool(RPC_S_SERVER_UNAVAILABLE);
  // A package's unit stays with the package: disabled, the service no longer starts.
  if (!Exists(Path)) return 1;
  // Only a unit written by CreateServiceA under etc/ reaches this point; a packaged one returned
  // above.
  if (unlink(Path.c_str()) != 0) return FailBool(FromErrno(errno));
  if (!RunSystemctl({"daemon-reload"}).Ok()) return FailBool(RPC_S_SERVER_UNAVAILABLE);
  return 1;
}

BOOL StartServiceA(SC_HANDLE Handle, DWORD NumArgs, const char** Args) {
  auto Service = FindService(Handle);
  if (!Service) return FailBool(ERROR_INVALID_HANDLE);
  const std::string& Name = Service->ServiceName;
  if (!Installed(Name)) return FailBool(ERROR_SERVICE_DOES_NOT_EXIST);
  // A masked service cannot start, so it fails as ERROR_SERVICE_DISABLED.
  if (Masked(Name)) return FailBool(ERROR_SERVICE_DISABLED);
  SERVICE_STATUS Status;
  if (!QueryState(Name, Status)) return FailBool(RPC_S_SERVER_UNAVAILABLE);
  // Start pending and stop pending count as running too, so only a fully stopped service is
  // started.
  if (Status.dwCurrentState != SERVICE_STOPPED) return FailBool(ERROR_SERVICE_ALREADY_RUNNING);

  std::vector<std::string> Arguments;
  // Null entries are skipped, and a null Args gives no arguments even when NumArgs is not zero.
  for (DWORD I = 0; I < NumArgs && Args != nullptr; ++I)
    if (Args[I] != nullptr) Arguments.emplace_back(Args[I]);
  // The arguments go to the start-argument file before the start, for the started process's
  // dispatcher to take. A failed start clears the file, so a later start cannot pick them up.
  if (const int Error = WriteStartArgs(Name, Arguments)) return FailBool(FromErrno(Error));
  if (!RunSystemctl({"start", Unit(Name)}).Ok()) {
    WriteStartArgs(Name, {});
    return FailBool(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  return 1;
}

BOOL ControlService(SC_HANDLE Handle, DWORD Control, SERVICE_STATUS* Status) {
  auto Service = FindService(Handle);
  if (!Service) return FailBool(ERROR_INVALID_HANDLE);
  if (Status == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  // Only stop and interrogate are served; every other control fails as
  // ERROR_INVALID_SERVICE_CONTROL.
  if (Control != SERVICE_CONTROL_STOP && Control != SERVICE_CONTROL_INTERROGATE)
    return FailBool(ERROR_INVALID_SERVICE_CONTROL);
  const std::string& Name = Service->ServiceName;
  SERVICE_STATUS Current;
  if (!QueryState(Name, Current)) return FailBool(RPC_S_SERVER_UNAVAILABLE);
  // A stopped service still gets its status filled in, even though the call fails with
  // ERROR_SERVICE_NOT_ACTIVE.
  if (Current.dwCurrentState == SERVICE_STOPPED) {
    *Status = Current;
    return FailBool(ERROR_SERVICE_NOT_ACTIVE);
  }
  if (Control == SERVICE_CONTROL_STOP) {
    // --no-block returns once the stop job is queued, so the state read next may still show the
    // service stopping.
    if (!RunSystemctl({"stop", "--no-block", Unit(Name)}).Ok())
      return FailBool(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (!QueryState(Name, Current)) return FailBool(RPC_S_SERVER_UNAVAILABLE);
  }
  *Status = Current;
  return 1;
}

BOOL QueryServiceStatus(SC_HANDLE Handle, SERVICE_STATUS* Status) {
  auto Service = FindService(Handle);
  if (!Service) return FailBool(ERROR_INVALID_HANDLE);
  if (Status == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  // The caller's structure is filled in place, and on failure it may be partly changed.
  if (!QueryState(Service->ServiceName, *Status)) return FailBool(RPC_S_SERVER_UNAVAILABLE);
  return 1;
}

BOOL CloseServiceHandle(SC_HANDLE Object) {
  // An unknown handle, or one already closed, fails with ERROR_INVALID_HANDLE; both kinds of
  // handle close here.
  if (!ScObjects().Remove(Object)) return FailBool(ERROR_INVALID_HANDLE);
  return 1;
}

}  // namespace platform
