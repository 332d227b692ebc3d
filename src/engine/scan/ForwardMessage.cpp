// ForwardMessage: one downloaded message to the internal mail server, stamped with the
// connector header and with its recipients resolved by the account's forward method.
// Every failure goes back to the mailbox session, which then deletes nothing. A message
// left without any recipient goes to the settings row's UnresolvedTo, or is refused
// (EMessageRefused) without an SMTP connection.
#include "config/DatamodScan.h"
#include "engine/base/EngineError.h"
#include "engine/message/MailMessage.h"
#include "engine/message/RecipientResolution.h"
#include "engine/smtp/SmtpClient.h"
#include "engine/scan/AccountClients.h"
#include "engine/scan/ThreadScanMailBoxes.h"

bool TThreadScanMailBoxes::HasConnectorHeader(const TMailMessage& Message) {
  for (const auto& Field : Message.RawHeaders())
    if (TMailMessage::FieldIs(Field, TMailMessage::ConnectorName)) return true;
  return false;
}

void TThreadScanMailBoxes::AddConnectorHeader(TMailMessage& Message) {
  if (!HasConnectorHeader(Message)) Message.AddRawHeader(TMailMessage::ConnectorLine);
}

// Only the two forward methods decide recipients. Any other value (a hand-edited
// table file) is an error of the account: offering every address of the message,
// external ones too, to the internal server would relay mail to outside parties.
void TThreadScanMailBoxes::CheckForwardMethod(std::int32_t Method) {
  if (Method != 0 && Method != 1)
    throw EEngineError("Unknown forward method " + std::to_string(Method) +
                       " (0 keeps the user names, 1 sends to the account's list)");
}

void TThreadScanMailBoxes::ForwardMessage(int AccountID, TMailMessage& Message) {
  if (HasConnectorHeader(Message)) return;
  const std::int32_t Method = DmScan().dbAccounts.FieldByName("ForwardMethod").AsInteger();
  CheckForwardMethod(Method);
  AddConnectorHeader(Message);

  if (Method == 0) KeepUsername(Message);
  else SendToUserList(AccountID, Message);

  TMemTable& System = DmScan().dbSystem;
  if (Message.Envelope().empty()) {
    // Never a transaction without a recipient: the settings row's mailbox for mail
    // that names none, or a refusal that leaves the message on the POP3 server.
    const TField* Fallback = System.IsEmpty() ? nullptr : System.FindField("UnresolvedTo");
    const std::string UnresolvedTo = Fallback ? Fallback->AsString() : std::string();
    ResolveUnresolved(Message, UnresolvedTo, DmScan().dbAccounts.FieldByName("SMTPDomainName").AsString());
    if (Message.Envelope().empty())
      throw EMessageRefused(UnresolvedTo.empty()
                                ? "No local recipient: resolution left the message without any envelope recipient, "
                                  "and UnresolvedTo is not set"
                                : "No local recipient, and UnresolvedTo is no usable address");
  }
  TSmtpClient Smtp;
  SetSmtpServer(Smtp, System);
  Smtp.OnTrace = TraceFor("SMTP");
  Smtp.Connect();
  Smtp.Send(Message);
  Smtp.Disconnect();
}
