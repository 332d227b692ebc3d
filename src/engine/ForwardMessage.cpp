// ForwardMessage: one downloaded message to the internal mail server, stamped with the
// connector header and with its recipients resolved by the account's forward method.
// Every failure goes back to the mailbox session, which then deletes nothing.
#include <string_view>

#include "config/DatamodScan.h"
#include "engine/MailMessage.h"
#include "engine/SmtpClient.h"
#include "engine/ThreadScanMailBoxes.h"
#include "engine/Timeouts.h"

namespace {

bool IsConnectorField(std::string_view Field) {
  const auto Colon = Field.find(':');
  if (Colon == std::string_view::npos) return false;
  std::string_view Name = Field.substr(0, Colon);
  while (!Name.empty() && (Name.back() == ' ' || Name.back() == '\t')) Name.remove_suffix(1);
  const std::string_view Want = TMailMessage::ConnectorName;
  if (Name.size() != Want.size()) return false;
  for (std::size_t I = 0; I < Name.size(); ++I) {
    char C = Name[I], W = Want[I];
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    if (W >= 'A' && W <= 'Z') W = static_cast<char>(W - 'A' + 'a');
    if (C != W) return false;
  }
  return true;
}

}  // namespace

bool TThreadScanMailBoxes::HasConnectorHeader(const TMailMessage& Message) {
  for (const auto& Field : Message.RawHeaders())
    if (IsConnectorField(Field)) return true;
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
  Smtp.Connect();
  Smtp.Send(Message);
  Smtp.Disconnect();
}
