// The scalar and handle types of the Windows calls that Torvane's platform layer
// stands in for. The code above src/platform/ is written against these calls, so
// it keeps their shapes: 32-bit DWORD results, BOOL as a nonzero/zero int, opaque
// handles that are 0 on failure.
#pragma once

#include <cstdint>

namespace platform {

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = std::int32_t;
using HANDLE = void*;
using HMODULE = void*;

// WaitForSingleObject's time-out that never expires.
constexpr DWORD INFINITE = 0xFFFFFFFFu;

}  // namespace platform
