// TDeliveryChannel: see DeliveryChannel.h.
#include "engine/smtp/DeliveryChannel.h"

#include "engine/base/EngineError.h"
#include "engine/smtp/SmtpClient.h"

TDeliveryChannel::TDeliveryChannel() = default;

TDeliveryChannel::~TDeliveryChannel() { Close(); }

void TDeliveryChannel::Close() noexcept {
  if (FClient) FClient->Disconnect();
  FClient.reset();
}

void TDeliveryChannel::Open(const TConfigure& Configure) {
  FClient.reset();
  auto Client = std::make_unique<TSmtpClient>();
  Configure(*Client);
  ++FOpened;
  try {
    Client->Connect();
  } catch (const ENetError& E) {
    if (!FServed || E.Kind() != ENetError::TKind::Refused) throw;
    EServerBusy Busy(std::string("SMTP server refused a new connection after it had taken one (") + E.what() +
                     "): it takes no more connections for now");
    Busy.NamePeer(E.Peer());
    throw Busy;
  }
  FServed = true;
  FClient = std::move(Client);
}

void TDeliveryChannel::Deliver(const TMailMessage& Message, bool KeepConnection, const TConfigure& Configure) {
  try {
    if (FClient && (!KeepConnection || !FClient->StillOpen())) Close();
    if (FClient) {
      try {
        FClient->Send(Message);
        return;
      } catch (const ESmtpKeptConnectionLost&) {
        // Ended outside a transaction; nothing of this message went out.
        FClient.reset();
      }
    }
    Open(Configure);
    FClient->Send(Message);
    if (!KeepConnection) Close();
  } catch (...) {
    // The client has ended the connection that failed (with QUIT after a refusal of
    // the message, else dropped): the next message opens a new one.
    FClient.reset();
    throw;
  }
}
