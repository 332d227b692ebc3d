#include "manager/AccountCheck.h"

#include <algorithm>
#include <exception>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "engine/base/Diagnostics.h"
#include "engine/net/Tls.h"
#include "engine/oauth/OAuthRefresh.h"
#include "engine/oauth/OAuthSettings.h"
#include "engine/pop3/Pop3Client.h"
#include "engine/scan/AccountClients.h"
#include "platform/DataProtection.h"

namespace {

// What the check's thread gets: the client set up from the dialog's row (by the
// engine's own SetPop3Server, as a scan sets it up) and the sign-in to use.
struct TMailbox {
  std::string AccountName;
  TPop3Client Pop3;
  std::string Password;
  bool OAuth2 = false;
  TOAuthSettings OAuth;
  std::string DataDir;
  ~TMailbox() { platform::WipeString(Password); }
};

// The line of a failed check, as the scan's journal has it: the account's line, then
// the reason with the server it came from (the error names it), cleaned for display.
std::string FailureLine(const std::string& AccountName, const std::exception& E) {
  return "Error while connecting to " + AccountName + ": " + diagnostics::Printable(ReasonOf(E));
}

// The conversation, as a scan's session has it up to STAT; a failure is named as
// the scan names it in the journal.
TAccountCheckResult CheckMailbox(TMailbox& M, int CancelFd) {
  TPop3Client& Pop3 = M.Pop3;
  Pop3.CancelFd = CancelFd;
  try {
    if (M.OAuth2) {
      Pop3.AuthMethod = TPop3Client::TAuthMethod::XOAuth2;
      std::string Token = FetchAccessToken(M.DataDir, M.OAuth);
      Pop3.SetAccessToken(Token);
      platform::WipeString(Token);
    } else {
      Pop3.AuthMethod = TPop3Client::TAuthMethod::Password;
      Pop3.SetPassword(M.Password);
      platform::WipeString(M.Password);
    }
    Pop3.Connect();
    if (!Pop3.Connected())
      return {"Unable to connect to " + M.AccountName + ": " + Pop3.PeerName() +
                         ": the server closed the connection right after the login"};
    const int Count = Pop3.CheckMessages();
    Pop3.Quit();
    return TAccountCheckResult::SignedIn(Count);
  } catch (const ETlsError& E) {
    Pop3.Drop();
    return {FailureLine(M.AccountName, E), E.ServerCertSHA256()};
  } catch (const std::exception& E) {
    Pop3.Drop();
    return {FailureLine(M.AccountName, E)};
  }
}

}  // namespace

void TAccountCheck::Start(TMemTable& Accounts, const std::string& DataDir, TDone Done) {
  FTask.Cancel();
  auto Mailbox = std::make_shared<TMailbox>();
  TMailbox& M = *Mailbox;
  M.AccountName = Accounts.FieldByName("AccountName").AsString();
  const std::string Host = Accounts.FieldByName("Pop3Server").AsString();
  const std::string Port = std::to_string(Accounts.FieldByName("Pop3Port").AsInteger());
  const std::string User = Accounts.FieldByName("Pop3UserName").AsString();
  M.DataDir = DataDir;
  FDoing = "Signing in to " + diagnostics::Printable(User, 100) + " at " + diagnostics::Printable(Host, 100) + ":" +
           Port + "...";
  // Settings a scan could not act on fail the check at once, in the scan's words.
  try {
    SetPop3Server(M.Pop3, Accounts);
    for (auto* Limit : {&M.Pop3.Timeouts.Connect, &M.Pop3.Timeouts.Greeting, &M.Pop3.Timeouts.Reply})
      *Limit = std::min<timeouts::Millis>(*Limit, CheckLimit);
    // The words of the dialog's Secure Connection page, not the column names.
    M.Pop3.Tls.CAFileSetting = "\"CA File\"";
    M.Pop3.Tls.PinSetting = "\"Certificate\" on the Secure Connection page";
    M.OAuth2 = Pop3AuthMethodOf(Accounts) == Pop3AuthOAuth2;
    if (M.OAuth2)
      M.OAuth = OAuthSettingsOf(Accounts);
    else
      M.Password = Accounts.FieldByName("Pop3Password").AsString();
  } catch (const std::exception& E) {
    Done({FailureLine(M.AccountName, E)});
    return;
  }

  FTask.Start([Mailbox, Done = std::move(Done)](const TBackgroundTask::TContext& Context) -> TBackgroundTask::TCall {
    TAccountCheckResult Result = CheckMailbox(*Mailbox, Context.CancelFd);
    return [Done, Result = std::move(Result)] { Done(Result); };
  });
}
