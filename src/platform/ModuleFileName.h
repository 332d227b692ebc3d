// The running program's full path (GetModuleFileNameA on /proc/self/exe).
#pragma once

#include "platform/WinTypes.h"

namespace platform {

// Module must be nullptr (the program itself). Copies the path into Buffer,
// NUL-terminated, and returns its length; when the path does not fit, it is cut to
// Size - 1 characters, Size is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER. Returns 0 with the last error set on failure.
DWORD GetModuleFileNameA(HMODULE Module, char* Buffer, DWORD Size);

}  // namespace platform
