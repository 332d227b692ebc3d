// Unit DatamodService: TsrvTorvane, the mail service. Its Execute is the schedule
// loop: it wakes once per cycle (5 seconds), re-reads the schedule settings from the
// settings file of the data directory, counts the cycles and starts a scan run when
// the configured number of minutes has passed. It scans only while both
// CheckSchedule and CheckAsService are set; the desktop manager's timer scans
// while CheckAsService is off.
//
// A run started by the service completes itself on its own worker thread and is
// not waited for: when the service stops, a run still going on is left to end with
// the process. Its completion therefore reaches only a small shared state (the busy
// flag), never the service instance, which may be gone by then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/uService.h"

class TThreadScanMailBoxes;

class TsrvTorvane : public TService {
 public:
  using TCycle = std::chrono::milliseconds;
  static constexpr TCycle DefaultCycle{5000};

  // What a run's completion may touch: shared between the service and its runs, so
  // it lives as long as the last of them.
  struct TScanState {
    std::atomic<bool> Busy{false};
  };

  // Cycle: the wait between two reads of the settings (tests shorten it).
  TsrvTorvane(std::string AServiceName, std::string ADisplayName, std::uint8_t AStartType,
              bool AInteractive, TCycle Cycle = DefaultCycle);

  void Execute() override;
  // Starts one scan run unless one is going on or the machine is offline.
  void StartScan();
  // The completion handler of the service's runs, on the run's worker thread.
  static void ScanDone(TScanState& State, TThreadScanMailBoxes& Sender);
  // Appends to the activity log of the data directory while LogEnabled is set.
  void WriteLog(const std::string& Message);

  bool Busy() const { return FScanState->Busy.load(); }

  // How many mailbox sessions a run of this service reads side by side (0: the
  // engine's default). The option "--sessions K" (or "--sessions=K") among the
  // program's arguments sets it, and among the start arguments (-start ARGUMENT...)
  // for the one service started so.
  int Sessions = 0;
  // Reads the option from Args into Sessions; the reason when it is there but wrong.
  std::string ReadSessionsOption(const std::vector<std::string>& Args);

  // Tests only: called on the service thread at the end of every cycle of Execute.
  // It observes; it changes nothing the service does.
  struct TCycleReport {
    int Cycle = 0;                 // cycles since Execute began, 1 for the first
    std::int32_t Counter = 0;      // the schedule's cycle counter after this cycle
    int RunsStarted = 0;           // runs started by this instance so far
  };
  std::function<void(const TCycleReport&)> OnCycle;
  // The value of CheckLog last read by Execute; false before the first read and
  // while the settings file is missing. Service thread only.
  bool LogEnabled = false;

 private:
  const TCycle FCycle;
  int FRunsStarted = 0;
  const std::shared_ptr<TScanState> FScanState = std::make_shared<TScanState>();
};
