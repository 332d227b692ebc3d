// TSmtpClient: the SMTP conversation as a small state machine; the command of each
// state is sent by SendCommand, each reply is judged by Judge, which picks the next
// state or raises (see SmtpClient.h).
#include "engine/smtp/SmtpClient.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "engine/base/EngineError.h"
#include "engine/message/EnvelopeAddress.h"
#include "engine/message/MailMessage.h"
#include "engine/smtp/SmtpDataStream.h"
#include "platform/Base64.h"
#include "platform/DataProtection.h"
#include "platform/SameText.h"

namespace {

// RFC 5321 allows 512 bytes per reply line; anything far beyond that is no server.
constexpr std::size_t MaxReplyLine = 4096;
// The sum of all lines of one reply, each counted with its CRLF. Sixteen lines at the 4096-byte
// line limit already pass it, so a server that keeps sending continuation lines is cut off.
constexpr std::size_t MaxReplyTotal = 64 * 1024;

// Server text quoted in errors is passed through diagnostics::Printable and limited to 200
// characters.
std::string Printable(std::string_view Text) { return diagnostics::Printable(Text, 200); }

// A permanent refusal of this one message. 530 is not one: the server wants TLS or a
// sign-in first, which fails every message alike (a matter of the settings).
bool Permanent(int Code) { return Code >= 500 && Code <= 599 && Code != 530; }

// The first space-separated word, in upper case: "auth plain login" gives "AUTH", and a text
// without a space is taken whole.
std::string UpperWord(std::string_view Text) {
  return platform::AsciiUpperCase(std::string(Text.substr(0, Text.find(' '))));
}


}  // namespace

// The name offered in EHLO or HELO when the host sets none. It falls back to "localhost" when
// gethostname fails, gives an empty name, or gives a character outside letters, digits, '-', '.'
// and '_'.
std::string LocalHostName() {
  char Name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and gethostname may fill one byte less than its size, so Name always ends
  // with a NUL even when the name is cut short.
  if (::gethostname(Name, sizeof Name - 1) != 0 || Name[0] == '\0') return "localhost";
  const std::string Host(Name);
  for (const char C : Host) {
    const bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
                    C == '-' || C == '.' || C == '_';
    if (!Ok) return "localhost";
  }
  return Host;
}

// The step names used in error texts, such as "SMTP server refused RCPT TO: ...".
const char* TSmtpClient::StateName(TState State) {
  switch (State) {
    case TState::Banner: return "greeting";
    case TState::Ehlo: return "EHLO";
    case TState::Helo: return "HELO";
    case TState::StartTls: return "STARTTLS";
    case TState::AuthPlain: return "AUTH PLAIN";
    case TState::AuthLogin: return "AUTH LOGIN";
    case TState::AuthLoginUser: return "AUTH LOGIN (user name)";
    case TState::AuthLoginPass: return "AUTH LOGIN (password)";
    case TState::Rset: return "RSET";
    case TState::Mail: return "MAIL FROM";
    case TState::Rcpt: return "RCPT TO";
    case TState::Data: return "DATA";
    case TState::Body: return "end of data";
    case TState::Ready: return "ready";
  }
  return "?";
}

// Destruction drops the connection without QUIT. A caller that wants an orderly end calls
// Disconnect first.
TSmtpClient::~TSmtpClient() { Abort(); }

void TSmtpClient::Abort() noexcept {
  FConn.Abort();
  WipePassword();
}

// Any earlier password is wiped before the new one is copied in. Sending it, a failure of the
// connection, and Disconnect all wipe it again.
void TSmtpClient::SetAuthPassword(std::string_view Password) {
  WipePassword();
  FAuthPassword = Password;
}

void TSmtpClient::WipePassword() noexcept {
  platform::WipeString(FAuthPassword);
  FAuthPassword.clear();
}

