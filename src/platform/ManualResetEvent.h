// Kernel events with a timed wait, as the service framework uses them: a stop
// event that one thread signals and another waits on. Manual-reset events stay
// signalled until ResetEvent; auto-reset events release one wait and reset.
// Unnamed only: a name (shared between processes on Windows) is refused.
#pragma once

#include "platform/WinTypes.h"

namespace platform {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Returns the event's handle, or nullptr with the last error set.
HANDLE CreateEventA(const void* SecurityAttributes, BOOL ManualReset, BOOL InitialState,
                    const char* Name);
BOOL SetEvent(HANDLE Event);
BOOL ResetEvent(HANDLE Event);
// WAIT_OBJECT_0 when the event is (or becomes) signalled within Milliseconds
// (INFINITE: no limit), WAIT_TIMEOUT when not, WAIT_FAILED for a bad handle.
DWORD WaitForSingleObject(HANDLE Event, DWORD Milliseconds);
// Closes an event handle. A wait in progress on another thread ends normally.
BOOL CloseHandle(HANDLE Event);

}  // namespace platform
