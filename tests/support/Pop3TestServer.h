// Pop3TestServer: a scriptable POP3 server on loopback for the mail-flow tests and the
// benchmark. It listens on 127.0.0.1 on a free port, serves one session at a time on a
// thread of its own and keeps RFC 1939 semantics: DELE only marks, QUIT in the
// TRANSACTION state removes the marked messages, a connection that ends without QUIT
// removes nothing. Any command can be given a scripted answer instead (a chosen reply,
// silence, or a dropped connection), and every command received is recorded.
//
// UIDL gives each message the id "uid-<n>", n counting the messages ever added, so an
// id stays with its message across sessions; Script("UIDL", ...-ERR) makes a server
// without UIDL. SetNumberIds(true) makes a server whose ids are the message numbers of
// the session (RFC 1939 only promises an id while its message exists): an id comes
// back for another message once the one that had it is gone.
//
// Messages are byte strings sent as stored, with dot-stuffing and the terminating line
// added; a message stored with lone LF line ends is sent with lone LF line ends.
//
// TLS (EnableTls): implicit from the first byte, or STLS listed by CAPA and switched on
// by the STLS command (RFC 2595). CAPA answers in every mode (STLS only while it can be
// used); a plain server that is not scripted otherwise has no STLS.
//
// TOP k n gives the header block, the empty line and n lines of the body.
//
// Faults of real servers, as switches (SetFaults): an extra complete answer ("+OK" and
// ".") before the first RETR reply of a session; no dot-stuffing of the message content;
// QUIT refused with "-ERR" (nothing removed); QUIT carried out but the connection closed
// without an answer; a new message given the id of one removed before (ReuseIds); a
// "Status: RO" header written into a message once it has been retrieved (as mbox stores
// do: its size changes, its id stays); and input that arrived with a command thrown
// away (a server that lists PIPELINING but answers only the first of a flight).
//
// Pipelining (RFC 2449): commands are always taken one after another from what has
// arrived, and answered in order, so a client may send several at once; SetPipelining
// only decides whether CAPA lists PIPELINING. Backlog() shows how far ahead of the
// answers a client wrote: for every command, how many more had already arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/WakePipe.h"

namespace testkit {

class TServerTls;
class TServerStream;

// What the server does at a scripted command.
struct Pop3Action {
  enum class TThen { Continue, Silent, Drop, Endless };
  std::string Send;               // sent as is ("\r\n" added when it does not end in "\n"); may be empty
  TThen Then = TThen::Continue;   // afterwards: go on, stop answering, drop the connection, or
                                  // send message lines without end until the client goes
  std::chrono::milliseconds Every{0};  // > 0: Send goes out one byte at a time, this far apart

  static Pop3Action Reply(std::string Line) { return {std::move(Line), TThen::Continue}; }
  static Pop3Action Silence() { return {"", TThen::Silent}; }
  static Pop3Action DropConnection() { return {"", TThen::Drop}; }
  // Sends the bytes and then stops answering (e.g. half a RETR reply).
  static Pop3Action SendThenSilence(std::string Bytes) { return {std::move(Bytes), TThen::Silent}; }
  static Pop3Action SendThenDrop(std::string Bytes) { return {std::move(Bytes), TThen::Drop}; }
  // Sends the bytes (e.g. "+OK" and a header block) and then lines of text without end:
  // a RETR that never finishes.
  static Pop3Action SendThenEndless(std::string Bytes) { return {std::move(Bytes), TThen::Endless}; }
  // Sends the bytes one at a time, Every apart (a server that trickles), then goes on.
  static Pop3Action Trickle(std::string Bytes, std::chrono::milliseconds Every) {
    return {std::move(Bytes), TThen::Continue, Every};
  }
};

// The faults SetFaults switches on (see above).
struct Pop3Faults {
  bool ExtraAnswer = false;
  bool NoDotStuffing = false;
  bool QuitRefused = false;
  bool QuitUnanswered = false;
  bool ReuseIds = false;
  bool StatusRewrite = false;
  bool DiscardPipelined = false;
};

class Pop3TestServer {
 public:
  explicit Pop3TestServer(std::string User = "user", std::string Password = "secret");
  ~Pop3TestServer();
  Pop3TestServer(const Pop3TestServer&) = delete;
  Pop3TestServer& operator=(const Pop3TestServer&) = delete;

  std::uint16_t Port() const { return FPort; }

