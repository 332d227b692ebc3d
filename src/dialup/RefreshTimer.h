// TRefreshTimer: the timer that drives a dial-up manager's connection check.
//
// A timer belongs to the thread that made it and can only tick while that thread
// runs an event loop, so the host of a manager supplies it: a host with an event
// loop hands in a timer driven by that loop (the desktop manager: one driven by
// Qt), a host without one (a scan run, the service) uses this base class, which
// keeps its settings and never ticks. TManualTimer ticks when told to (tests).
#pragma once

#include <functional>

class TRefreshTimer {
 public:
  using TTimerEvent = std::function<void()>;

  TRefreshTimer() = default;
  virtual ~TRefreshTimer() = default;
  TRefreshTimer(const TRefreshTimer&) = delete;
  TRefreshTimer& operator=(const TRefreshTimer&) = delete;

  int Interval() const { return FInterval; }
  void SetInterval(int Milliseconds) {
    FInterval = Milliseconds;
    Changed();
  }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool On) {
    FEnabled = On;
    Changed();
  }
  void SetOnTimer(TTimerEvent Handler) { FOnTimer = std::move(Handler); }

 protected:
  // Called after the interval or the enabled state changed, for a timer that must
  // re-arm a real clock.
  virtual void Changed() {}
  // One tick: runs the handler while enabled.
  void Fire() {
    if (FEnabled && FOnTimer) FOnTimer();
  }

 private:
  int FInterval = 1000;
  bool FEnabled = false;
  TTimerEvent FOnTimer;
};

// Ticks only when Tick is called; a tick of a disabled timer runs nothing.
class TManualTimer : public TRefreshTimer {
 public:
  void Tick() { Fire(); }
};
