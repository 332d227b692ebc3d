// "Check Account": signs in to an account's POP3 mailbox with the values the account
// dialog holds now (server, port, user name, password or OAuth2, secure connection),
// asks for the message count (STAT) and ends with QUIT. Nothing changes on the server
// or in the tables (an OAuth2 account fetches its access token as a scan does, which
// stores a refresh token the provider rotates).
//
// The conversation runs on a thread of its own, each wait bounded by CheckLimit (a
// user waits in front of it: a silent server is reported after 20 s, not after the
// scan's minutes), so the windows, the timer and a running scan's completion go on
// meanwhile; the result comes back on the GUI thread. Cancel closes the connection
// at once and drops the result.
//
// A certificate failure names the dialog's boxes ("CA File", "Certificate" on the
// Secure Connection page) and carries the server certificate's SHA-256, for the
// dialog to offer it as the pin.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "manager/BackgroundTask.h"

class TMemTable;

// What a check found, in the words of the activity journal for a failure.
struct TAccountCheckResult {
  TAccountCheckResult(std::string Text = {}, std::string UntrustedCertSHA256 = {}, bool Ok = false)
      : Text(std::move(Text)), UntrustedCertSHA256(std::move(UntrustedCertSHA256)), Ok(Ok) {}
  static TAccountCheckResult SignedIn(int Count) {
    return {"Signed in: " + std::to_string(Count) + " messages waiting", {}, true};
  }
  std::string Text;  // "Signed in: N messages waiting", or the account's error line with its reason
  // The server certificate's SHA-256 (hex with colons) when the certificate was
  // refused for its issuer or its pin; "" otherwise.
  std::string UntrustedCertSHA256;
  bool Ok = false;  // signed in
};

// How long a check waits for each step (connect, greeting, each reply).
inline constexpr std::chrono::seconds CheckLimit{20};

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
