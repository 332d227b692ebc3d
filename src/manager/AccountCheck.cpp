#include "manager/AccountCheck.h"

#include <exception>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "config/TransportSettings.h"
#include "engine/Diagnostics.h"
#include "engine/OAuthRefresh.h"
#include "engine/OAuthSettings.h"
#include "engine/Pop3Client.h"
#include "engine/Timeouts.h"
#include "engine/Tls.h"
#include "platform/DataProtection.h"

namespace {

// The dialog's values, taken on the GUI thread; the check's thread reads only these.
struct TMailbox {
  std::string AccountName;
  std::string Host;
  std::int32_t Port = 0;
  std::string User;
  std::string Password;
  bool OAuth2 = false;
  TOAuthSettings OAuth;
  TTransportSettings Transport;
  std::string DataDir;
  ~TMailbox() { platform::WipeString(Password); }
};

// The conversation, as a scan's session has it up to STAT; a failure is named as
// the scan names it in the journal: the account's line, the peer and the reason.
TAccountCheckResult CheckMailbox(TMailbox& M) {
  const std::string Pop3Peer = "POP3 server " + M.Host + ":" + std::to_string(M.Port);
  std::string Peer = Pop3Peer;
  TPop3Client Pop3;
  try {
    if (M.Port < 1 || M.Port > 65535) throw EPop3Error("POP3 port out of range: " + std::to_string(M.Port));
    Pop3.Host = M.Host;
    Pop3.Port = static_cast<std::uint16_t>(M.Port);
    Pop3.Username = M.User;
    Pop3.Security = M.Transport.Security;
    Pop3.Tls = TlsOptionsOf(M.Transport);
    Pop3.Timeouts = timeouts::RunTimeouts().Pop3;
    if (M.OAuth2) {
      Pop3.AuthMethod = TPop3Client::TAuthMethod::XOAuth2;
      Peer = "OAuth2 token endpoint " + M.OAuth.TokenURL;
      std::string Token = FetchAccessToken(M.DataDir, M.OAuth);
      Peer = Pop3Peer;
      Pop3.SetAccessToken(Token);
      platform::WipeString(Token);
    } else {
      Pop3.AuthMethod = TPop3Client::TAuthMethod::Password;
      Pop3.SetPassword(M.Password);
      platform::WipeString(M.Password);
    }
    Pop3.Connect();
    if (!Pop3.Connected())
      return {false, "Unable to connect to " + M.AccountName + ": " + Pop3Peer +
                         ": the server closed the connection right after the login"};
    const int Count = Pop3.CheckMessages();
    Pop3.Quit();
    return {true, "Signed in: " + std::to_string(Count) + " messages waiting"};
  } catch (const std::exception& E) {
    Pop3.Drop();
    return {false, "Error while connecting to " + M.AccountName + ": " + Peer + ": " + diagnostics::Printable(E.what())};
  }
}

}  // namespace

void TAccountCheck::Start(TMemTable& Accounts, const std::string& DataDir, TDone Done) {
  FTask.Cancel();
  auto Mailbox = std::make_shared<TMailbox>();
  TMailbox& M = *Mailbox;
  M.AccountName = Accounts.FieldByName("AccountName").AsString();
  M.Host = Accounts.FieldByName("Pop3Server").AsString();
  M.Port = Accounts.FieldByName("Pop3Port").AsInteger();
  M.User = Accounts.FieldByName("Pop3UserName").AsString();
  M.DataDir = DataDir;
  FDoing = "Signing in to " + diagnostics::Printable(M.User, 100) + " at " + diagnostics::Printable(M.Host, 100) + ":" +
           std::to_string(M.Port) + "...";
  // Settings a scan could not read fail the check at once, in the scan's words.
  try {
    M.Transport = ReadTransportSettings(Accounts, "Pop3");
    M.OAuth2 = Pop3AuthMethodOf(Accounts) == Pop3AuthOAuth2;
    if (M.OAuth2)
      M.OAuth = OAuthSettingsOf(Accounts);
    else
      M.Password = Accounts.FieldByName("Pop3Password").AsString();
  } catch (const std::exception& E) {
    Done({false, "Error while connecting to " + M.AccountName + ": " + diagnostics::Printable(E.what())});
    return;
  }

  FTask.Start([Mailbox, Done = std::move(Done)](const TBackgroundTask::TContext&) -> TBackgroundTask::TCall {
    TAccountCheckResult Result = CheckMailbox(*Mailbox);
    return [Done, Result = std::move(Result)] { Done(Result); };
  });
}