// Both checks run before any byte goes out, and both wipe the password. A sign-in over a plain
// connection is refused outright. A NUL in the user or password is refused because AUTH PLAIN uses
// NUL as its separator.
void TSmtpClient::Connect() try {
  if (!AuthUser.empty() && Security == TTransportSecurity::Plain) {
    WipePassword();
    throw ESmtpError("SMTP sign-in is sent only over TLS; nothing was sent: set SMTPSecurity to 1 (STARTTLS) or 2 "
                     "(implicit TLS)",
                     0);
  }
  const auto Nul = std::string_view("\0", 1);
  if (AuthUser.find(Nul) != std::string::npos || FAuthPassword.find(Nul) != std::string::npos) {
    WipePassword();
    throw ESmtpError("SMTPAuthUser or SMTPAuthPassword holds a NUL; not sent", 0);
  }
  // FDelivered counts the messages sent on this connection. While it is 0, a failed RSET is an
  // ordinary error and not a lost kept connection.
  FDelivered = 0;
  try {
    FConn.Connect(Host, Port, Timeouts.Connect);
    FConn.SetMaxLineLength(MaxReplyLine);
    // Implicit TLS is negotiated before the greeting is read. STARTTLS comes later, from Judge.
    if (Security == TTransportSecurity::ImplicitTls) StartTls();
  } catch (...) {
    Abort();
    throw;
  }
  // The run goes greeting, EHLO (or HELO), then STARTTLS and EHLO again, then AUTH, and stops at
  // Ready. Send then starts a new run at RSET.
  Converse(TState::Banner);
} catch (EEngineError& E) {
  // Any engine error, including the busy and refused kinds, leaves here carrying the server's
  // name.
  E.NamePeer(PeerName());
  throw;
}

void TSmtpClient::StartTls() {
  FConn.StartTls(Tls, Host, Port, Timeouts.Greeting, OnTrace);
}

