// ForwardMessage: one downloaded message to the internal mail server, stamped with the
// connector header and this installation's mark, and with its recipients resolved by
// the account's forward method, over the session's delivery channel (a connection of
// its own, or the one kept from the session's message before when SMTPKeepConnection
// is set). Every failure goes back to the mailbox session, which then deletes nothing. A message left without any recipient goes to the settings row's
// UnresolvedTo, or is refused (EMessageRefused) without an SMTP connection.
//
// The loop guard: a message that carries this installation's own mark was delivered by
// it before and has come back to a polled mailbox (a rule on the internal server that
// forwards mail there, say). Delivering it again would go round for ever, so it is
// skipped, with one activity-log line and one journal line naming it and the account;
// the session's retention rule still applies to it. Any other stamped message (another
// installation's, or a sender's own "X-POP3-Connector:" line) is delivered: the stamp
// line is kept, not doubled, and this installation's mark is added beside it.
//
// Without the installation key (a key file that cannot be read or made) messages are
// delivered unmarked and none is skipped: losing mail to a broken key is worse than a
// loop going round once more. The journal says so once per run, and again for every
// stamped message that is delivered unchecked.
#include <exception>

#include "config/DatamodScan.h"
#include "engine/base/EngineError.h"
#include "engine/message/ConnectorMark.h"
#include "engine/message/MailMessage.h"
#include "engine/message/MessageName.h"
#include "engine/message/RecipientResolution.h"
#include "engine/smtp/DeliveryChannel.h"
#include "engine/smtp/SmtpClient.h"
#include "engine/scan/AccountClients.h"
#include "engine/scan/InstallationKey.h"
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

const TMarkKey* TThreadScanMailBoxes::MarkKey() {
  std::call_once(FMarkKeyOnce, [this] {
    try {
      if (DataDir.empty()) throw EEngineError("the run has no data directory");
      FMarkKey.emplace(ReadOrMakeInstallationKey(DataDir));
    } catch (const std::exception& E) {
      Diagnose(diagnostics::TSeverity::Warning,
               std::string("No installation key: ") + E.what() +
                   ". This run delivers messages without this installation's mark (X-Torvane-Mark) and skips none, "
                   "so a message that comes back after it was delivered here is delivered again");
    }
  });
  return FMarkKey ? &*FMarkKey : nullptr;
}

// The session hands messages over from the highest number down, and counts them in
// the session's progress as it goes.
int TThreadScanMailBoxes::MessageNumberInHand() const {
  const TScanProgress& P = tContext ? tContext->Progress : FProgress;
  if (P.MessageIndex < 1 || P.MessageIndex > P.MessageCount) return 0;
  return P.MessageCount - P.MessageIndex + 1;
}

void TThreadScanMailBoxes::ReportReturned(const TMailMessage& Message) {
  const std::string Which = "Message " + MessageName(Message, MessageNumberInHand()) + " of " +
                           DmScan().dbAccounts.FieldByName("AccountName").AsString();
  Diagnose(diagnostics::TSeverity::Warning,
           Which + " carries this installation's own mark (X-Torvane-Mark): it was delivered to the internal mail "
                  "server before and has come back to the POP3 mailbox (a rule that forwards mail to that mailbox "
                  "makes a loop). It is not delivered again; the account's retention settings decide whether it is "
                  "deleted from the POP3 server");
  WriteLog(Which + " not delivered again: this Torvane delivered it before, and it came back to the mailbox");
}

void TThreadScanMailBoxes::ForwardMessage(int AccountID, TMailMessage& Message, TDeliveryChannel& Delivery) {
  const TMarkKey* Key = MarkKey();
  if (Key && HasOwnMark(Message, *Key)) {
    ReportReturned(Message);
    return;
  }
  if (!Key && (HasConnectorHeader(Message) || HasMarkField(Message)))
    Diagnose(diagnostics::TSeverity::Warning,
             "Message " + MessageName(Message, MessageNumberInHand()) + " of " +
                 DmScan().dbAccounts.FieldByName("AccountName").AsString() +
                 " carries a connector stamp; without the installation key it cannot be told whether this "
                 "installation delivered it before, so it is delivered");
  const std::int32_t Method = DmScan().dbAccounts.FieldByName("ForwardMethod").AsInteger();
  CheckForwardMethod(Method);
  AddConnectorHeader(Message);
  // From the fields as received: resolution below changes To and Cc only.
  if (Key) Message.AddRawHeader(MarkLine(Message, *Key));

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
  // A new connection is set up from the settings row as it stands at that message.
  Delivery.Deliver(Message, KeepsSmtpConnection(System), [&](TSmtpClient& Smtp) {
    SetSmtpServer(Smtp, System);
    Smtp.OnTrace = TraceFor("SMTP");
  });
}
