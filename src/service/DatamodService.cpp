// TsrvTorvane: the schedule loop, starting runs and the service's log lines.
#include "service/DatamodService.h"

#include <cstdio>
#include <filesystem>

#include "config/DatamodScan.h"
#include "config/TableSchemas.h"
#include "config/etc.h"
#include "engine/base/Diagnostics.h"
#include "engine/log/ActivityLog.h"
#include "engine/scan/ThreadScanMailBoxes.h"

namespace {

// The error_code overload makes a path that cannot be examined count as missing instead of
// throwing.
bool FileExists(const std::string& Path) {
  std::error_code Ec;
  return std::filesystem::is_regular_file(Path, Ec);
}

struct TScheduleSettings {
  bool CheckSchedule = false;
  int Schedule = 5;
  bool CheckAsService = false;
  bool CheckLog = false;
};

// The settings of the first row of dbSystem, loaded from Path into a data module
// of its own. Load errors go to the caller.
TScheduleSettings ReadSettings(const std::string& Path) {
  TDmScan DmScan;
  DmScan.dbSystem.LoadFromFile(Path);
  TScheduleSettings S;
  S.CheckSchedule = DmScan.dbSystem.FieldByName("CheckSchedule").AsBoolean();
  S.Schedule = DmScan.dbSystem.FieldByName("Schedule").AsInteger();
  S.CheckAsService = DmScan.dbSystem.FieldByName("CheckAsService").AsBoolean();
  S.CheckLog = DmScan.dbSystem.FieldByName("CheckLog").AsBoolean();
  return S;
}

std::string WaitingLine(int Minutes) {
  char Text[96];
  std::snprintf(Text, sizeof Text, "Waiting for %d minutes before next request.", Minutes);
  return Text;
}

}  // namespace

TsrvTorvane::TsrvTorvane(std::string AServiceName, std::string ADisplayName,
                         std::uint8_t AStartType, bool AInteractive, TCycle Cycle)
    : TService(std::move(AServiceName), std::move(ADisplayName), AStartType, AInteractive),
      FCycle(Cycle) {}

std::string TsrvTorvane::ReadSessionsOption(const std::vector<std::string>& Args) {
  for (std::size_t I = 0; I < Args.size(); ++I) {
    std::string Value;
    if (Args[I] == "--sessions") {
      // "--sessions" as the last argument, with no value after it, is reported as an error.
      if (I + 1 >= Args.size()) return "--sessions needs a number";
      Value = Args[++I];
    } else if (Args[I].rfind("--sessions=", 0) == 0) {
      // 11 is the length of "--sessions=", so "--sessions=4" yields "4".
      Value = Args[I].substr(11);
    } else {
      continue;
    }
    const auto K = TThreadScanMailBoxes::SessionsOption(Value);
    if (!K)
      return "--sessions takes a whole number from 1 to " + std::to_string(TThreadScanMailBoxes::MaxSessions) +
             ", not '" + diagnostics::Printable(Value, 40) + "'";
    // Each valid occurrence overwrites the previous one, so the last wins; a wrong one returns at
    // once and keeps what earlier ones set.
    Sessions = *K;
  }
  return "";
}

void TsrvTorvane::Execute() {
  const std::string StartPath = GetDataDir() + SettingsFileName;
  if (FileExists(StartPath)) {
    // Set before the loop's own read so that the start line follows CheckLog; without a settings
    // file nothing is logged.
    LogEnabled = ReadSettings(StartPath).CheckLog;
    WriteLog("Starting Torvane Server.");
  }
  // A wrong start argument leaves the program's own choice; the journal says so.
  if (const std::string Wrong = ReadSessionsOption(StartArguments); !Wrong.empty())
    LogEvent("Start argument ignored: " + Wrong, platform::EVENTLOG_WARNING_TYPE, 0, 0);

  std::int32_t Counter = 0;
  int Cycle = 0;
  const auto CycleMs = static_cast<platform::DWORD>(FCycle.count());
  while (!WaitForStop(CycleMs)) {
    // Fresh defaults each cycle: a settings file that has vanished turns scheduling and logging
    // off instead of keeping the last values.
    TScheduleSettings Settings;
    const std::string Path = GetDataDir() + SettingsFileName;
    if (FileExists(Path)) {
      Settings = ReadSettings(Path);
      // A stored 0 would make Counter > 0 true on every cycle and start a run each time, so it
      // falls back to 5.
      if (Settings.Schedule == 0) Settings.Schedule = 5;
    }
    LogEnabled = Settings.CheckLog;

    if (Settings.CheckSchedule && Settings.CheckAsService) {
      Counter += 1;
      // At the default 5 s cycle there are 12 cycles per minute; with Schedule 5 the counter must
      // pass 60, so a run is tried on the 61st cycle, about five minutes apart.
      if (Counter > Settings.Schedule * 12) {
        // The counter is reset even when StartScan declines (busy or offline), so the next try
        // waits a full interval.
        Counter = 0;
        StartScan();
        WriteLog(WaitingLine(Settings.Schedule));
      }
    }
    if (OnCycle) OnCycle(TCycleReport{++Cycle, Counter, FRunsStarted});
  }
  WriteLog("Stopping Torvane Server.");
}

void TsrvTorvane::StartScan() {
  // Busy is set here and cleared by ScanDone when the run completes, so a new run waits for the
  // previous one.
  if (FScanState->Busy.load() || !IsOnline()) return;
  FScanState->Busy.store(true);
  auto Run = TThreadScanMailBoxes::CreateSuspended();
  Run->DataDir = GetDataDir();
  Run->Sessions = Sessions;
  Run->ShowResult = false;
  // The lambda holds the shared_ptr rather than this, so the completion still reaches a live flag
  // after the service instance is gone.
  Run->OnScanDone = [State = FScanState](TThreadScanMailBoxes& Sender) { ScanDone(*State, Sender); };
  Run->SelfComplete = true;
  Run->FreeOnTerminate = false;
  TThreadScanMailBoxes::Start(std::move(Run));
  // Counts runs started, not finished; OnCycle reports this as RunsStarted.
  ++FRunsStarted;
}

void TsrvTorvane::ScanDone(TScanState& State, TThreadScanMailBoxes& /*Sender*/) {
  State.Busy.store(false);
}

void TsrvTorvane::WriteLog(const std::string& Message) {
  if (LogEnabled) ::WriteLog(GetDataDir(), Message, true);
}
