// THandleTable: the objects behind the opaque handles of the platform layer's
// Windows-shaped calls (events, event sources, service manager handles). A handle
// is a small number handed out once and never reused while the process lives, so a
// stale or foreign handle is recognised (the call fails with ERROR_INVALID_HANDLE)
// instead of reaching freed memory. Lookups hand out shared ownership: an object
// that one thread is waiting on stays alive when another thread closes its handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// Handle numbers are shared by all tables so that a handle of one kind is never
// mistaken for one of another kind.
std::uintptr_t NextHandleNumber();

template <typename T>
class THandleTable {
 public:
  void* Add(std::shared_ptr<T> Object) {
    const std::uintptr_t Number = NextHandleNumber();
    std::lock_guard Lock(FMutex);
    FObjects.emplace(Number, std::move(Object));
    return reinterpret_cast<void*>(Number);
  }

  std::shared_ptr<T> Find(const void* Handle) const {
    std::lock_guard Lock(FMutex);
    auto It = FObjects.find(reinterpret_cast<std::uintptr_t>(Handle));
    return It == FObjects.end() ? nullptr : It->second;
  }

  // The object removed, or nullptr when the handle was not open.
  std::shared_ptr<T> Remove(const void* Handle) {
    std::lock_guard Lock(FMutex);
    auto It = FObjects.find(reinterpret_cast<std::uintptr_t>(Handle));
    if (It == FObjects.end()) return nullptr;
    auto Object = std::move(It->second);
    FObjects.erase(It);
    return Object;
  }

 private:
  mutable std::mutex FMutex;
  std::map<std::uintptr_t, std::shared_ptr<T>> FObjects;
};

}  // namespace platform
