// TDialThreads: start, cancel, release and join the threads of the dials under way.
#include "dialup/providers/DialThreads.h"

#include <vector>

namespace provider {

// Blocks for up to Time until this dial is cancelled or released. Answers false when it is
// cancelled or no longer found, and true when released or when the time runs out.
bool TDialControl::Wait(std::chrono::milliseconds Time) {
  std::unique_lock Hold(FOwner.FLock);
  TDialThreads::TDial* Dial = FOwner.Find(FHandle);
  if (!Dial) return false;
  FOwner.FChanged.wait_for(Hold, Time, [&] { return Dial->Cancelled || Dial->Released; });
  return !Dial->Cancelled;
}

// A dial that is no longer found, because it finished or never started, counts as cancelled.
bool TDialControl::Cancelled() const {
  std::lock_guard Hold(FOwner.FLock);
  TDialThreads::TDial* Dial = FOwner.Find(FHandle);
  return !Dial || Dial->Cancelled;
}

// Cancels every dial and wakes all waiters, so each body's Wait returns false.
TDialThreads::~TDialThreads() {
  std::vector<std::thread*> Threads;
  {
    std::lock_guard Hold(FLock);
    for (auto& Dial : FDials) {
      Dial->Cancelled = true;
      Threads.push_back(&Dial->Thread);
    }
    FChanged.notify_all();
  }
  // Joined outside the lock: a body may be about to wait or to report.
  for (std::thread* Thread : Threads)
    if (Thread->joinable()) Thread->join();
}

// Skips finished dials, so only a dial under way matches its handle. The caller holds FLock.
TDialThreads::TDial* TDialThreads::Find(ras::HRASCONN Handle) {
  for (auto& Dial : FDials)
    if (Dial->Handle == Handle && !Dial->Done) return Dial.get();
  return nullptr;
}

// Finished threads still take FLock to set Done, so they are joined with the lock released. It is
// locked again before returning.
void TDialThreads::ReapFinished(std::unique_lock<std::mutex>& Hold) {
  std::list<std::unique_ptr<TDial>> Finished;
  for (auto It = FDials.begin(); It != FDials.end();) {
    if ((*It)->Done) Finished.splice(Finished.end(), FDials, It++);
    else ++It;
  }
  Hold.unlock();
  for (auto& Dial : Finished)
    if (Dial->Thread.joinable()) Dial->Thread.join();
  Hold.lock();
}

void TDialThreads::Start(ras::HRASCONN Handle, TBody Body) {
  std::unique_lock Hold(FLock);
  ReapFinished(Hold);
  auto Dial = std::make_unique<TDial>();
  Dial->Handle = Handle;
  TDial* Raw = Dial.get();
  FDials.push_back(std::move(Dial));
  // Raw stays valid because the list owns the dial until it is reaped, which happens only after
  // Done is set.
  Raw->Thread = std::thread([this, Raw, Handle, Body = std::move(Body)] {
    TDialControl Control(*this, Handle);
    Body(Control);
    std::lock_guard Done(FLock);
    Raw->Done = true;
    FChanged.notify_all();
  });
}

bool TDialThreads::Cancel(ras::HRASCONN Handle) {
  std::lock_guard Hold(FLock);
  TDial* Dial = Find(Handle);
  if (!Dial) return false;
  Dial->Cancelled = true;
  FChanged.notify_all();
  return true;
}

void TDialThreads::ReleaseAll() {
  std::lock_guard Hold(FLock);
  for (auto& Dial : FDials) Dial->Released = true;
  FChanged.notify_all();
}

// Answers true once every dial is done, which is at once for an empty list, or false if Timeout
// passes first.
bool TDialThreads::WaitIdle(std::chrono::milliseconds Timeout) {
  std::unique_lock Hold(FLock);
  return FChanged.wait_for(Hold, Timeout, [&] {
    for (auto& Dial : FDials)
      if (!Dial->Done) return false;
    return true;
  });
}

bool TDialThreads::Pending(ras::HRASCONN Handle) {
  std::lock_guard Hold(FLock);
  return Find(Handle) != nullptr;
}

}  // namespace provider
