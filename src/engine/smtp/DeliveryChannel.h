// TDeliveryChannel: the internal mail server as one mailbox session reaches it. The
// session makes one and hands it every message it forwards; a connection still open
// when the channel ends (with its session) is ended with QUIT.
//
// Not keeping (the settings row's SMTPKeepConnection false, the default) every message
// gets a connection of its own: connect, its transaction, QUIT. Keeping, the connection
// stays open after a message the server accepted, and the session's next message goes
// on it: "RSET" answered 250, then its transaction. A failed transaction ends the
// connection (the client does), and so does a 4xx or 5xx outside one (RSET refused, a
// server that closed the idle connection); the next message opens a new one, and so
// does the message in hand when nothing of it had been sent.
//
// Busy (EServerBusy, the message stays on the POP3 server and the account has not
// failed): a 4xx greeting or a connection closed before the greeting (raised by the
// client), and a connect refused after the server had taken one of this channel's
// connections: it was there a moment ago, so it takes no more now. A connect refused
// before that is a server that cannot be reached, an error of the account as ever.
//
// One channel per session, used on the session's thread only: sessions that run side by
// side never share a connection.
#pragma once

#include <functional>
#include <memory>

class TMailMessage;
class TSmtpClient;

class TDeliveryChannel {
 public:
  // Sets up a new client (server, limits, security, sign-in, trace) before it connects.
  using TConfigure = std::function<void(TSmtpClient& Client)>;

  TDeliveryChannel();
  ~TDeliveryChannel();
  TDeliveryChannel(const TDeliveryChannel&) = delete;
  TDeliveryChannel& operator=(const TDeliveryChannel&) = delete;

  // Hands Message to the internal server; raises the client's errors (and EServerBusy
  // as above). KeepConnection: leave the connection open for the next message.
  void Deliver(const TMailMessage& Message, bool KeepConnection, const TConfigure& Configure);
  // Ends a kept connection with QUIT; the channel may be used again afterwards.
  void Close() noexcept;

  // Connections this channel has opened (connect attempts that got a socket or not).
  int ConnectionsOpened() const noexcept { return FOpened; }

 private:
  // A new connection for the next message; the busy rules above.
  void Open(const TConfigure& Configure);

  std::unique_ptr<TSmtpClient> FClient;
  int FOpened = 0;
  bool FServed = false;  // the server has greeted one of this channel's connections
};
