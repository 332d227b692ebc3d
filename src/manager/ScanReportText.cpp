/*
 * Builds plain-English status texts from scan progress and failures. Sizes use binary units: 1 KB
 * is 1024 bytes and 1 MB is 1024 KB.
 */
#include "manager/ScanReportText.h"

#include <cstdio>

std::string ByteText(std::uint64_t Bytes) {
  char Text[64];
  // 3,250,586 bytes gives 3.1 MB, with one decimal; 348,160 bytes gives 340 KB, whole kilobytes
  // rounded down.
  if (Bytes >= 1024 * 1024)
    std::snprintf(Text, sizeof Text, "%.1f MB", static_cast<double>(Bytes) / (1024.0 * 1024.0));
  else if (Bytes >= 1024)
    std::snprintf(Text, sizeof Text, "%llu KB", static_cast<unsigned long long>(Bytes / 1024));
  else
    std::snprintf(Text, sizeof Text, "%llu bytes", static_cast<unsigned long long>(Bytes));
  return Text;
}

std::string ProgressText(const TScanProgress& Progress, std::uint64_t MessageBytes) {
  std::string Text;
  // With no accounts counted yet, there is nothing to place the run by.
  if (Progress.AccountCount == 0) return "Running...";
  // An account without a name is shown by its position in the run.
  Text = Progress.AccountName.empty() ? "Account " + std::to_string(Progress.AccountIndex) : Progress.AccountName;
  // MessageIndex 0 means no message of the account is in hand yet, and the text calls that stage
  // signing in.
  if (Progress.MessageIndex > 0) {
    Text += ": message " + std::to_string(Progress.MessageIndex) + " of " + std::to_string(Progress.MessageCount);
    if (MessageBytes >= LargeMessageBytes) Text += " (" + ByteText(MessageBytes) + " so far)";
  } else {
    Text += ": signing in";
  }
  Text += " - account " + std::to_string(Progress.AccountIndex) + " of " + std::to_string(Progress.AccountCount) +
          ", " + std::to_string(Progress.MessagesDone) + " of " + std::to_string(Progress.MessagesListed) +
          " messages in all";
  return Text;
}

std::string FailureText(const std::vector<TThreadScanMailBoxes::TAccountFailure>& Failures, int ShownNames) {
  if (Failures.empty()) return {};
  const int Count = static_cast<int>(Failures.size());
  std::string Text = Count == 1 ? "1 mailbox could not be read: " : std::to_string(Count) + " mailboxes could not be read: ";
  for (int I = 0; I < Count && I < ShownNames; ++I) {
    const auto& Failure = Failures[static_cast<std::size_t>(I)];
    if (I > 0) Text += "; ";
    Text += (Failure.AccountName.empty() ? std::string("(no name)") : Failure.AccountName) + " (" +
            (Failure.Reason.empty() ? std::string("no reason given") : Failure.Reason) + ")";
  }
  // With 5 failures and ShownNames 3, the text names three and ends "; and 2 more (see View
  // Log).".
  if (Count > ShownNames) Text += "; and " + std::to_string(Count - ShownNames) + " more (see View Log)";
  return Text + ".";
}
