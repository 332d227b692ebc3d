// The Service Control Manager calls that the service framework and its command
// line make, with Windows' arguments, result codes and last errors, implemented on
// systemd:
//
// - The manager side (open, create, delete, start, control, query, close) keeps a
//   unit file MachinePath("etc/systemd/system/<name>.service") and drives systemd
//   through systemctl. A service "exists" while its unit file does. Start types:
//   SERVICE_AUTO_START = enabled, SERVICE_DEMAND_START = not enabled,
//   SERVICE_DISABLED = masked (a runtime mask, as a unit file of our own in /etc
//   cannot be masked in place). systemd's states map to SERVICE_STOPPED,
//   SERVICE_START_PENDING, SERVICE_STOP_PENDING and SERVICE_RUNNING.
// - The service side (dispatcher, control handler, status reports) speaks the
//   sd_notify protocol on $NOTIFY_SOCKET: start pending = STATUS +
//   EXTEND_TIMEOUT_USEC, running = READY=1, stop pending = STOPPING=1, stopped =
//   STATUS. SIGTERM is the stop control, SIGHUP the interrogate control.
//
// Failures return 0/nullptr and set the thread's last error (SysError.h); a
// service manager that cannot be reached (no systemctl, or systemctl failing for a
// reason of its own) is RPC_S_SERVER_UNAVAILABLE.
#pragma once

#include "platform/WinTypes.h"

namespace platform {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD Argc, char** Argv);
using LPHANDLER_FUNCTION = void (*)(DWORD Control);

struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// --- manager side ----------------------------------------------------------------

// MachineName must be nullptr or "" (this machine). Needs systemctl; an access
// that includes creating services needs write access to the unit folder
// (ERROR_ACCESS_DENIED otherwise).
SC_HANDLE OpenSCManagerA(const char* MachineName, const char* DatabaseName, DWORD DesiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST when the service's unit file is missing,
// ERROR_INVALID_NAME for a name that cannot be a unit name.
SC_HANDLE OpenServiceA(SC_HANDLE Manager, const char* ServiceName, DWORD DesiredAccess);
// Writes the unit (Type=notify, ExecStart = BinaryPathName, runs as root) and
// applies the start type. Only SERVICE_WIN32_OWN_PROCESS services, running as
// LocalSystem (no account, no password); SERVICE_INTERACTIVE_PROCESS is accepted
// and has no effect (there is no desktop to interact with). Load-order group, tag
// and dependencies are not kept. ERROR_SERVICE_EXISTS when the unit file exists.
SC_HANDLE CreateServiceA(SC_HANDLE Manager, const char* ServiceName, const char* DisplayName,
                         DWORD DesiredAccess, DWORD ServiceType, DWORD StartType,
                         DWORD ErrorControl, const char* BinaryPathName,
                         const char* LoadOrderGroup, DWORD* TagId, const char* Dependencies,
                         const char* ServiceStartName, const char* Password);
// Disables the unit, removes its file and reloads systemd. A running service goes
// on running until it is stopped.
BOOL DeleteService(SC_HANDLE Service);
// Starts the unit and waits until systemd has it started (or failed). The
// arguments reach the service main after its name (argv[0]); they travel in a
// file that only root can read, never on a command line.
BOOL StartServiceA(SC_HANDLE Service, DWORD NumArgs, const char** Args);
// SERVICE_CONTROL_STOP asks systemd to stop the unit without waiting;
// SERVICE_CONTROL_INTERROGATE only queries. Status receives the state afterwards.
// ERROR_SERVICE_NOT_ACTIVE when the service is stopped.
BOOL ControlService(SC_HANDLE Service, DWORD Control, SERVICE_STATUS* Status);
BOOL QueryServiceStatus(SC_HANDLE Service, SERVICE_STATUS* Status);
BOOL CloseServiceHandle(SC_HANDLE Object);

// --- service side ----------------------------------------------------------------

// Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT unless the process was
// started by the service manager ($NOTIFY_SOCKET set). Otherwise runs the first
// entry's service main on a thread of its own, and on the calling thread turns
// SIGTERM into the stop control and SIGHUP into the interrogate control for the
// registered handler; returns once the service main has ended. A stop control is
// held back while the service does not accept it, and no control is delivered
// once the service has reported SERVICE_STOPPED. An exception that escapes the
// service main is raised again here, on the calling thread, after its thread has
// ended. SIGTERM and SIGHUP stay blocked in the process afterwards.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* ServiceStartTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* ServiceName,
                                                  LPHANDLER_FUNCTION HandlerProc);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE StatusHandle, const SERVICE_STATUS* Status);

}  // namespace platform
