// Last error per thread and the system's texts for the codes Torvane produces.
#include "platform/SysError.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// One value per thread, so a failure on one thread never overwrites the code another thread is
// about to read.
thread_local DWORD LastError = ERROR_SUCCESS;

struct TErrorText {
  DWORD Code;
  const char* Text;
};

// The wording is the system's own, so that what an administrator reads matches the
// codes' documentation.
constexpr TErrorText ErrorTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no "
     "enabled devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_SERVICE_NOT_IN_EXE,
     "The executable program that this service is configured to run in does not implement "
     "the service."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
};

// Linear search of ErrorTexts. A code missing from the table gives nullptr, which SysErrorMessage
// turns into "" and FormatMessageA turns into a failure.
const char* FindText(DWORD Code) {
  for (const auto& Entry : ErrorTexts)
    if (Entry.Code == Code) return Entry.Text;
  return nullptr;
}

std::string OSErrorText(DWORD Code) {
  std::string Message = SysErrorMessage(Code);
  // Both code 0 and a code without text get the fallback line, e.g. Code 0 gives "System Error.
  // Code: 0.\nA call to an OS function failed" even though ERROR_SUCCESS has a text.
  if (Code == 0 || Message.empty()) Message = "A call to an OS function failed";
  return "System Error.  Code: " + std::to_string(Code) + ".\n" + Message;
}

}  // namespace

DWORD GetLastError() { return LastError; }
void SetLastError(DWORD Code) { LastError = Code; }

DWORD FormatMessageA(DWORD Flags, const void* /*Source*/, DWORD MessageId, DWORD /*LanguageId*/,
                     char* Buffer, DWORD Size, void* /*Arguments*/) {
  // A null buffer or zero Size is rejected here, which also keeps Size - 1 below from wrapping
  // around to a huge length.
  if (!(Flags & FORMAT_MESSAGE_FROM_SYSTEM) || Buffer == nullptr || Size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* Text = FindText(MessageId);
  if (Text == nullptr) {
    SetLastError(317);  // ERROR_MR_MID_NOT_FOUND: no message for this code
    return 0;
  }
  // The text is cut without an error, e.g. "Access is denied." (17 characters) with Size 10 copies
  // 9 characters, puts NUL at index 9 and returns 9.
  const std::size_t Length = std::min<std::size_t>(std::strlen(Text), Size - 1);
  std::memcpy(Buffer, Text, Length);
  Buffer[Length] = '\0';
  return static_cast<DWORD>(Length);
}

std::string SysErrorMessage(DWORD Code) {
  const char* Text = FindText(Code);
  return Text ? Text : "";
}

// OSErrorText builds the whole message before the base class is constructed, so the text is fixed
// at construction; FErrorCode keeps the bare code for handlers that test it.
EOSError::EOSError(DWORD Code) : ETorvaneError(OSErrorText(Code)), FErrorCode(Code) {}

// The code is read when the throw happens, so any call between the failing call and this one that
// sets the last error changes what is raised.
void RaiseLastOSError() { throw EOSError(GetLastError()); }

}  // namespace platform
