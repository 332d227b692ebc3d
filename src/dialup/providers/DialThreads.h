// TDialThreads: the threads on which a provider reports a dial's progress.
//
// Each dial runs its body on a thread of its own; the body waits only through its
// TDialControl, so a hang-up (Cancel) or the unloading of the provider ends the wait
// at once and the body stops without reporting anything more. Destroying the
// registry (when the provider is unloaded) cancels every dial and joins its
// thread, so no provider code runs after the module is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "dialup/RasApi.h"

namespace provider {

class TDialThreads;

class TDialControl {
 public:
  // Waits up to Time. False when the dial was cancelled (the body must stop and
  // report nothing more); true when the time passed or the dial was released.
  bool Wait(std::chrono::milliseconds Time);
  bool Cancelled() const;

 private:
  friend class TDialThreads;
  TDialControl(TDialThreads& Owner, ras::HRASCONN Handle) : FOwner(Owner), FHandle(Handle) {}
  TDialThreads& FOwner;
  ras::HRASCONN FHandle;
};

class TDialThreads {
 public:
  using TBody = std::function<void(TDialControl& Control)>;

  TDialThreads() = default;
  ~TDialThreads();
  TDialThreads(const TDialThreads&) = delete;
  TDialThreads& operator=(const TDialThreads&) = delete;

  void Start(ras::HRASCONN Handle, TBody Body);
  // Cancels the dial of that handle; false when no dial of it is under way.
  bool Cancel(ras::HRASCONN Handle);
  // Ends the waits of every dial under way at once, as if their time had passed.
  void ReleaseAll();
  // Waits until no dial is under way; false when Timeout passed first.
  bool WaitIdle(std::chrono::milliseconds Timeout);
  bool Pending(ras::HRASCONN Handle);

 private:
  friend class TDialControl;
  struct TDial {
    ras::HRASCONN Handle = 0;
    bool Cancelled = false;
    bool Released = false;
    bool Done = false;
    std::thread Thread;
  };
  TDial* Find(ras::HRASCONN Handle);  // lock held
  void ReapFinished(std::unique_lock<std::mutex>& Hold);

  std::mutex FLock;
  std::condition_variable FChanged;
  std::list<std::unique_ptr<TDial>> FDials;
};

}  // namespace provider
