// AccountClients: see AccountClients.h.
#include "engine/scan/AccountClients.h"

#include <sodium.h>

#include <cstdint>

#include "config/MemTable.h"
#include "config/TransportSettings.h"
#include "engine/base/Timeouts.h"
#include "engine/pop3/Pop3Client.h"
#include "engine/smtp/SmtpClient.h"

void SetPop3Server(TPop3Client& Client, TMemTable& Accounts) {
  Client.Host = Accounts.FieldByName("Pop3Server").AsString();
  const std::int32_t Port = Accounts.FieldByName("Pop3Port").AsInteger();
  // The port is checked before it is narrowed to 16 bits, so a stored 70000 raises EPop3Error
  // instead of wrapping to 4464 (70000 - 65536).
  if (Port < 1 || Port > 65535) throw EPop3Error("POP3 port out of range: " + std::to_string(Port));
  Client.Port = static_cast<std::uint16_t>(Port);
  Client.Username = Accounts.FieldByName("Pop3UserName").AsString();
  // Security and TLS options come from the row's columns read under the "Pop3" prefix; the SMTP
  // client reads the same settings under "SMTP".
  const TTransportSettings Transport = ReadTransportSettings(Accounts, "Pop3");
  Client.Security = Transport.Security;
  Client.Tls = TlsOptionsOf(Transport);
  Client.Timeouts = timeouts::RunTimeouts().Pop3;
}

void SetSmtpServer(TSmtpClient& Client, TMemTable& System) {
  Client.Host = System.FieldByName("ExchangeServer").AsString();
  Client.Port = static_cast<std::uint16_t>(System.FieldByName("SMTPPort").AsInteger());
  Client.Timeouts = timeouts::RunTimeouts().Smtp;
  const TTransportSettings Transport = ReadTransportSettings(System, "SMTP");
  Client.Security = Transport.Security;
  Client.Tls = TlsOptionsOf(Transport);
  Client.AuthUser = System.FieldByName("SMTPAuthUser").AsString();
  // The password is read and handed to the client only when a sign-in user is set; an empty user
  // leaves the client without SMTP authentication.
  if (!Client.AuthUser.empty()) {
    std::string Password = System.FieldByName("SMTPAuthPassword").AsString();
    Client.SetAuthPassword(Password);
    // This wipes the local copy, so after the call the password is left only where SetAuthPassword
    // put it.
    sodium_memzero(Password.data(), Password.size());
  }
}

bool KeepsSmtpConnection(TMemTable& System) {
  // An empty table yields no field, and FindField gives none when the column is missing, so both
  // cases return false.
  const TField* Keep = System.IsEmpty() ? nullptr : System.FindField("SMTPKeepConnection");
  return Keep && Keep->AsBoolean();
}

// A fresh client is filled from the current row, and then the shared overload does the sign-in.
int ProveMailboxSignIn(TMemTable& Accounts, const std::string& AccessToken) {
  TPop3Client Client;
  SetPop3Server(Client, Accounts);
  return ProveMailboxSignIn(Client, AccessToken);
}

int ProveMailboxSignIn(TPop3Client& Client, const std::string& AccessToken) {
  // Connect already performs the sign-in, so the method and the token must be set before it.
  Client.AuthMethod = TPop3Client::TAuthMethod::XOAuth2;
  Client.SetAccessToken(AccessToken);
  Client.Connect();
  if (!Client.Connected()) throw EPop3Error("The POP3 server closed the connection right after the sign-in");
  const int Count = Client.CheckMessages();
  Client.Quit();
  return Count;
}
