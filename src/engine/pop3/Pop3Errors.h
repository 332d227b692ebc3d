// The errors of the POP3 client (Pop3Client.h).
#pragma once

#include <string>

#include "engine/base/EngineError.h"

// The POP3 server gave an answer other than "+OK" (or an answer that cannot be read).
class EPop3Error : public EEngineError {
 public:
  explicit EPop3Error(const std::string& Message) : EEngineError(Message) {}
};

// A message that outgrew its bound during RETR (Pop3Client.h).
class EMessageTooLarge : public EPop3Error {
 public:
  explicit EMessageTooLarge(const std::string& Message) : EPop3Error(Message) {}
};

// The POP3 server refused an XOAUTH2 sign-in (the AUTH, or the STAT right after it).
class EPop3AuthError : public EPop3Error {
 public:
  explicit EPop3AuthError(const std::string& Message) : EPop3Error(Message) {}
};

// The replies slipped out of step with the commands: a line came where a status line
// ("+OK" or "-ERR") was due. The message read before it (Message, 0 for none) may not
// have arrived whole (a server that did not dot-stuff a "." line cuts it there), so it
// is not to be taken as delivered.
class EPop3OutOfStep : public EPop3Error {
 public:
  EPop3OutOfStep(const std::string& Message, int MessageBefore) : EPop3Error(Message), FMessage(MessageBefore) {}
  int MessageBefore() const noexcept { return FMessage; }

 private:
  int FMessage;
};

// A pipelined flight was answered up to its first command only (Timeouts.PipelineStall
// passed): the server lists PIPELINING but throws away what arrives behind a command.
// The session is to be read again without pipelining (AllowPipelining false).
class EPop3PipelineStalled : public EPop3Error {
 public:
  explicit EPop3PipelineStalled(const std::string& Message) : EPop3Error(Message) {}
};
