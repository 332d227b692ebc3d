// Memory for generated code: a block is allocated writable, filled, and switched
// to executable (VirtualAlloc, VirtualProtect, VirtualFree on mmap and mprotect).
// Used by the service framework for its per-instance entry points.
#pragma once

#include <cstddef>

#include "platform/WinTypes.h"

namespace platform {

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;

// A fresh zero-filled block of at least Size bytes with the given protection, or
// nullptr with the last error set. Address must be nullptr (no placement).
void* VirtualAlloc(void* Address, std::size_t Size, DWORD AllocationType, DWORD Protect);
// Changes the protection of the pages holding [Address, Address + Size) of a block
// from VirtualAlloc; the old protection of the block goes to *OldProtect.
BOOL VirtualProtect(void* Address, std::size_t Size, DWORD NewProtect, DWORD* OldProtect);
// Releases a whole block: Size 0 and MEM_RELEASE, Address as VirtualAlloc gave it.
BOOL VirtualFree(void* Address, std::size_t Size, DWORD FreeType);

}  // namespace platform
