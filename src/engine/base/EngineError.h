// The engine's failures. Everything that goes wrong while mail is fetched, parsed or
// delivered is raised as an EEngineError (or one of the kinds below) and caught once,
// per account, by the mailbox session. The error's text is the reason a user needs
// (the command and the server's reply, or the system error): it goes to the system
// journal and to torvane-scan's standard error, never into the activity log's account
// lines, whose texts are fixed.
//
// An error names the server it came from (its peer, "POP3 server host:port") where it
// is raised: each protocol client names itself on every error that leaves one of its
// operations, unless a deeper raiser has named another peer first. An error without a
// peer is Torvane's own (a setting, the ledger, a file). ReasonOf gives the text a user
// reads: "peer: reason".
//
// One kind is not a failure of the session: EMessageRefused, the permanent refusal of
// ONE message. The session catches it per message, leaves that message on the POP3
// server, writes one line naming it, and goes on with the next message.
#pragma once

#include <exception>
#include <string>

#include "platform/TorvaneError.h"

class EEngineError : public ETorvaneError {
 public:
  explicit EEngineError(const std::string& Message) : ETorvaneError(Message) {}
  // The server the failure came from, "" when it is Torvane's own.
  const std::string& Peer() const noexcept { return FPeer; }
  // Names the peer unless one is named already: the innermost raiser knows best. A name
  // that only adds the peer's role to the one given ("POP3 server h:110" to "h:110", as
  // the connection names it) takes its place.
  void NamePeer(const std::string& Peer) {
    if (FPeer.empty() || (Peer.size() > FPeer.size() && Peer.ends_with(" " + FPeer))) FPeer = Peer;
  }

 private:
  std::string FPeer;
};

// What a user reads of a failure: "peer: text" when the error names its peer, else
// its text.
inline std::string ReasonOf(const std::exception& E) {
  const auto* Engine = dynamic_cast<const EEngineError*>(&E);
  if (Engine && !Engine->Peer().empty()) return Engine->Peer() + ": " + E.what();
  return E.what();
}

// Name resolution, connect, read, write, an expired time limit, a line over its bound.
// Kind tells apart what a caller may treat differently: a connect that every address
// refused (nobody listens, or a server that takes no more connections), and a
// connection that the peer closed or reset; everything else is Other.
class ENetError : public EEngineError {
 public:
  enum class TKind { Other, Refused, Closed };
  explicit ENetError(const std::string& Message, TKind Kind = TKind::Other) : EEngineError(Message), FKind(Kind) {}
  TKind Kind() const noexcept { return FKind; }

 private:
  TKind FKind;
};

// The internal mail server gave a reply other than the one expected.
class ESmtpError : public EEngineError {
 public:
  ESmtpError(const std::string& Message, int ReplyCode)
      : EEngineError(Message), FReplyCode(ReplyCode) {}
  int ReplyCode() const noexcept { return FReplyCode; }

 private:
  int FReplyCode;
};

// A message that cannot be held (its header block over the bound, a spool file that
// cannot be written or read back).
class EMessageError : public EEngineError {
 public:
  explicit EMessageError(const std::string& Message) : EEngineError(Message) {}
};

// One message refused for good: the internal mail server answered MAIL, RCPT, DATA or
// the end of the data with 5xx, or the message cannot be delivered at all (no local
// recipient). The message stays on the POP3 server and is offered again at the next
// scan; the session goes on. ReplyCode is the server's code, 0 when Torvane refused.
class EMessageRefused : public EEngineError {
 public:
  explicit EMessageRefused(const std::string& Reason, int ReplyCode = 0)
      : EEngineError(Reason), FReplyCode(ReplyCode) {}
  int ReplyCode() const noexcept { return FReplyCode; }

 private:
  int FReplyCode;
};

// The internal mail server turned a new connection away for now (a 4xx greeting, a
// connection closed before the greeting, a connect refused after it had taken one): it
// is busy, not broken. Like a refusal, the message in hand stays on the POP3 server and
// the account has not failed; but the session delivers nothing more (every message
// would meet the same answer), and ends with QUIT so that what was delivered is deleted.
class EServerBusy : public EMessageRefused {
 public:
  explicit EServerBusy(const std::string& Reason, int ReplyCode = 0) : EMessageRefused(Reason, ReplyCode) {}
};
