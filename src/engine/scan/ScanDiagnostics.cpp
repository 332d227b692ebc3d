// The scan run's side of the diagnostics channel: every reason goes to the journal
// (ident: the program that runs the scan) and to the host's OnDiagnostic, and the
// clients' trace lines go to the host's OnTrace with their protocol in front.
#include "engine/scan/ThreadScanMailBoxes.h"

#include <algorithm>

void TThreadScanMailBoxes::Diagnose(diagnostics::TSeverity Severity, const std::string& Text) {
  diagnostics::Journal(Severity, Text);
  if (!OnDiagnostic) return;
  std::lock_guard<std::mutex> Lock(FHostGuard);
  OnDiagnostic(diagnostics::Printable(Text, 2000));
}

diagnostics::TTraceHook TThreadScanMailBoxes::TraceFor(const std::string& Protocol) const {
  if (!OnTrace) return {};
  return [this, Prefix = Protocol + " "](std::string_view Line) {
    std::lock_guard<std::mutex> Lock(FHostGuard);
    OnTrace(Prefix + std::string(Line));
  };
}

void TThreadScanMailBoxes::AccountFailed(const std::string& AccountName, const std::string& Reason) {
  FFailedAccounts += 1;
  const int Row = Progress().AccountIndex;
  std::lock_guard<std::mutex> Lock(FFailuresGuard);
  FAccountFailures.push_back({AccountName, Reason, Row});
}

std::vector<TThreadScanMailBoxes::TAccountFailure> TThreadScanMailBoxes::AccountFailures() const {
  std::vector<TAccountFailure> Result;
  {
    std::lock_guard<std::mutex> Lock(FFailuresGuard);
    Result = FAccountFailures;
  }
  std::stable_sort(Result.begin(), Result.end(),
                   [](const TAccountFailure& A, const TAccountFailure& B) { return A.Row < B.Row; });
  return Result;
}

void TThreadScanMailBoxes::Report(const TScanProgress& Progress) const {
  if (!OnProgress) return;
  TScanProgress Whole = Progress;
  Whole.AccountsDone = FAccountsDone.load();
  Whole.MessagesDone = FMessagesDone.load();
  Whole.MessagesListed = FMessagesListed.load();
  Whole.BytesSoFar = FBytesSoFar.load();
  std::lock_guard<std::mutex> Lock(FHostGuard);
  OnProgress(Whole);
}
