// Windows error codes as Torvane's platform layer produces them: the calling
// thread's last error (GetLastError/SetLastError), the system's message text for
// each code (FormatMessageA, SysErrorMessage), and EOSError, the exception that
// carries a code ("System Error.  Code: %d." and the message on the next line).
//
// Only the codes that the stand-ins actually produce have texts; FormatMessageA
// fails (returns 0) for any other code, as Windows does for an unknown one.
#pragma once

#include <cstddef>
#include <string>

#include "platform/TorvaneError.h"
#include "platform/WinTypes.h"

namespace platform {

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// The calling thread's last error code; every thread starts with 0.
DWORD GetLastError();
void SetLastError(DWORD Code);

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

// Writes the system's message for MessageId into Buffer (NUL-terminated, cut to
// Size - 1 characters) and returns its length. Only FORMAT_MESSAGE_FROM_SYSTEM is
// served; Source, LanguageId and Arguments are accepted and ignored, as the texts
// carry no inserts. Returns 0 with the last error set for an unknown code, a
// missing buffer or another source. The texts carry no line end.
DWORD FormatMessageA(DWORD Flags, const void* Source, DWORD MessageId, DWORD LanguageId,
                     char* Buffer, DWORD Size, void* Arguments);

// The system's message for Code; "" for a code without one.
std::string SysErrorMessage(DWORD Code);

// An operating-system call failed. Its text is "System Error.  Code: <code>." and,
// on the next line, the system's message for the code ("A call to an OS function
// failed" when the code is 0).
class EOSError : public ETorvaneError {
 public:
  explicit EOSError(DWORD Code);
  DWORD ErrorCode() const { return FErrorCode; }

 private:
  DWORD FErrorCode;
};

// Raises EOSError for the calling thread's last error.
[[noreturn]] void RaiseLastOSError();

}  // namespace platform