  enum class TTls { None, Implicit, Stls };
  // Serves every later session with the certificate and key in these PEM files.
  void EnableTls(TTls Mode, const std::string& CertFile, const std::string& KeyFile);
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }

  // The mailbox: message 1 is the first one added.
  void AddMessage(std::string Raw);
  void SetMessages(std::vector<std::string> Raw);
  // What the mailbox holds once every accepted session has ended (QUIT is not awaited
  // by the client, so a session can still be committing its deletions).
  std::vector<std::string> Messages() const;
  std::size_t MessageCount() const;

  // UIDL answers each message's number as its id (see above).
  void SetNumberIds(bool On);
  // Any user name signs in with the password, into the one mailbox: several accounts
  // (mailboxes of their own to the scan) read the same messages.
  void SetAnyUser(bool On);

  // Scripted answers. Command is either a whole command line ("RETR 2") or a verb
  // ("DELE"), compared without regard to case; the whole line wins over the verb.
  // "GREETING" scripts what a new connection gets first. A scripted answer holds for
  // every session until cleared.
  void Script(const std::string& Command, Pop3Action Action);
  // A scripted answer to exactly this command line only ("LIST", but not "LIST 2").
  void ScriptExact(const std::string& Line, Pop3Action Action);
  void ClearScript();
  void SetGreeting(std::string Line);
  // CAPA lists PIPELINING (off by default).
  void SetPipelining(bool Offered);
  // Every later session behaves with these faults (none by default).
  void SetFaults(Pop3Faults Faults);

  // Called on the server's thread with each command line and the number of commands
  // received so far (all sessions), before the command is handled: a test can act at
  // an exact point of the conversation (e.g. kill the client).
  using TCommandHook = std::function<void(const std::string& Line, std::size_t Count)>;
  void SetCommandHook(TCommandHook Hook);

  // Every command line received, in order, over all sessions (without the line end).
  std::vector<std::string> Commands() const;
  // The command lines that came in before TLS was on (every one on a plain session).
  std::vector<std::string> PlainCommands() const;
  // Element i belongs to Commands()[i]: how many further command lines had already
  // arrived, unanswered, when that command was taken (what had reached the server by
  // then; on a TLS session only what was already decrypted). A client that awaits
  // every answer gives 0 throughout; the QUIT that is not awaited ends a session.
  std::vector<std::size_t> Backlog() const;
  void ClearCommands();

  // Sessions that have ended (connection closed by either side).
  int SessionsEnded() const;
  // Waits until at least N sessions have ended; false when Limit passes first.
  bool WaitSessionsEnded(int N, std::chrono::milliseconds Limit) const;
  // Waits until every session accepted so far has ended, so that its last command (a
  // QUIT the client sends without waiting for the answer) is among Commands().
  bool WaitIdle(std::chrono::milliseconds Limit) const;

 private:
  struct TStored {
    std::uint64_t Id;
    std::shared_ptr<const std::string> Raw;
  };
  void Serve();
  void Session(int Fd);
  void SendEndless(TServerStream& S);
  void Converse(TServerStream& S);
  void WaitIdle(std::unique_lock<std::mutex>& G) const;

  std::string FUser;
  std::string FPassword;
  std::uint16_t FPort = 0;
  int FListenFd = -1;
  TWakePipe FWake{"Pop3TestServer"};

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<TStored> FMailbox;
  std::uint64_t FNextId = 1;
  std::vector<std::uint64_t> FFreedIds;  // ids of removed messages, for ReuseIds
  Pop3Faults FFaults;
  std::uint64_t TakeId();  // FLock held
  bool FNumberIds = false;
  bool FAnyUser = false;
  std::map<std::string, Pop3Action> FScript;
  std::map<std::string, Pop3Action> FExactScript;
  std::string FGreeting = "+OK Torvane test POP3 server ready";
  std::vector<std::string> FCommands;
  std::vector<std::string> FPlainCommands;
  std::vector<std::size_t> FBacklog;
  bool FPipelining = false;
  TTls FTlsMode = TTls::None;
  std::shared_ptr<TServerTls> FTls;
  TCommandHook FHook;
  int FSessionsStarted = 0;
  int FSessionsEnded = 0;

  std::thread FThread;
};

// The bytes a POP3 server sends for a message in a RETR reply body: dot-stuffed, ending
// in a line end, followed by the terminating "." line (line ends as in the message).
std::string Pop3Stuff(const std::string& Raw);

}  // namespace testkit
