/*
 * Reads the account's OAuth2 settings and sets up its POP3 client from the current row on the GUI
 * thread, then runs the provider sign-in on a background task, by device code when DeviceURL is
 * set and by the browser otherwise. While the user is waited for, the hooks post the device code
 * or the browser address back through Context.Post. The refresh token is stored, and the new
 * access token then proves the mailbox sign-in. Every ending, success or failure, reaches
 * Events.Done as one text through the call the task returns.
 */
#include "manager/AccountSignIn.h"

#include <exception>
#include <memory>
#include <sstream>

#include "config/MemTable.h"
#include "engine/base/Diagnostics.h"
#include "engine/oauth/OAuthError.h"
#include "engine/oauth/OAuthSettings.h"
#include "engine/oauth/OAuthSignIn.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "engine/pop3/Pop3Client.h"
#include "engine/scan/AccountClients.h"


void TAccountSignIn::Start(TMemTable& Accounts, const std::string& DataDir, TAccountSignInEvents Events) {
  // A sign-in already under way is cancelled first, so none of its late events reach the dialog.
  FTask.Cancel();
  TOAuthSettings Settings;
  // The mailbox's client, set up from the row here; the proof signs in on the thread.
  auto Pop3 = std::make_shared<TPop3Client>();
  std::string Where;
  bool Device = false;  // the device code flow, else the browser's
  try {
    Settings = OAuthSettingsOf(Accounts);
    // A non-empty DeviceURL picks the device flow even when AuthURL is set too; the check below
    // fails only when neither endpoint is given.
    Device = !Settings.DeviceURL.empty();
    if (!Device && Settings.AuthURL.empty())
      throw EOAuthError("The account has no authorization endpoint (Authorization URL) and no device endpoint "
                        "(Device URL)");
    SetPop3Server(*Pop3, Accounts);
    Where = diagnostics::Printable(Accounts.FieldByName("Pop3UserName").AsString(), 200) + " at " +
            diagnostics::Printable(Accounts.FieldByName("Pop3Server").AsString(), 200);
  } catch (const std::exception& E) {
    // Settings that cannot sign in end here on the GUI thread, and no task is started.
    Events.Done(diagnostics::Printable(E.what(), 1000));
    return;
  }
  FTask.Start([Settings, Pop3, Where, DataDir, Device,
               Events = std::move(Events)](const TBackgroundTask::TContext& Context) -> TBackgroundTask::TCall {
    // Done is copied into the returned call, so that call does not depend on the task's closure
    // once the thread has returned.
    auto End = [&Events](std::string Text) -> TBackgroundTask::TCall {
      return [Done = Events.Done, Text = std::move(Text)] { Done(Text); };
    };
    TSignInEvents Hooks;
    Hooks.CancelFd = Context.CancelFd;
    Hooks.ReturnTo = "Torvane Manager";
    // The hooks hold Context by reference; they are called only inside the sign-in calls below,
    // while Context is alive.
    Hooks.OnDeviceCode = [&](const std::string& Address, const std::string& Code) {
      Context.Post([Show = Events.DeviceCode, Address, Code] { Show(Address, Code); });
    };
    Hooks.OnAuthorizationAddress = [&](const std::string& Address) {
      Context.Post([Open = Events.BrowserAddress, Address] { Open(Address); });
    };
    // The terminal's text goes nowhere: the window shows what the hooks report.
    std::ostringstream Terminal;
    TOAuthTokens Tokens;
    try {
      Tokens = Device ? SignInWithDeviceCode(Settings, Terminal, {}, Hooks)
                      : SignInWithBrowser(Settings, Terminal, -1, {}, Hooks);
      // The token is stored before the mailbox proof, so a failing mailbox sign-in still keeps the
      // provider sign-in.
      TOAuthTokenStore(DataDir, Settings.AccountID).StoreRefreshToken(Tokens.RefreshToken);
    } catch (const std::exception& E) {
      return End(diagnostics::Printable(E.what(), 1000));
    }
    std::string Text = "Signed in to the provider; the refresh token is stored.\n";
    try {
      // Both endings begin with Text, so a mailbox failure still reports that the token was
      // stored.
      const int Count = ProveMailboxSignIn(*Pop3, Tokens.AccessToken);
      return End(Text + "Signed in to the mailbox of " + Where + ": " + std::to_string(Count) +
                           " message(s) waiting.");
    } catch (const std::exception& E) {
      return End(Text + "The sign-in to the mailbox of " + Where + " failed: " +
                            diagnostics::Printable(E.what(), 1000));
    }
  });
}
