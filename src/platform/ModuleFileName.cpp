// GetModuleFileNameA: the kernel's link to the program's own file.
#include "platform/ModuleFileName.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/SysError.h"

namespace platform {

DWORD GetModuleFileNameA(HMODULE Module, char* Buffer, DWORD Size) {
  if (Module != nullptr || Buffer == nullptr || Size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string Path(4096, '\0');
  // readlink writes no NUL. A result that fills the whole 4096-byte buffer may have been cut, so
  // it counts as failure.
  const ssize_t Length = readlink("/proc/self/exe", Path.data(), Path.size());
  if (Length <= 0 || static_cast<std::size_t>(Length) >= Path.size()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  Path.resize(static_cast<std::size_t>(Length));
  // For example, an 11-character path with Size 8 copies 7 characters and a NUL and returns 8;
  // with Size 12 it returns 11.
  if (Path.size() >= Size) {
    std::memcpy(Buffer, Path.data(), Size - 1);
    Buffer[Size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return Size;
  }
  std::memcpy(Buffer, Path.data(), Path.size());
  Buffer[Path.size()] = '\0';
  return static_cast<DWORD>(Path.size());
}

}  // namespace platform
