// Handle numbers for the platform layer's handle tables.
#include "platform/HandleTable.h"

namespace platform {

std::uintptr_t NextHandleNumber() {
  // Multiples of 4 from 0x100 on, like kernel handles: never 0 (the failure value)
  // and never a small number that an uninitialised field would hold by chance.
  static std::atomic<std::uintptr_t> Next{0x100};
  return Next.fetch_add(4);
}

}  // namespace platform
