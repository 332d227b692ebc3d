// Code memory on mmap/mprotect. The block sizes are remembered so that a release
// needs only the address, as on Windows.
#include "platform/ExecMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/SysError.h"

namespace platform {

namespace {

// What VirtualProtect needs for *OldProtect and VirtualFree needs for munmap: the mapped size and
// the last protection set for the block.
struct TBlock {
  std::size_t Size;
  DWORD Protect;
};

std::mutex BlocksMutex;
// Keyed by start address and guarded by BlocksMutex; shared by all three calls.
std::map<std::uintptr_t, TBlock> Blocks;

// Only these six values map to mmap rights; any value with extra modifier bits is rejected.
bool ToProt(DWORD Protect, int& Prot) {
  switch (Protect) {
    case PAGE_NOACCESS: Prot = PROT_NONE; return true;
    case PAGE_READONLY: Prot = PROT_READ; return true;
    case PAGE_READWRITE: Prot = PROT_READ | PROT_WRITE; return true;
    case PAGE_EXECUTE: Prot = PROT_EXEC; return true;
    case PAGE_EXECUTE_READ: Prot = PROT_READ | PROT_EXEC; return true;
    case PAGE_EXECUTE_READWRITE: Prot = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
    default: return false;
  }
}

DWORD FromErrno(int Error) {
  return Error == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY
         : Error == EACCES || Error == EPERM ? ERROR_ACCESS_DENIED
                                             : ERROR_INVALID_PARAMETER;
}

}  // namespace

void* VirtualAlloc(void* Address, std::size_t Size, DWORD AllocationType, DWORD Protect) {
  int Prot;
  // MEM_COMMIT must be present, so MEM_RESERVE on its own is refused.
  if (Address != nullptr || Size == 0 || !(AllocationType & MEM_COMMIT) || !ToProt(Protect, Prot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An anonymous private mapping is zero-filled, and the kernel rounds Size up to whole pages.
  void* Block = mmap(nullptr, Size, Prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Block == MAP_FAILED) {
    SetLastError(FromErrno(errno));
    return nullptr;
  }
  std::lock_guard Lock(BlocksMutex);
  Blocks[reinterpret_cast<std::uintptr_t>(Block)] = TBlock{Size, Protect};
  return Block;
}

BOOL VirtualProtect(void* Address, std::size_t Size, DWORD NewProtect, DWORD* OldProtect) {
  int Prot;
  if (Address == nullptr || OldProtect == nullptr || !ToProt(NewProtect, Prot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard Lock(BlocksMutex);
  const auto At = reinterpret_cast<std::uintptr_t>(Address);
  // upper_bound followed by one step back finds the last block starting at or before Address. For
  // example, with a block at 0x1000 of size 0x2000, address 0x1800 finds it, and 0x1800 + 0x900
  // still fits inside it.
  auto It = Blocks.upper_bound(At);
  if (It == Blocks.begin()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  --It;
  if (At + Size > It->first + It->second.Size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto PageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // mprotect needs a page-aligned start. With 4096-byte pages, 0x1804 rounds down to 0x1000, and
  // the length runs from there to At + Size.
  const std::uintptr_t Start = At & ~(PageSize - 1);
  if (mprotect(reinterpret_cast<void*>(Start), At + Size - Start, Prot) != 0) {
    SetLastError(FromErrno(errno));
    return 0;
  }
  *OldProtect = It->second.Protect;
  // A single protection is recorded per block, even when only some of its pages changed.
  It->second.Protect = NewProtect;
  return 1;
}

BOOL VirtualFree(void* Address, std::size_t Size, DWORD FreeType) {
  // Only a whole-block release is accepted: MEM_RELEASE with Size 0.
  if (FreeType != MEM_RELEASE || Size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard Lock(BlocksMutex);
  auto It = Blocks.find(reinterpret_cast<std::uintptr_t>(Address));
  if (It == Blocks.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The recorded size is used, and munmap's result is not checked before the record is erased.
  munmap(Address, It->second.Size);
  Blocks.erase(It);
  return 1;
}

}  // namespace platform
