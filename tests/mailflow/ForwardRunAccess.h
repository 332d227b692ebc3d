// TScanRunAccess: lets the mail-flow tests hand a run a scan data module of their own
// and call its engine members without starting its thread.
#pragma once

#include <memory>

#include "config/DatamodScan.h"
#include "engine/ThreadScanMailBoxes.h"

class TScanRunAccess {
 public:
  static std::unique_ptr<TThreadScanMailBoxes> RunWith(std::unique_ptr<TDmScan> DmScan) {
    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->FDmScan = std::move(DmScan);
    return Run;
  }
};
