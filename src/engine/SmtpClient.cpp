// TSmtpClient: the SMTP conversation as a small state machine; the command of each
// state is sent by SendCommand, each reply is judged by Judge, which picks the next
// state or raises (see SmtpClient.h).
#include "engine/SmtpClient.h"

#include <unistd.h>

#include <climits>

#include "engine/EngineError.h"
#include "engine/MailMessage.h"
#include "engine/SmtpDataStream.h"

namespace {

// RFC 5321 allows 512 bytes per reply line; anything far beyond that is no server.
constexpr std::size_t MaxReplyLine = 4096;
// Caps a whole multi-line reply, counting two bytes per line for its CRLF; ReadReply raises once
// the sum passes it, so a server cannot send continuation lines without end.
constexpr std::size_t MaxReplyTotal = 64 * 1024;

std::string Printable(std::string_view Text) { return diagnostics::Printable(Text, 200); }

bool Permanent(int Code) { return Code >= 500 && Code <= 599; }

}  // namespace

// Rejects control characters, DEL and angle brackets: the address goes between < and > on a single
// command line, so a CR, LF or '>' in it would end the line or the path early.
bool IsSafeEnvelopeAddress(std::string_view Address) {
  for (const char Ch : Address) {
    const auto C = static_cast<unsigned char>(Ch);
    if (C < 0x20 || C == 0x7f || C == '<' || C == '>') return false;
  }
  return true;
}

std::string LocalHostName() {
  // Only the buffer size minus one is offered, so the zeroed last byte keeps the name terminated
  // even if it is truncated. Any character outside letters, digits, '-', '.' and '_' gives
  // "localhost".
  char Name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(Name, sizeof Name - 1) != 0 || Name[0] == '\0') return "localhost";
  const std::string Host(Name);
  for (const char C : Host) {
    const bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
                    C == '-' || C == '.' || C == '_';
    if (!Ok) return "localhost";
  }
  return Host;
}

const char* TSmtpClient::StateName(TState State) {
  switch (State) {
    case TState::Banner: return "greeting";
    case TState::Ehlo: return "EHLO";
    case TState::Helo: return "HELO";
    case TState::Rset: return "RSET";
    case TState::Mail: return "MAIL FROM";
    case TState::Rcpt: return "RCPT TO";
    case TState::Data: return "DATA";
    case TState::Body: return "end of data";
    case TState::Ready: return "ready";
  }
  return "?";
}

// Runs the greeting and then EHLO (or HELO) until Ready. A failure on the way leaves the
// connection aborted by Converse.
void TSmtpClient::Connect() {
  FConn.Connect(Host, Port, Timeouts.Connect);
  FConn.SetMaxLineLength(MaxReplyLine);
  Converse(TState::Banner);
}

// Each message starts at RSET, then goes through MAIL, every RCPT, DATA and the content. An unsafe
// sender becomes "MAIL FROM:<>", and unsafe recipients are dropped. With none left, the connection
// gets QUIT and the message is refused before any command is sent.
void TSmtpClient::Send(const TMailMessage& Message) {
  FMessage = &Message;
  FReversePath = IsSafeEnvelopeAddress(Message.From().Address) ? Message.From().Address : std::string();
  FRecipients.clear();
  for (const auto& Rcpt : Message.Envelope())
    if (IsSafeEnvelopeAddress(Rcpt)) FRecipients.push_back(Rcpt);
  FNextRecipient = 0;
  if (FRecipients.empty()) {
    FMessage = nullptr;
    Disconnect();
    throw EMessageRefused("No recipient to offer: a mail transaction is never opened without one");
  }
  // FMessage points at the caller's message only during this call, because WriteContent reads it.
  // It is cleared both on return and before any exception propagates.
  try {
    Converse(TState::Rset);
  } catch (...) {
    FMessage = nullptr;
    Abort();
    throw;
  }
  FMessage = nullptr;
}

// Sends QUIT and closes without reading a reply. A network error on QUIT means the link is already
// gone, so Close is skipped; an exception from the trace hook still lets Close run.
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
}

