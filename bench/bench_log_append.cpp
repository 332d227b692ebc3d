// Times appends to a 100 MB activity log: a clean log (every line ending CR LF)
// with and without the clean marker, the scan run's variant with its copy test.log
// (made whole at a process's first line, then extended by what each line added), and
// a dirty log (lone LF line ends) that the append has to rewrite.
// Run by hand: bench_log_append [MiB]
#include "engine/log/ActivityLog.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "support/ScanRunAccess.h"
#include "support/TempRoot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Millis(const std::function<void()>& Work) {
  const auto Start = Clock::now();
  Work();
  return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// Writes a log of about Bytes bytes, every line ended by LineEnd, and syncs it.
void BuildLog(const std::string& Path, std::size_t Bytes, const std::string& LineEnd) {
  const std::string Line = "03/05/24 12:34:56\tScan Done. Results: New Messages: 12 Accounts checked: 3" + LineEnd;
  std::string Block;
  while (Block.size() < (4u << 20)) Block += Line;
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) { std::perror(Path.c_str()); std::exit(1); }
  std::size_t Written = 0;
  while (Written < Bytes) {
    const std::size_t Want = std::min(Block.size(), Bytes - Written);
    const std::size_t Whole = Want - Want % Line.size();
    if (Whole == 0) break;
    if (::write(Fd, Block.data(), Whole) != static_cast<ssize_t>(Whole)) { std::perror("write"); std::exit(1); }
    Written += Whole;
  }
  ::fsync(Fd);
  ::close(Fd);
}

struct TRow {
  std::string Case;
  std::vector<double> Times;
};

void Print(const std::vector<TRow>& Rows, double SizeMiB) {
  std::printf("\nAppend to a %.0f MiB activity log (page cache warm)\n\n", SizeMiB);
  std::printf("%-46s %6s %10s %10s\n", "case", "runs", "median ms", "max ms");
  std::printf("%-46s %6s %10s %10s\n", std::string(46, '-').c_str(), "------", "---------", "------");
  for (auto Row : Rows) {
    std::sort(Row.Times.begin(), Row.Times.end());
    std::printf("%-46s %6zu %10.2f %10.2f\n", Row.Case.c_str(), Row.Times.size(),
                Row.Times[Row.Times.size() / 2], Row.Times.back());
  }
}

}  // namespace

int main(int Argc, char** Argv) {
  const double SizeMiB = Argc > 1 ? std::atof(Argv[1]) : 100.0;
  const auto Size = static_cast<std::size_t>(SizeMiB * 1024 * 1024);
  testkit::TempRoot Root;
  const std::string DataDir = Root.DataDir();
  const std::string Log = ActivityLogPath(DataDir);
  std::vector<TRow> Rows;

  BuildLog(Log, Size, "\r\n");
  Rows.push_back({"clean, no marker yet (full scan, no rewrite)", {Millis([&] { AppendLogEntry(Log, "bench"); })}});
  TRow Fast{"clean, marker valid (plain append + fsync)", {}};
  for (int I = 0; I < 20; ++I) Fast.Times.push_back(Millis([&] { AppendLogEntry(Log, "bench"); }));
  Rows.push_back(Fast);

  auto Run = TThreadScanMailBoxes::CreateSuspended();
  Run->DataDir = DataDir;
  Rows.push_back({"clean, run's first line (test.log made whole)",
                  {Millis([&] { TScanRunAccess::WriteLog(*Run, "bench"); })}});
  TRow RunVariant{"clean, run's later lines (new bytes copied)", {}};
  for (int I = 0; I < 20; ++I) RunVariant.Times.push_back(Millis([&] { TScanRunAccess::WriteLog(*Run, "bench"); }));
  Rows.push_back(RunVariant);

  BuildLog(Log, Size, "\n");
  Rows.push_back({"dirty, lone LF ends (full rewrite)", {Millis([&] { AppendLogEntry(Log, "bench"); })}});
  TRow After{"clean again after the rewrite", {}};
  for (int I = 0; I < 20; ++I) After.Times.push_back(Millis([&] { AppendLogEntry(Log, "bench"); }));
  Rows.push_back(After);

  Print(Rows, SizeMiB);
  const double Median = [&] {
    auto T = Fast.Times;
    std::sort(T.begin(), T.end());
    return T[T.size() / 2];
  }();
  std::printf("\ntarget: one append to a clean log <= 200 ms: %s (median %.2f ms)\n",
              Median <= 200.0 ? "met" : "NOT met", Median);
  return 0;
}
