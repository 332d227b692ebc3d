// The engine's failures. Everything that goes wrong while mail is fetched, parsed or
// delivered is raised as an EEngineError (or one of the kinds below) and caught once,
// per account, by the mailbox session; the error's text is for tests and tracing only
// and never reaches the activity log.
#pragma once

#include <string>

#include "platform/TorvaneError.h"

class EEngineError : public ETorvaneError {
 public:
  explicit EEngineError(const std::string& Message) : ETorvaneError(Message) {}
};

// Name resolution, connect, read, write, an expired time limit, a line over its bound.
class ENetError : public EEngineError {
 public:
  explicit ENetError(const std::string& Message) : EEngineError(Message) {}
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