// Drives the states until Ready. Network errors are raised again with the state's name in front,
// e.g. "RCPT TO: ...". A refusal of one message (EServerBusy included, as it derives from
// EMessageRefused) ends with QUIT; any other failure aborts.
void TSmtpClient::Converse(TState State) {
  try {
    while (State != TState::Ready) {
      try {
        // The command with its reply, or the whole content with the reply to its end,
        // is one step (the trickle bound).
        FConn.BeginStep(ReplyLimit(State));
        SendCommand(State);
        // ReplyLimit is taken from the state before Judge moves it on, so the reply is awaited
        // under the limit of the command just sent.
        State = Judge(State, ReadReply(ReplyLimit(State)));
      } catch (const ENetError& E) {
        throw ENetError(std::string(StateName(State)) + ": " + E.what());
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
    case TState::Rset: return WriteLine("RSET");
    case TState::Mail: return WriteLine("MAIL FROM:<" + FReversePath + ">");
    case TState::Rcpt: return WriteLine("RCPT TO:<" + FRecipients[FNextRecipient] + ">");
    case TState::Data: return WriteLine("DATA");
    case TState::Body: return WriteContent();
    case TState::Ready: return;
  }
}

// A 5xx to MAIL, RCPT, DATA or the content raises EMessageRefused, while any other unexpected code
// raises ESmtpError. For MAIL, 550 ends with QUIT and 451 aborts the connection.
TSmtpClient::TState TSmtpClient::Judge(TState State, const TReply& Reply) {
  switch (State) {
    case TState::Banner:
      if (Reply.Code != 220) Refused(State, Reply);
      return TState::Ehlo;
    case TState::Ehlo:
      // Any non-250 answer to EHLO leads to HELO; only a failed HELO raises.
      return Reply.Code == 250 ? TState::Ready : TState::Helo;
    case TState::Helo:
      if (Reply.Code != 250) Refused(State, Reply);
      return TState::Ready;
    case TState::Rset:
      return TState::Mail;  // any reply will do
    case TState::Mail:
      if (Permanent(Reply.Code)) RefusedMessage(State, Reply);
      if (Reply.Code != 250) Refused(State, Reply);
      return FRecipients.empty() ? TState::Data : TState::Rcpt;
    case TState::Rcpt:
      if (Permanent(Reply.Code)) RefusedMessage(State, Reply);
      if (Reply.Code != 250 && Reply.Code != 251) Refused(State, Reply);
      // With two recipients, the first accepted reply makes the index 1 (less than 2, so RCPT
      // again), and the second makes it 2, which moves on to DATA.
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

void TSmtpClient::Refused(TState State, const TReply& Reply) {
  throw ESmtpError(std::string("SMTP server refused ") + StateName(State) + ": " + Printable(Reply.Text),
                   Reply.Code);
}

void TSmtpClient::RefusedMessage(TState State, const TReply& Reply) {
  throw EMessageRefused(std::string("SMTP server refused ") + StateName(State) + ": " + Printable(Reply.Text),
                        Reply.Code);
}

// Reads lines until one has a space, or nothing, after its three digits; '-' marks a continuation.
// Code and Text come from the last line, so "250-host" then "250 OK" gives 250 with text "250 OK".
// "abc" and "2500" raise as malformed.
TSmtpClient::TReply TSmtpClient::ReadReply(timeouts::Millis Limit) {
  TReply Reply;
  std::size_t Total = 0;
  for (;;) {
    const std::string_view Line = FConn.ReadLine(Limit);
    if (OnTrace) Trace("S: " + diagnostics::Printable(Line, 1000));
    Total += Line.size() + 2;
    if (Total > MaxReplyTotal) throw ESmtpError("SMTP reply too long", Reply.Code);
    const bool Digits = Line.size() >= 3 && Line[0] >= '2' && Line[0] <= '5' && Line[1] >= '0' &&
                        Line[1] <= '9' && Line[2] >= '0' && Line[2] <= '9';
    if (!Digits || (Line.size() > 3 && Line[3] != ' ' && Line[3] != '-'))
      throw ESmtpError("Malformed SMTP reply: " + Printable(Line), 0);
    Reply.Code = (Line[0] - '0') * 100 + (Line[1] - '0') * 10 + (Line[2] - '0');
    Reply.Text.assign(Line);
    if (Line.size() == 3 || Line[3] == ' ') return Reply;
  }
}

// Every command is flushed on its own, so the next command is sent only after Judge has read this
// one's reply.
void TSmtpClient::WriteLine(std::string_view Line) {
  if (OnTrace) Trace("C: " + diagnostics::Printable(Line, 1000));
  std::string Out;
  Out.reserve(Line.size() + 2);
  Out.append(Line).append("\r\n");
  FConn.Write(Out, Timeouts.Command);
  FConn.Flush(Timeouts.Command);
}

// Sends the delivery header block, a blank line and the body chunks through TSmtpDataStream, which
// hands bursts to the connection under the DataBlock limit per write. The trace shows only the
// size.
void TSmtpClient::WriteContent() {
  TSmtpDataStream Stream([this](std::string_view Burst) { FConn.Write(Burst, Timeouts.DataBlock); });
  Stream.Write(FMessage->DeliveryHeaderBlock());
  Stream.Write("\r\n");
  FMessage->ReadBody([&Stream](std::string_view Chunk) { Stream.Write(Chunk); });
  Stream.Finish();
  FConn.Flush(Timeouts.DataBlock);
  if (OnTrace) {
    Trace("C: <message content, " + std::to_string(FMessage->RawSize()) + " bytes>");
    Trace("C: .");
  }
}
