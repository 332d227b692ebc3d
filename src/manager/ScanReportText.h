// The words in which the desktop manager tells the user about a scan run: where a run
// under way stands (the status line and the tray icon's tip), and which mailboxes a
// finished run could not read, with why (the end-of-run box and the status line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan/ThreadScanMailBoxes.h"

// A message of at least this many bytes shows how much of it has arrived.
inline constexpr std::uint64_t LargeMessageBytes = 256 * 1024;

// "Office: message 5 of 40 (3.1 MB so far) - account 1 of 3, 12 of 95 messages in all".
// MessageBytes: what has arrived of the message in hand.
std::string ProgressText(const TScanProgress& Progress, std::uint64_t MessageBytes);

// "" when no account failed; else "2 mailboxes could not be read: Office (reason);
// Shop (reason)." with the first ShownNames accounts by name and how many more.
std::string FailureText(const std::vector<TThreadScanMailBoxes::TAccountFailure>& Failures, int ShownNames = 3);

// "1.5 MB", "340 KB", "12 bytes".
std::string ByteText(std::uint64_t Bytes);
