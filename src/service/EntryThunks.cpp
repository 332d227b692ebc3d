// MakeEntryThunks: per-instance entry points for the service manager, which calls
// the service main and the control handler as plain functions without a context
// pointer. Each instance gets its own small pair of machine-code functions that
// load the instance's address and jump into the virtual operation, so that the
// call lands in the instance that registered it.
//
// x86-64, System V calling convention. The service main entry is entered with
// (argc in edi, argv in rsi); it moves them one register on, loads the instance
// into rdi as the implicit first argument, and jumps through the vtable slot of
// ServiceMain. The control handler entry does the same with (control in edi) and
// ControlHandler. The jump is a tail call: the operation returns straight to the
// caller, and as the caller clears its own arguments there is nothing left to
// remove. Each template holds the instance placeholder exactly once and the slot
// placeholder exactly once; both are patched before the block turns executable.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/ExecMemory.h"
#include "service/uService.h"

using namespace platform;

#if !defined(__x86_64__)
#error "The service entry points are written for x86-64"
#endif

namespace {

constexpr std::uint64_t InstancePlaceholder = 0x789ABCDE789ABCDEull;
constexpr std::uint32_t SlotPlaceholder = 0x51075107u;

// mov rdx, rsi ; mov esi, edi ; movabs rdi, <instance> ; mov rax, [rdi] ; jmp [rax + <slot>]
constexpr std::uint8_t ServiceMainTemplate[] = {
    0x48, 0x89, 0xF2,                                            // mov rdx, rsi
    0x89, 0xFE,                                                  // mov esi, edi
    0x48, 0xBF, 0xDE, 0xBC, 0x9A, 0x78, 0xDE, 0xBC, 0x9A, 0x78,  // movabs rdi, placeholder
    0x48, 0x8B, 0x07,                                            // mov rax, [rdi]
    0xFF, 0xA0, 0x07, 0x51, 0x07, 0x51,                          // jmp [rax + placeholder]
};

// mov esi, edi ; movabs rdi, <instance> ; mov rax, [rdi] ; jmp [rax + <slot>]
constexpr std::uint8_t ControlHandlerTemplate[] = {
    0x89, 0xFE,                                                  // mov esi, edi
    0x48, 0xBF, 0xDE, 0xBC, 0x9A, 0x78, 0xDE, 0xBC, 0x9A, 0x78,  // movabs rdi, placeholder
    0x48, 0x8B, 0x07,                                            // mov rax, [rdi]
    0xFF, 0xA0, 0x07, 0x51, 0x07, 0x51,                          // jmp [rax + placeholder]
};

constexpr std::size_t ServiceMainSize = sizeof ServiceMainTemplate;
constexpr std::size_t BlockSize = ServiceMainSize + sizeof ControlHandlerTemplate;
static_assert(ServiceMainSize == 24, "the control handler entry sits 24 bytes into the block");

// Replaces every occurrence of Placeholder in [Code, Code + Size) by Value, byte
// by byte, and returns how many there were.
template <typename T>
int Patch(std::uint8_t* Code, std::size_t Size, T Placeholder, T Value) {
  int Count = 0;
  for (std::size_t I = 0; I + sizeof(T) <= Size; ++I) {
    if (std::memcmp(Code + I, &Placeholder, sizeof(T)) == 0) {
      std::memcpy(Code + I, &Value, sizeof(T));
      ++Count;
      I += sizeof(T) - 1;
    }
  }
  return Count;
}

// The byte offset of a virtual operation's slot in the vtable. Under the Itanium
// C++ ABI a pointer to a virtual member function holds 1 + that offset and no
// this-adjustment.
template <typename TMember>
std::uint32_t VtableOffset(TMember Member) {
  struct TRepresentation {
    std::uintptr_t Pointer;
    std::ptrdiff_t Adjustment;
  } Rep;
  static_assert(sizeof(TMember) == sizeof(TRepresentation));
  std::memcpy(&Rep, &Member, sizeof Rep);
  TORVANE_ASSERT((Rep.Pointer & 1) == 1 && Rep.Adjustment == 0);
  return static_cast<std::uint32_t>(Rep.Pointer - 1);
}

}  // namespace

void TService::MakeEntryThunks() {
  void* Block = VirtualAlloc(nullptr, BlockSize, MEM_COMMIT, PAGE_READWRITE);
  TORVANE_ASSERT(Block != nullptr);
  // A failed assertion below ends the constructor, so no destructor frees the block.
  struct TBlockGuard {
    void*& Block;
    ~TBlockGuard() {
      if (Block) VirtualFree(Block, 0, MEM_RELEASE);
    }
  } Guard{Block};
  EntryThunks = Block;
  auto* Code = static_cast<std::uint8_t*>(Block);
  std::memcpy(Code, ServiceMainTemplate, ServiceMainSize);
  std::memcpy(Code + ServiceMainSize, ControlHandlerTemplate, sizeof ControlHandlerTemplate);
  HandlerThunk = Code + ServiceMainSize;

  // The slot first: a patched instance address could hold the slot placeholder's
  // bytes by chance, while a slot offset can never hold the instance placeholder.
  const auto Instance = reinterpret_cast<std::uint64_t>(this);
  auto* Handler = static_cast<std::uint8_t*>(HandlerThunk);
  TORVANE_ASSERT(Patch(Code, ServiceMainSize, SlotPlaceholder,
                       VtableOffset(&TService::ServiceMain)) == 1);
  TORVANE_ASSERT(Patch(Handler, sizeof ControlHandlerTemplate, SlotPlaceholder,
                       VtableOffset(&TService::ControlHandler)) == 1);
  TORVANE_ASSERT(Patch(Code, ServiceMainSize, InstancePlaceholder, Instance) == 1);
  TORVANE_ASSERT(Patch(Handler, sizeof ControlHandlerTemplate, InstancePlaceholder, Instance) == 1);

  DWORD Old;
  TORVANE_ASSERT(VirtualProtect(Block, BlockSize, PAGE_EXECUTE, &Old));
  Block = nullptr;  // the instance owns it now
}
