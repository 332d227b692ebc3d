// The dial-up manager's refresh timer on the desktop manager's main thread: a
// TRefreshTimer whose ticks come from a QTimer of the Qt event loop.
#pragma once

#include <QTimer>

#include "dialup/RefreshTimer.h"

class TQtRefreshTimer : public TRefreshTimer {
 public:
  TQtRefreshTimer() {
    QObject::connect(&FTimer, &QTimer::timeout, &FTimer, [this] { Fire(); });
    Changed();
  }

 protected:
  void Changed() override {
    FTimer.setInterval(Interval());
    if (Enabled())
      FTimer.start();
    else
      FTimer.stop();
  }

 private:
  QTimer FTimer;
};
