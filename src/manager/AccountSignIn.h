// AccountSignIn: the first OAuth2 sign-in of an account from the account dialog, made
// as torvane-config oauth ID makes it, with the engine's own sign-in code: the device
// code where the account has a device endpoint (Microsoft), else the authorization
// code with PKCE and a redirect to a listener on 127.0.0.1 (Google and any provider
// with an authorization endpoint). The refresh token is stored as the command stores
// it, then the sign-in to the mailbox proves it (STAT, nothing retrieved or deleted).
//
// It runs on a thread of its own (BackgroundTask): what the user must see or do (the
// device code and its address; the address the browser opens) and how it ended come
// back on the GUI thread. Cancel stops a wait for the user at once.
#pragma once

#include <functional>
#include <string>

#include "manager/BackgroundTask.h"

class TMemTable;

struct TAccountSignInEvents {
  // The device code flow: the address to open on any device, and the code to enter.
  std::function<void(const std::string& Address, const std::string& Code)> DeviceCode;
  // The browser flow: the provider's sign-in address, for the desktop's browser.
  std::function<void(const std::string& Address)> BrowserAddress;
  // The end, in words: whether the sign-in to the mailbox worked with the new token.
  std::function<void(const std::string& Text)> Done;
};

class TAccountSignIn {
 public:
  // Reads the current row of Accounts (saved: its AccountID names the token file) on
  // the GUI thread and starts. Settings that cannot sign in end it at once with Done.
  void Start(TMemTable& Accounts, const std::string& DataDir, TAccountSignInEvents Events);
  void Cancel() { FTask.Cancel(); }
  bool Running() const { return FTask.Running(); }

 private:
  TBackgroundTask FTask;
};
