// ForwardMessage: one downloaded message to the internal mail server, stamped with the
// connector header and with its recipients resolved by the account's forward method.
// Every failure goes back to the mailbox session, which then deletes nothing.
#include "config/DatamodScan.h"
#include "engine/MailMessage.h"
#include "engine/SmtpClient.h"
#include "engine/ThreadScanMailBoxes.h"
#include "engine/Timeouts.h"

bool TThreadScanMailBoxes::HasConnectorHeader(const TMailMessage& Message) {
  for (const auto& Field : Message.RawHeaders())
    if (TMailMessage::FieldIs(Field, TMailMessage::ConnectorName)) return true;
  return false;
}

void TThreadScanMailBoxes::AddConnectorHeader(TMailMessage& Message) {
  if (!HasConnectorHeader(Message)) Message.AddRawHeader(TMailMessage::ConnectorLine);
}

void TThreadScanMailBoxes::ForwardMessage(int AccountID, TMailMessage& Message) {
  if (HasConnectorHeader(Message)) return;
  AddConnectorHeader(Message);

  switch (DmScan().dbAccounts.FieldByName("ForwardMethod").AsInteger()) {
    case 0: KeepUsername(Message); break;
    case 1: SendToUserList(AccountID, Message); break;
    default: Message.EnvelopeFromLists(); break;
  }

  TMemTable& System = DmScan().dbSystem;
  TSmtpClient Smtp;
  Smtp.Host = System.FieldByName("ExchangeServer").AsString();
  Smtp.Port = static_cast<std::uint16_t>(System.FieldByName("SMTPPort").AsInteger());
  Smtp.Timeouts = timeouts::RunTimeouts().Smtp;
  Smtp.OnTrace = TraceFor("SMTP");
  FPeer = "SMTP server " + Smtp.Host + ":" + std::to_string(Smtp.Port);
  Smtp.Connect();
  Smtp.Send(Message);
  Smtp.Disconnect();
}
