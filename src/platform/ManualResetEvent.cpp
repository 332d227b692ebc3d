// Events on a mutex and a condition variable, behind the handle table.
#include "platform/ManualResetEvent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/HandleTable.h"
#include "platform/SysError.h"

namespace platform {

namespace {

// State of one event. Signalled is read and written only under Mutex, and Changed wakes the
// waiters after it is set.
struct TEvent {
  bool ManualReset = true;
  bool Signalled = false;
  std::mutex Mutex;
  std::condition_variable Changed;
};

// One table holds every event of the process and is built on first use.
THandleTable<TEvent>& Events() {
  static THandleTable<TEvent> Table;
  return Table;
}

std::shared_ptr<TEvent> Lookup(HANDLE Event) {
  auto Object = Events().Find(Event);
  if (!Object) SetLastError(ERROR_INVALID_HANDLE);
  return Object;
}

}  // namespace

HANDLE CreateEventA(const void* /*SecurityAttributes*/, BOOL ManualReset, BOOL InitialState,
                    const char* Name) {
  if (Name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto Event = std::make_shared<TEvent>();
  Event->ManualReset = ManualReset != 0;
  Event->Signalled = InitialState != 0;
  return Events().Add(std::move(Event));
}

// notify_all wakes every waiter. For an auto-reset event, only the first waiter to retake the
// mutex sees Signalled and clears it; the others go on waiting.
BOOL SetEvent(HANDLE Handle) {
  auto Event = Lookup(Handle);
  if (!Event) return 0;
  {
    std::lock_guard Lock(Event->Mutex);
    Event->Signalled = true;
  }
  Event->Changed.notify_all();
  return 1;
}

BOOL ResetEvent(HANDLE Handle) {
  auto Event = Lookup(Handle);
  if (!Event) return 0;
  std::lock_guard Lock(Event->Mutex);
  Event->Signalled = false;
  return 1;
}

DWORD WaitForSingleObject(HANDLE Handle, DWORD Milliseconds) {
  // The shared pointer keeps the event alive through the wait even when CloseHandle removes its
  // handle meanwhile.
  auto Event = Lookup(Handle);
  if (!Event) return WAIT_FAILED;
  std::unique_lock Lock(Event->Mutex);
  const auto IsSignalled = [&] { return Event->Signalled; };
  bool Got;
  if (Milliseconds == INFINITE) {
    Event->Changed.wait(Lock, IsSignalled);
    Got = true;
  } else {
    // With 0 the state is only checked. The predicate's result tells a wake-up by SetEvent apart
    // from a timeout.
    Got = Event->Changed.wait_for(Lock, std::chrono::milliseconds(Milliseconds), IsSignalled);
  }
  if (!Got) return WAIT_TIMEOUT;
  if (!Event->ManualReset) Event->Signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE Handle) {
  if (!Events().Remove(Handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

}  // namespace platform
