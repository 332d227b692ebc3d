// "Check Account": signs in to an account's POP3 mailbox with the values the account
// dialog holds now (server, port, user name, password or OAuth2, secure connection),
// asks for the message count (STAT) and ends with QUIT. Nothing changes on the server
// or in the tables (an OAuth2 account fetches its access token as a scan does, which
// stores a refresh token the provider rotates).
//
// The conversation runs on a thread of its own, bounded by the scan's POP3 time
// limits, so the windows, the timer and a running scan's completion go on meanwhile;
// the result comes back on the GUI thread. Cancel forgets a check under way: its
// thread ends within those limits and its result is dropped.
#pragma once

#include <functional>
#include <string>

#include "manager/BackgroundTask.h"

class TMemTable;

// What a check found, in the words of the activity journal for a failure.
struct TAccountCheckResult {
  std::string Text;  // "Signed in: N messages waiting", or the account's error line with its reason
};

class TAccountCheck {
 public:
  using TDone = std::function<void(const TAccountCheckResult& Result)>;

  // Reads the current row of Accounts (here, on the GUI thread) and starts the check
  // on a thread of its own; Done runs on the GUI thread with the result, unless the
  // check is cancelled first. A check under way is cancelled first. DataDir (ending in
  // '/') holds the OAuth2 token files.
  void Start(TMemTable& Accounts, const std::string& DataDir, TDone Done);
  void Cancel() { FTask.Cancel(); }
  bool Running() const { return FTask.Running(); }
  // What the check does, for a progress line: "Signing in to USER at HOST:PORT...".
  const std::string& Doing() const { return FDoing; }

 private:
  TBackgroundTask FTask;
  std::string FDoing;
};
