// SmtpTestServer: a scriptable SMTP server on loopback for the mail-flow tests, the
// demo and the benchmark. It listens on 127.0.0.1 on a free port and serves one
// connection at a time on a thread of its own (the clients under test make one
// connection per message, one after another).
//
// Default conversation: greeting "220 ..." (after SetGreetingDelay), a multi-line 250 to EHLO, 250 to HELO,
// RSET, NOOP, MAIL FROM:<..> and RCPT TO:<..>; DATA is refused with 554 while no
// recipient has been accepted, otherwise 354; the content is read in large blocks and
// dot-unstuffed; "." gets 250 and the message counts as accepted; QUIT gets 221 and the
// connection is closed. Other commands get 502.
//
// Script() gives a command another answer: a chosen reply (multi-line replies are
// written with "\r\n" between their lines), silence (the server reads on but never
// answers again), or a dropped connection. A scripted reply that starts with 2 or 3
// still has the command's effect (MAIL records the sender, RCPT the recipient, DATA
// starts the content, "." accepts the message); any other reply has none.
//
// TLS (EnableTls): implicit from the first byte, or STARTTLS listed by EHLO until TLS is
// on (RFC 3207); before it, MAIL is answered "530 5.7.0 Must issue a STARTTLS command
// first". Sign-in (RequireAuth): AUTH PLAIN / LOGIN listed by EHLO only over TLS (AUTH
// before it gets 538), MAIL before a successful AUTH gets 530, bad credentials 535.
//
// Recorded: every connection with its command lines (and which came before TLS), and
// every accepted message with its envelope, its content byte for byte, whether it came
// over TLS and who had signed in. Tests wait on events with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/WakePipe.h"

namespace testkit {

class TServerTls;

// What the server does at a scripted command.
struct SmtpAction {
  enum class TThen { Continue, Silent, Drop };
  std::string Send;               // the reply ("\r\n" added when it does not end in "\n"); may be empty
  TThen Then = TThen::Continue;   // afterwards: go on, stop answering, or drop the connection

  static SmtpAction Reply(std::string Line) { return {std::move(Line), TThen::Continue}; }
  static SmtpAction Silence() { return {"", TThen::Silent}; }
  static SmtpAction DropConnection() { return {"", TThen::Drop}; }
};

// One message the server accepted (final "." answered 2xx).
struct SmtpMessage {
  std::string MailFrom;               // what stood between the angle brackets of MAIL FROM
  std::vector<std::string> RcptTo;    // accepted recipients, in order
  std::string Data;                   // content after dot-unstuffing, without the final "." line
  std::uint64_t DataSize = 0;         // bytes of Data (also when content is not kept)
  int Connection = 0;                 // 1-based number of the connection it came on
  bool Secure = false;                // it came over TLS
  std::string AuthUser;               // who had signed in on that connection ("" nobody)

  // The header block of Data (up to the first empty line, line ends included).
  std::string Header() const;
  // Everything after the first empty line.
  std::string Body() const;
};

// One connection, as far as it went.
struct SmtpConnection {
  std::vector<std::string> Commands;  // command lines in order, without line ends ("." for end of data)
  std::vector<std::string> PlainCommands;  // those that came before TLS was on
  bool Quit = false;                  // QUIT was received
  bool Ended = false;                 // the connection has closed
};

class SmtpTestServer {
 public:
  SmtpTestServer();
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  std::uint16_t Port() const { return FPort; }

  enum class TTls { None, Implicit, StartTls };
  // Serves every later connection with the certificate and key in these PEM files.
  void EnableTls(TTls Mode, const std::string& CertFile, const std::string& KeyFile);
  // Every later connection must sign in as User with Password, by one of Mechanisms.
  void RequireAuth(std::string User, std::string Password, std::string Mechanisms = "PLAIN LOGIN");

  // Scripts the answer to a command. Command is "GREETING", a verb ("EHLO", "HELO",
  // "RSET", "MAIL", "RCPT", "DATA", ".", "QUIT", "NOOP"), compared without regard to
  // case; ArgContains, when not empty, must occur in the command line (e.g. one
  // recipient's address). Times limits how often the rule applies (-1: always). The
  // rule added last wins when several match.
  void Script(const std::string& Command, SmtpAction Action, const std::string& ArgContains = "",
              int Times = -1);
  void ClearScript();

  // false: message content is counted but not kept (the benchmark's 50 MB message).
  void SetKeepData(bool Keep);
  // Every later connection waits this long before its greeting, as a server that looks
  // its client up first does (OpenSMTPD: about 250 ms).
  void SetGreetingDelay(std::chrono::milliseconds Delay);

  std::vector<SmtpConnection> Connections() const;
  std::vector<SmtpMessage> Messages() const;
  std::size_t MessageCount() const;
  int ConnectionsEnded() const;

  // Wait until at least N messages were accepted / N connections have ended; false when
  // Limit passes first.
  bool WaitMessages(std::size_t N, std::chrono::milliseconds Limit) const;
  bool WaitConnectionsEnded(int N, std::chrono::milliseconds Limit) const;

 private:
  struct TRule {
    std::string Command;
    std::string ArgContains;
    SmtpAction Action;
    int Times;
  };
  class TSession;

  void Serve();
  bool Scripted(const std::string& Verb, const std::string& Line, SmtpAction& Action);

  std::uint16_t FPort = 0;
  int FListenFd = -1;
  TWakePipe FWake{"SmtpTestServer"};

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<TRule> FRules;
  TTls FTlsMode = TTls::None;
  std::shared_ptr<TServerTls> FTls;
  std::string FAuthUser;
  std::string FAuthPassword;
  std::string FAuthMechanisms;
  bool FKeepData = true;
  std::chrono::milliseconds FGreetingDelay{0};
  std::vector<SmtpConnection> FConnections;
  std::vector<SmtpMessage> FMessages;
  int FEnded = 0;

  std::thread FThread;
};

}  // namespace testkit