// Send needs a connection left at Ready by Connect or by an earlier Send. FMessage is read by
// WriteContent and is cleared on every way out.
void TSmtpClient::Send(const TMailMessage& Message) try {
  FMessage = &Message;
  // Addresses that fail IsSafeEnvelopeAddress are left out. A reverse path that fails gives "MAIL
  // FROM:<>".
  FReversePath = IsSafeEnvelopeAddress(Message.From().Address) ? Message.From().Address : std::string();
  FRecipients.clear();
  for (const auto& Rcpt : Message.Envelope())
    if (IsSafeEnvelopeAddress(Rcpt)) FRecipients.push_back(Rcpt);
  FNextRecipient = 0;
  // With no recipient left, QUIT is sent before the refusal, so the next message reaches the
  // server on a fresh connection.
  if (FRecipients.empty()) {
    FMessage = nullptr;
    Disconnect();
    throw EMessageRefused("No recipient to offer: a mail transaction is never opened without one");
  }
  try {
    Converse(TState::Rset);
  } catch (...) {
    FMessage = nullptr;
    // Errors that are not a refusal of this message have already aborted the connection in
    // Converse. The Abort here makes sure the connection never stays in the middle of a
    // transaction.
    Abort();
    throw;
  }
  FMessage = nullptr;
  // The count grows only after the server accepted the end of data.
  ++FDelivered;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

// QUIT is written and its reply is not awaited. When the write itself fails, the socket is left as
// it stands and only Abort or the destructor releases it.
void TSmtpClient::Disconnect() noexcept {
  if (!FConn.Connected()) return;
  try {
    Trace("C: QUIT");
    FConn.Write("QUIT\r\n", Timeouts.Command);
  } catch (const ENetError&) {
    return;  // the connection is gone already
  } catch (...) {
    // a trace hook that fails changes nothing
  }
  FConn.Close(Timeouts.Command);
  WipePassword();
}

// The command is sent and its reply judged, over and over, until Judge returns Ready. Network
// errors are renamed after the step that was running. A refusal of this one message ends the
// connection with QUIT; any other error drops it with Abort.
void TSmtpClient::Converse(TState State) {
  try {
    while (State != TState::Ready) {
      try {
        // The command with its reply, or the whole content with the reply to its end,
        // is one step (the trickle bound).
        FConn.BeginStep(ReplyLimit(State));
        SendCommand(State);
        State = Judge(State, ReadReply(ReplyLimit(State)));
      } catch (const ENetError& E) {
        // Closed before it said a word: a server that takes no more connections.
        if (State == TState::Banner && E.Kind() == ENetError::TKind::Closed)
          throw EServerBusy(std::string("SMTP server closed the connection before its greeting (") + E.what() +
                            "): it takes no more connections for now");
        // The connection dropped at RSET after an earlier message: no part of this message went
        // out. DeliveryChannel catches this and sends the message on a new connection.
        if (State == TState::Rset && FDelivered > 0)
          throw ESmtpKeptConnectionLost(std::string("RSET on the kept connection: ") + E.what());
        throw ENetError(std::string(StateName(State)) + ": " + E.what(), E.Kind());
      }
    }
  } catch (const EMessageRefused&) {
    // Only this message is refused; the server is fine and gets a proper end.
    Disconnect();
    throw;
  } catch (...) {
    Abort();
    throw;
  }
}

void TSmtpClient::SendCommand(TState State) {
  switch (State) {
    case TState::Banner: return;  // the server speaks first
    case TState::Ehlo: return WriteLine("EHLO " + HeloName);
    case TState::Helo: return WriteLine("HELO " + HeloName);
    case TState::StartTls: return WriteLine("STARTTLS");
    case TState::AuthPlain: {
      std::string Plain;
      Plain.reserve(AuthUser.size() + FAuthPassword.size() + 2);
      // The AUTH PLAIN form: an empty authorization identity, NUL, the user, NUL, the password,
      // then base64.
      Plain.append(1, '\0').append(AuthUser).append(1, '\0').append(FAuthPassword);
      Trace("C: AUTH PLAIN " + std::string(diagnostics::MaskedSecret));
      try {
        WriteSecretLine("AUTH PLAIN ", Plain);
      } catch (...) {
        // The plain-text copy is zeroed both on failure and on success, and the trace only ever
        // shows a mask.
        sodium_memzero(Plain.data(), Plain.size());
        throw;
      }
      sodium_memzero(Plain.data(), Plain.size());
      return WipePassword();
    }
    case TState::AuthLogin: return WriteLine("AUTH LOGIN");
    case TState::AuthLoginUser: {
      std::string Line;
      platform::AppendBase64(Line, AuthUser);
      return WriteLine(Line);
    }
    case TState::AuthLoginPass:
      Trace("C: " + std::string(diagnostics::MaskedSecret));
      WriteSecretLine("", FAuthPassword);
      return WipePassword();
    case TState::Rset: return WriteLine("RSET");
    case TState::Mail: return WriteLine("MAIL FROM:<" + FReversePath + ">");
    // FNextRecipient is moved on by Judge after each RCPT is accepted. It starts at 0 and Send
    // guarantees at least one recipient.
    case TState::Rcpt: return WriteLine("RCPT TO:<" + FRecipients[FNextRecipient] + ">");
    case TState::Data: return WriteLine("DATA");
    case TState::Body: return WriteContent();
    case TState::Ready: return;
  }
}

// Judge picks the next step from the reply or raises. A 4xx greeting is busy. A 5xx other than 530
// at MAIL, RCPT, DATA or end of data refuses only this message. Everything else unexpected is an
// ESmtpError for the account.
TSmtpClient::TState TSmtpClient::Judge(TState State, const TReply& Reply) {
  switch (State) {
    case TState::Banner:
      // "421 too many connections" and its kin: busy now, not broken.
      if (Reply.Code >= 400 && Reply.Code <= 499)
        throw EServerBusy("SMTP server turned the connection away: " + Printable(Reply.Text), Reply.Code);
      // Only 220 is accepted; for example a 554 greeting goes to Refused.
      if (Reply.Code != 220) Refused(State, Reply);
      return TState::Ehlo;
    case TState::Ehlo:
      // A refused EHLO falls back to HELO only when neither STARTTLS nor a sign-in is wanted,
      // because HELO can offer neither.
      if (Reply.Code == 250) return AfterHello(Reply);
      // HELO knows neither STARTTLS nor AUTH.
      if (Security == TTransportSecurity::StartTls || !AuthUser.empty()) Refused(State, Reply);
      return TState::Helo;
    case TState::StartTls:
      if (Reply.Code != 220) Refused(State, Reply);
      // After TLS the server forgets what it offered before, so EHLO is sent again; AfterHello
      // then sees Secure and goes on to AUTH.
      StartTls();
      return TState::Ehlo;
    case TState::AuthPlain:
    case TState::AuthLoginPass:
      if (Reply.Code != 235) Refused(State, Reply);
      return TState::Ready;
    case TState::AuthLogin:
    case TState::AuthLoginUser:
      if (Reply.Code != 334) Refused(State, Reply);
      // AUTH LOGIN takes two 334 prompts: one for the user name, then one for the password.
      return State == TState::AuthLogin ? TState::AuthLoginUser : TState::AuthLoginPass;
    case TState::Helo:
      if (Reply.Code != 250) Refused(State, Reply);
      return TState::Ready;
    case TState::Rset:
      // On a new connection any reply will do. On a kept one the reply says whether the
      // server still wants it: a 421 after an idle time ends it, and the message goes
      // on a new connection.
      if (FDelivered > 0 && Reply.Code != 250)
        throw ESmtpKeptConnectionLost("RSET on the kept connection answered " + Printable(Reply.Text));
      return TState::Mail;
    case TState::Mail:
      if (Permanent(Reply.Code)) RefusedMessage(State, Reply);
      if (Reply.Code != 250) Refused(State, Reply);
      return FRecipients.empty() ? TState::Data : TState::Rcpt;
    case TState::Rcpt:
      if (Permanent(Reply.Code)) RefusedMessage(State, Reply);
      if (Reply.Code != 250 && Reply.Code != 251) Refused(State, Reply);
      // One RCPT per recipient. With three recipients, FNextRecipient becomes 1 and 2 and RCPT is
      // sent again each time, and at 3 the run moves on to DATA.
      return ++FNextRecipient < FRecipients.size() ? TState::Rcpt : TState::Data;
    case TState::Data:
      if (Permanent(Reply.Code)) RefusedMessage(State, Reply);
      if (Reply.Code != 354) Refused(State, Reply);
      if (FRecipients.empty()) throw ESmtpError("SMTP server accepted DATA without any recipient", Reply.Code);
      return TState::Body;
    case TState::Body:
      // Any 2xx is acceptance (RFC 5321 4.2.1): a 251 or 252 here still means the
      // server took responsibility for the message.
      if (Permanent(Reply.Code)) RefusedMessage(State, Reply);
      // For example a 451 at end of data is not Permanent and is raised by Refused as an account
      // error, while a 554 is raised by RefusedMessage.
      if (Reply.Code < 200 || Reply.Code > 299) Refused(State, Reply);
      return TState::Ready;
    case TState::Ready:
      break;
  }
  return TState::Ready;
}

timeouts::Millis TSmtpClient::ReplyLimit(TState State) const {
  switch (State) {
    case TState::Banner: return Timeouts.Greeting;
    case TState::Mail: return Timeouts.Mail;
    case TState::Rcpt: return Timeouts.Rcpt;
    case TState::Data: return Timeouts.DataInit;
    case TState::Body: return Timeouts.DataTerm;
    default: return Timeouts.Command;
  }
}

// Reads the extension lines of a 250 EHLO reply, from the second line on, then chooses STARTTLS,
// AUTH PLAIN (preferred over LOGIN) or Ready.
TSmtpClient::TState TSmtpClient::AfterHello(const TReply& Reply) {
  bool OffersStartTls = false, Plain = false, Login = false;
  std::string Mechanisms;
  for (std::size_t I = 1; I < Reply.Lines.size(); ++I) {  // the first line greets
    const std::string& Line = Reply.Lines[I];
    const std::string Keyword = UpperWord(Line);
    if (Keyword == "STARTTLS") OffersStartTls = true;
    if (Keyword != "AUTH" && Keyword.rfind("AUTH=", 0) != 0) continue;
    // Skipping the four characters "AUTH" works for both forms: "AUTH PLAIN LOGIN" leaves " PLAIN
    // LOGIN", and "AUTH=LOGIN" leaves "=LOGIN". The loop below skips spaces and '=' alike, so
    // either form gives the list " PLAIN LOGIN" or " LOGIN".
    std::string_view Rest = std::string_view(Line).substr(4);
    while (!Rest.empty()) {
      Rest.remove_prefix(std::min(Rest.find_first_not_of(" ="), Rest.size()));
      const std::string Mechanism = UpperWord(Rest.substr(0, Rest.find_first_of(" =")));
      Rest.remove_prefix(std::min(Rest.find_first_of(" ="), Rest.size()));
      if (Mechanism.empty()) continue;
      Plain = Plain || Mechanism == "PLAIN";
      Login = Login || Mechanism == "LOGIN";
      Mechanisms += " " + Printable(Mechanism);
    }
  }
  // STARTTLS is asked for only while the connection is still plain, so the second EHLO after TLS
  // goes on to the sign-in.
  if (Security == TTransportSecurity::StartTls && !FConn.Secure()) {
    if (!OffersStartTls)
      throw ESmtpError("STARTTLS not offered; nothing was sent: use SMTPSecurity=2 (implicit TLS) if the server has it",
                       Reply.Code);
    return TState::StartTls;
  }
  if (AuthUser.empty()) return TState::Ready;
  // A second guard: no credentials ever go over a connection that is not secure, whatever the
  // settings allowed.
  if (!FConn.Secure()) throw ESmtpError("SMTP sign-in is sent only over TLS; nothing was sent", 0);
  if (Plain) return TState::AuthPlain;
  if (Login) return TState::AuthLogin;
  throw ESmtpError(std::string("No AUTH PLAIN or LOGIN offered (") +
                       (Mechanisms.empty() ? std::string("no AUTH at all") : "only" + Mechanisms) +
                       "): clear SMTPAuthUser if it needs no sign-in",
                   Reply.Code);
}

// Raises EMessageRefused, which Converse ends with QUIT. The account does not count as failed
// because of it.
void TSmtpClient::RefusedMessage(TState State, const TReply& Reply) {
  throw EMessageRefused(std::string("SMTP server refused ") + StateName(State) + ": " + Printable(Reply.Text),
                        Reply.Code);
}

void TSmtpClient::Refused(TState State, const TReply& Reply) {
  std::string Fix;
  const bool Auth = State == TState::AuthPlain || State == TState::AuthLogin || State == TState::AuthLoginUser ||
                    State == TState::AuthLoginPass;
  // 530 gets the settings hint, since it fails every message alike. During AUTH, 535, 534, 454 and
  // 501 point to the credentials.
  if (Reply.Code == 530)
    Fix = ": the server wants TLS or a sign-in first; set SMTPSecurity, SMTPAuthUser and SMTPAuthPassword";
  else if (Auth && (Reply.Code == 535 || Reply.Code == 534 || Reply.Code == 454 || Reply.Code == 501))
    Fix = ": check SMTPAuthUser and SMTPAuthPassword";
  throw ESmtpError(std::string("SMTP server refused ") + StateName(State) + ": " + Printable(Reply.Text) + Fix,
                   Reply.Code);
}

// The base64 line is sent with WriteSecret and then zeroed, whether the write failed or not.
void TSmtpClient::WriteSecretLine(std::string_view Prefix, std::string_view Secret) {
  std::string Line;
  Line.reserve(Prefix.size() + platform::Base64EncodedLength(Secret.size()) + 2);
  Line.append(Prefix);
  platform::AppendBase64(Line, Secret);
  Line.append("\r\n");
  try {
    FConn.WriteSecret(Line, Timeouts.Command);
  } catch (...) {
    sodium_memzero(Line.data(), Line.size());
    throw;
  }
  sodium_memzero(Line.data(), Line.size());
}

// A reply is one or more lines "ddd-text", ending with "ddd text" or a bare "ddd". The code and
// Text come from the last line. Lines collects the text after "ddd-" of every line.
TSmtpClient::TReply TSmtpClient::ReadReply(timeouts::Millis Limit) {
  TReply Reply;
  std::size_t Total = 0;
  for (;;) {
    const std::string_view Line = FConn.ReadLine(Limit);
    if (OnTrace) Trace("S: " + diagnostics::Printable(Line, 1000));
    Total += Line.size() + 2;
    if (Total > MaxReplyTotal) throw ESmtpError("SMTP reply too long", Reply.Code);
    // The first digit must be 2 to 5. A line such as "1xx" or "abc" is raised as malformed with
    // code 0.
    const bool Digits = Line.size() >= 3 && Line[0] >= '2' && Line[0] <= '5' && Line[1] >= '0' &&
                        Line[1] <= '9' && Line[2] >= '0' && Line[2] <= '9';
    if (!Digits || (Line.size() > 3 && Line[3] != ' ' && Line[3] != '-'))
      throw ESmtpError("Malformed SMTP reply: " + Printable(Line), 0);
    // For example "354 go ahead" gives 354.
    Reply.Code = (Line[0] - '0') * 100 + (Line[1] - '0') * 10 + (Line[2] - '0');
    Reply.Text.assign(Line);
    // "250-mail.example" followed by "250 SIZE 1000" gives Lines "mail.example" and "SIZE 1000". A
    // bare "250" adds an empty line.
    Reply.Lines.emplace_back(Line.size() > 4 ? Line.substr(4) : std::string_view());
    if (Line.size() == 3 || Line[3] == ' ') return Reply;
  }
}

// Every command is flushed before its reply is read, so the server never waits for a buffered
// command.
void TSmtpClient::WriteLine(std::string_view Line) {
  if (OnTrace) Trace("C: " + diagnostics::Printable(Line, 1000));
  std::string Out;
  Out.reserve(Line.size() + 2);
  Out.append(Line).append("\r\n");
  FConn.Write(Out, Timeouts.Command);
  FConn.Flush(Timeouts.Command);
}

// The header block, then the empty line that separates it from the body, then the body in chunks,
// all through TSmtpDataStream. The trace shows only the size, never the content.
void TSmtpClient::WriteContent() {
  TSmtpDataStream Stream([this](std::string_view Burst) { FConn.Write(Burst, Timeouts.DataBlock); });
  Stream.Write(FMessage->DeliveryHeaderBlock());
  Stream.Write("\r\n");
  FMessage->ReadBody([&Stream](std::string_view Chunk) { Stream.Write(Chunk); });
  Stream.Finish();
  // Content goes out in bursts, each with the DataBlock limit. The last flush also uses that
  // limit.
  FConn.Flush(Timeouts.DataBlock);
  if (OnTrace) {
    Trace("C: <message content, " + std::to_string(FMessage->RawSize()) + " bytes>");
    Trace("C: .");
  }
}
