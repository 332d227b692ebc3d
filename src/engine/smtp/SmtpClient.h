// TSmtpClient: hands one message to the internal mail server (RFC 5321).
//
// One connection per client: one message, or (kept by a TDeliveryChannel) the messages
// of one mailbox session one after another:
//   Connect     greeting 220 (multi-line replies read whole), "EHLO <host name>" 250,
//               else "HELO <host name>" 250 (only on a plain session without AUTH).
//               Secure transport: implicit TLS runs the handshake before the greeting;
//               STARTTLS is sent only when the EHLO answer lists it, the handshake runs
//               after its 220, and EHLO is sent again: the capabilities read before TLS
//               are forgotten (RFC 3207). Sign-in (AuthUser set): AUTH PLAIN, else AUTH
//               LOGIN, as the server lists them, and only over TLS; 235 is expected.
//   Send        "RSET" (any reply), "MAIL FROM:<from>" 250, "RCPT TO:<rcpt>" 250/251 for
//               each envelope recipient in order, "DATA" 354, the header block, an empty
//               line, the body (line ends repaired, dot-stuffed, large writes), "." 2xx
//               (any 2xx reply to the end of the data is acceptance).
//               On a connection that has carried a message already, RSET must be
//               answered 250: any other reply, or a connection the server has closed
//               meanwhile, drops it and raises ESmtpKeptConnectionLost, before anything
//               of the message was sent, so that a new connection can carry it.
//   Disconnect  "QUIT" without waiting for its reply, then an orderly close.
//   Abort       drops the connection (every error path; also the destructor).
// A greeting with a 4xx code, or a connection closed before any greeting, is the
// server turning the connection away for now (too many connections): EServerBusy.
// Commands that need a reply are not pipelined. A 5xx reply to MAIL, RCPT, DATA or the
// end of the data refuses this one message for good: EMessageRefused is raised and the
// connection is ended in order (QUIT), since the server itself is fine. Every other
// reply than the expected one raises ESmtpError and drops the connection; a broken
// connection or an expired limit raises ENetError naming the step it happened in.
// OnTrace, when set, sees every command and reply line (the content as its size only).
//
// Only safe addresses reach a command: a bare address holding CR, LF, another control
// character, "<" or ">" is never written (such a sender gives the empty reverse path,
// such a recipient is not offered). A message with no recipient left to offer is
// refused (EMessageRefused) before MAIL: no transaction is opened without one. A server
// that answers DATA with 354 although no recipient was offered is not given the
// message: that would report mail that reached nobody as delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/TransportSettings.h"
#include "engine/base/Diagnostics.h"
#include "engine/net/Net.h"
#include "engine/base/Timeouts.h"

class TMailMessage;

// A connection kept from the message before that cannot carry the next one: the server
// answered RSET other than 250 (a 421 after an idle time, say) or had closed it. It has
// been dropped; nothing of the next message was sent.
class ESmtpKeptConnectionLost : public EEngineError {
 public:
  explicit ESmtpKeptConnectionLost(const std::string& Message) : EEngineError(Message) {}
};

// The local machine's host name for EHLO/HELO ("localhost" when it has none that is
// fit for a command).
std::string LocalHostName();

class TSmtpClient {
 public:
  std::string Host;
  std::uint16_t Port = 25;
  std::string HeloName = LocalHostName();
  timeouts::TSmtpTimeouts Timeouts;
  diagnostics::TTraceHook OnTrace;
  TTransportSecurity Security = TTransportSecurity::Plain;
  // Certificate rules for TLS; its host and port are taken from Host and Port.
  TTlsOptions Tls;
  // Sign-in: none while AuthUser is empty. The password is wiped once it has been
  // sent, and on every end.
  std::string AuthUser;
  void SetAuthPassword(std::string_view Password);

  TSmtpClient() { Tls.SettingPrefix = "SMTP"; }
  // How failures name this client's server: "SMTP server host:port".
  std::string PeerName() const { return "SMTP server " + Host + ":" + std::to_string(Port); }
  ~TSmtpClient();
  TSmtpClient(const TSmtpClient&) = delete;
  TSmtpClient& operator=(const TSmtpClient&) = delete;

  void Connect();
  void Send(const TMailMessage& Message);
  void Disconnect() noexcept;
  void Abort() noexcept;
  bool Connected() const noexcept { return FConn.Connected(); }
  // Connected, and the server has not closed the connection (a probe, no waiting).
  bool StillOpen() noexcept { return FConn.Connected() && !FConn.PeerClosed(); }
  // Messages the server accepted on this connection.
  int Delivered() const noexcept { return FDelivered; }
  bool Secure() const noexcept { return FConn.Secure(); }
  TTlsInfo TlsInfo() const { return FConn.TlsInfo(); }

 private:
  enum class TState {
    Banner, Ehlo, Helo, StartTls, AuthPlain, AuthLogin, AuthLoginUser, AuthLoginPass,
    Rset, Mail, Rcpt, Data, Body, Ready
  };
  static const char* StateName(TState State);

  struct TReply {
    int Code = 0;
    std::string Text;  // the last line, for error texts
    std::vector<std::string> Lines;  // the text of every line after the code (EHLO)
  };

  void Converse(TState State);
  void SendCommand(TState State);
  TState Judge(TState State, const TReply& Reply);
  timeouts::Millis ReplyLimit(TState State) const;
  TReply ReadReply(timeouts::Millis Limit);
  void WriteLine(std::string_view Line);
  void WriteContent();
  [[noreturn]] void Refused(TState State, const TReply& Reply);
  [[noreturn]] void RefusedMessage(TState State, const TReply& Reply);
  void Trace(std::string_view Line) const {
    if (OnTrace) OnTrace(Line);
  }
  TState AfterHello(const TReply& Reply);
  void StartTls();
  void WriteSecretLine(std::string_view Prefix, std::string_view Secret);
  void WipePassword() noexcept;

  TNetConnection FConn;
  const TMailMessage* FMessage = nullptr;  // during Send
  std::string FReversePath;
  std::vector<std::string> FRecipients;    // the safe envelope recipients of the message
  std::size_t FNextRecipient = 0;
  int FDelivered = 0;                      // since Connect
  std::string FAuthPassword;
};
