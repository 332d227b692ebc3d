// Pop3TestServer: see Pop3TestServer.h.
#include "support/Pop3TestServer.h"
#include "support/Loopback.h"
#include "support/ServerStream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace testkit {

namespace {

// The cast to unsigned char keeps bytes above 127 out of the negative range that toupper does not
// accept.
std::string Upper(std::string S) {
  for (char& C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

// Writes all bytes; false when the peer has gone.
bool SendAll(TServerStream& S, const char* Data, std::size_t Size) { return S.Send(Data, Size); }

// CR LF is added only when Line lacks a final LF, so a scripted multi-line answer ending in "\n"
// goes out as it stands.
bool SendLine(TServerStream& S, std::string Line) {
  if (Line.empty() || Line.back() != '\n') Line += "\r\n";
  return S.Send(Line);
}

// Sends a scripted answer, byte by byte when it trickles; false when the peer has gone
// or the server is told to end (Wake readable).
bool SendAction(TServerStream& S, std::string Line, std::chrono::milliseconds Every, int Wake) {
  // Without an interval the whole line goes out in one send. Otherwise each byte is followed by a
  // wait of Every on the wake pipe, and any readiness or poll error there stops the trickle.
  if (Every.count() <= 0) return SendLine(S, std::move(Line));
  if (Line.empty() || Line.back() != '\n') Line += "\r\n";
  for (const char C : Line) {
    if (!SendAll(S, &C, 1)) return false;
    pollfd W{Wake, POLLIN, 0};
    if (::poll(&W, 1, static_cast<int>(Every.count())) != 0) return false;
  }
  return true;
}

// Closes the accepted connection however the session returns, including every early return inside
// Converse.
class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() { if (FFd >= 0) ::close(FFd); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
 private:
  int FFd;
};

}  // namespace

// Dot-stuffs Raw into Out piece by piece: Flush is called whenever Out has grown past
// a burst, so a large message never needs a second whole copy.
template <typename TFlush>
void StuffInto(const std::string& Raw, std::string& Out, std::size_t Burst, TFlush Flush, bool Stuff = true) {
  const char* P = Raw.data();
  const char* End = P + Raw.size();
  bool LF = false;  // line ends of the terminator follow the message's first line end
  // LF is set only when the first line end is a lone LF. For example, "a\nb\r\n" gives true and
  // "a\r\nb\n" gives false, and a message with no LF at all is terminated with CR LF.
  if (const void* First = std::memchr(P, '\n', Raw.size()))
    LF = First == P || static_cast<const char*>(First)[-1] != '\r';
  while (P < End) {
    // A line starting with '.' gets a second dot, so no body line can read as the terminator; the
    // NoDotStuffing fault passes false here.
    if (*P == '.' && Stuff) Out += '.';
    const char* Nl = static_cast<const char*>(std::memchr(P, '\n', static_cast<std::size_t>(End - P)));
    const char* LineEnd = Nl ? Nl + 1 : End;
    Out.append(P, LineEnd);
    P = LineEnd;
    // Flush is checked only between lines, so Out can pass Burst by up to one line before it is
    // flushed.
    if (Out.size() >= Burst) Flush();
  }
  const char* Eol = LF ? "\n" : "\r\n";
  // A message that does not end in a line end gets one before the terminator. For example, "x"
  // becomes "x\r\n.\r\n".
  if (!Raw.empty() && Raw.back() != '\n') Out += Eol;
  Out += '.';
  Out += Eol;
}

// A burst of the largest size_t means Flush never fires, so the whole body builds in one string.
// The reserve makes room for roughly one extra dot per 64 bytes plus the terminator.
std::string Pop3Stuff(const std::string& Raw) {
  std::string Out;
  Out.reserve(Raw.size() + Raw.size() / 64 + 8);
  StuffInto(Raw, Out, static_cast<std::size_t>(-1), [] {});
  return Out;
}

Pop3TestServer::Pop3TestServer(std::string User, std::string Password)
    : FUser(std::move(User)), FPassword(std::move(Password)) {
  // The listener is ready before the thread starts, so Port() is valid as soon as the constructor
  // returns. The raw descriptor is closed in the destructor.
  FListenFd = ListenOnLoopback("Pop3TestServer", FPort, 16).Release();
  // The thread captures this, so every member it reads must already be initialised; FThread is
  // declared last, which ensures that.
  FThread = std::thread([this] { Serve(); });
}

Pop3TestServer::~Pop3TestServer() {
  // Waking first lets Serve leave its accept or a session's poll before the join. The listener is
  // closed only after the thread has stopped using it.
  FWake.Wake();
  if (FThread.joinable()) FThread.join();
  ::close(FListenFd);
}

std::uint64_t Pop3TestServer::TakeId() {
  // With ReuseIds the oldest freed id is handed out before any new serial; otherwise ids only
  // grow.
  if (FFaults.ReuseIds && !FFreedIds.empty()) {
    const std::uint64_t Id = FFreedIds.front();
    FFreedIds.erase(FFreedIds.begin());
    return Id;
  }
  return FNextId++;
}

void Pop3TestServer::AddMessage(std::string Raw) {
  std::lock_guard<std::mutex> G(FLock);
  const std::uint64_t Id = TakeId();
  // Text is held through shared_ptr to const. A session's Drop snapshot therefore shares it
  // without copying, and StatusRewrite swaps the pointer instead of changing bytes that a session
  // may be sending.
  FMailbox.push_back({Id, std::make_shared<const std::string>(std::move(Raw))});
}

void Pop3TestServer::SetMessages(std::vector<std::string> Raw) {
  std::lock_guard<std::mutex> G(FLock);
  // Clearing frees no ids, so the replacement messages get new serials even under ReuseIds.
  FMailbox.clear();
  for (auto& R : Raw) {
    const std::uint64_t Id = TakeId();
    FMailbox.push_back({Id, std::make_shared<const std::string>(std::move(R))});
  }
}

void Pop3TestServer::SetFaults(Pop3Faults Faults) {
  std::lock_guard<std::mutex> G(FLock);
  FFaults = Faults;
}

std::vector<std::string> Pop3TestServer::Messages() const {
  std::unique_lock<std::mutex> G(FLock);
  // On WaitIdle's 10 s timeout the mailbox is returned as it stands.
  WaitIdle(G);
  std::vector<std::string> Out;
  for (const auto& M : FMailbox) Out.push_back(*M.Raw);
  return Out;
}

std::size_t Pop3TestServer::MessageCount() const {
  std::unique_lock<std::mutex> G(FLock);
  WaitIdle(G);
  return FMailbox.size();
}

// A client sends QUIT without waiting for its answer, so a scan can be over while the
// server still commits that session's deletions: what the mailbox holds is read once
// every accepted session has ended (bounded, so a test never hangs on it).
void Pop3TestServer::WaitIdle(std::unique_lock<std::mutex>& G) const {
  // Only Serve notifies FChanged, once per ended session. The predicate already holds when no
  // session has ever been accepted.
  FChanged.wait_for(G, std::chrono::seconds(10), [&] { return FSessionsEnded >= FSessionsStarted; });
}

void Pop3TestServer::Script(const std::string& Command, Pop3Action Action) {
  std::lock_guard<std::mutex> G(FLock);
  // Keys are stored uppercase and Converse looks them up with the uppercased line, which makes
  // matching case-blind. A second script for the same key replaces the first.
  FScript[Upper(Command)] = std::move(Action);
}

void Pop3TestServer::ScriptExact(const std::string& Line, Pop3Action Action) {
  std::lock_guard<std::mutex> G(FLock);
  FExactScript[Upper(Line)] = std::move(Action);
}

void Pop3TestServer::ClearScript() {
  std::lock_guard<std::mutex> G(FLock);
  FScript.clear();
  FExactScript.clear();
}

void Pop3TestServer::EnableTls(TTls Mode, const std::string& CertFile, const std::string& KeyFile) {
  // The TLS context is built before the lock is taken, so loading the PEM files never holds up a
  // session. A session already running keeps the context it copied at its start.
  auto Tls = Mode == TTls::None ? nullptr : std::make_shared<TServerTls>(CertFile, KeyFile);
  std::lock_guard<std::mutex> G(FLock);
  FTlsMode = Mode;
  FTls = std::move(Tls);
}

std::vector<std::string> Pop3TestServer::PlainCommands() const {
  std::unique_lock<std::mutex> G(FLock);
  WaitIdle(G);
  return FPlainCommands;
}

void Pop3TestServer::SetNumberIds(bool On) {
  std::lock_guard<std::mutex> G(FLock);
  FNumberIds = On;
}

void Pop3TestServer::SetAnyUser(bool On) {
  std::lock_guard<std::mutex> G(FLock);
  FAnyUser = On;
}

void Pop3TestServer::SetGreeting(std::string Line) {
  std::lock_guard<std::mutex> G(FLock);
  FGreeting = std::move(Line);
}

void Pop3TestServer::SetPipelining(bool Offered) {
  std::lock_guard<std::mutex> G(FLock);
  FPipelining = Offered;
}

std::vector<std::size_t> Pop3TestServer::Backlog() const {
  std::unique_lock<std::mutex> G(FLock);
  WaitIdle(G);
  return FBacklog;
}

std::vector<std::string> Pop3TestServer::Commands() const {
  std::unique_lock<std::mutex> G(FLock);
  WaitIdle(G);
  return FCommands;
}

void Pop3TestServer::SetCommandHook(TCommandHook Hook) {
  std::lock_guard<std::mutex> G(FLock);
  FHook = std::move(Hook);
}

void Pop3TestServer::ClearCommands() {
  std::lock_guard<std::mutex> G(FLock);
  FCommands.clear();
  FPlainCommands.clear();
  FBacklog.clear();
}

int Pop3TestServer::SessionsEnded() const {
  std::lock_guard<std::mutex> G(FLock);
  return FSessionsEnded;
}

// Counts ended sessions only, unlike WaitIdle; waiting for more sessions than will ever connect
// simply times out.
bool Pop3TestServer::WaitSessionsEnded(int N, std::chrono::milliseconds Limit) const {
  std::unique_lock<std::mutex> G(FLock);
  return FChanged.wait_for(G, Limit, [&] { return FSessionsEnded >= N; });
}

bool Pop3TestServer::WaitIdle(std::chrono::milliseconds Limit) const {
  std::unique_lock<std::mutex> G(FLock);
  return FChanged.wait_for(G, Limit, [&] { return FSessionsEnded >= FSessionsStarted; });
}

void Pop3TestServer::Serve() {
  for (;;) {
    const int Fd = FWake.Accept(FListenFd);
    if (Fd < 0) return;
    {
      std::lock_guard<std::mutex> G(FLock);
      // The session is counted before it runs, so a WaitIdle from this point on also waits for it.
      ++FSessionsStarted;
    }
    {
      // Conn closes Fd at the end of this block, before the end is counted, so a waiter sees the
      // connection already closed.
      TFd Conn(Fd);
      int One = 1;
      ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
      Session(Fd);
    }
    {
      std::lock_guard<std::mutex> G(FLock);
      ++FSessionsEnded;
    }
    // Notified after the lock is released; each waiter rechecks its own predicate.
    FChanged.notify_all();
    // A wake request during the session ends the server too.
    pollfd W{FWake.ReadFd(), POLLIN, 0};
    if (::poll(&W, 1, 0) > 0) return;
  }
}

void Pop3TestServer::SendEndless(TServerStream& S) {
  const int Fd = S.Fd();
  std::string Block;
  // Builds at least 256 KiB of numbered lines once, then sends from it until the client goes or
  // the server is woken.
  for (int I = 0; Block.size() < 256 * 1024; ++I) Block += "endless line " + std::to_string(I) + " of text\r\n";
  for (;;) {
    pollfd P[2] = {{Fd, POLLOUT, 0}, {FWake.ReadFd(), POLLIN, 0}};
    // EINTR retries; any other poll error ends the session.
    if (::poll(P, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (P[1].revents) return;                        // the server is shutting down
    if (P[0].revents & (POLLERR | POLLHUP)) return;  // the client has gone
    if (S.Secure()) {
      // TLS writes whole records: small pieces, each written once the socket has room.
      if (!S.Send(Block.data(), 16 * 1024)) return;
      continue;
    }
    // A non-blocking send. EAGAIN and EINTR go back to poll, and any other error ends the stream.
    const ssize_t N = ::send(Fd, Block.data(), Block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
  }
}

void Pop3TestServer::Session(int Fd) {
  TServerStream S(Fd);
  Converse(S);
}

void Pop3TestServer::Converse(TServerStream& S) {
  const int Fd = S.Fd();
  std::string Greeting;
  std::chrono::milliseconds GreetingEvery{0};
  bool Silent = false;
  TTls Mode;
  std::shared_ptr<TServerTls> Tls;
  bool Pipelining;
  Pop3Faults Faults;
  bool ExtraSent = false;
  {
    // Faults, TLS mode, pipelining and the greeting are copied once here, so changing them applies
    // from the next session on. Scripts and the hook are read again for every command.
    std::lock_guard<std::mutex> G(FLock);
    Pipelining = FPipelining;
    Faults = FFaults;
    Mode = FTlsMode;
    Tls = FTls;
    Greeting = FGreeting;
    const auto It = FScript.find("GREETING");
    if (It != FScript.end()) {
      // A scripted Drop greeting ends the session before TLS or any byte. A Silent greeting still
      // sends its bytes, then reads without ever answering.
      if (It->second.Then == Pop3Action::TThen::Drop) return;
      Silent = It->second.Then == Pop3Action::TThen::Silent;
      Greeting = It->second.Send;
      GreetingEvery = It->second.Every;
    }
  }
  // Implicit TLS handshakes before the greeting, and a failed handshake ends the session;
  // EnableTls sets Tls whenever it sets a mode other than None.
  if (Mode == TTls::Implicit && !S.Accept(*Tls)) return;
  // An empty greeting, whether scripted or set, sends nothing and goes straight to reading
  // commands.
  if (!Greeting.empty() && !SendAction(S, Greeting, GreetingEvery, FWake.ReadFd())) return;

  enum class TState { Authorization, Transaction } State = TState::Authorization;
  std::string GivenUser;
  bool UserGiven = false;
  std::vector<TStored> Drop;     // the maildrop as it stood at login
  std::set<std::size_t> Marked;  // 0-based indices marked with DELE
  bool NumberIds = false;        // SetNumberIds, as it stood at login
  // The unique id of the message at 0-based index I.
  auto IdOf = [&](std::size_t I) {
    // For example, message 3 of the session is "3" with number ids, or "uid-7" when its stored
    // serial is 7. The choice is fixed at login.
    return NumberIds ? std::to_string(I + 1) : "uid-" + std::to_string(Drop[I].Id);
  };

  std::string In;
  std::vector<char> Buf(64 * 1024);
  for (;;) {
    // Take the next complete line, reading more when needed.
    std::size_t Nl;
    // While Silent, input is read and discarded until the peer closes or the server is woken; no
    // line is ever handled again.
    while (Silent || (Nl = In.find('\n')) == std::string::npos) {
      pollfd P[2] = {{Fd, POLLIN, 0}, {FWake.ReadFd(), POLLIN, 0}};
      // When S.Pending() is true the poll is skipped and Recv is called directly.
      if (!S.Pending() && ::poll(P, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (P[1].revents) return;
      const ssize_t N = S.Recv(Buf.data(), Buf.size());
      if (N <= 0) return;  // closed or reset: nothing marked is removed
      if (!Silent) In.append(Buf.data(), static_cast<std::size_t>(N));
    }
    std::string Line = In.substr(0, Nl);
    In.erase(0, Nl + 1);
    // Both CR LF and a bare LF are accepted as the line end.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // Take in whatever else has arrived already, without waiting: the commands a
    // pipelining client wrote ahead of this one's answer (thrown away by a server with
    // that fault).
    if (Faults.DiscardPipelined) In.clear();
    // Drains without blocking. A plain socket is polled with timeout 0, while on a secure stream
    // only what S.Pending() reports is taken.
    for (;;) {
      if (Faults.DiscardPipelined) break;
      pollfd P{Fd, POLLIN, 0};
      if (!S.Pending() && (S.Secure() || ::poll(&P, 1, 0) <= 0 || !(P.revents & POLLIN))) break;
      const ssize_t N = S.Recv(Buf.data(), Buf.size());
      if (N <= 0) break;  // the next read in the loop above sees the end again
      In.append(Buf.data(), static_cast<std::size_t>(N));
    }
    // For example, a client that wrote "USER u\r\nPASS p\r\nSTAT\r\n" in one go records 2 for
    // USER, because two complete lines still wait behind it.
    const auto Ahead = static_cast<std::size_t>(std::count(In.begin(), In.end(), '\n'));

    const std::string UpperLine = Upper(Line);
    // Verb is the uppercase text before the first space. Arg keeps its original case, so user
    // names and passwords are compared exactly as sent.
    const std::string Verb = UpperLine.substr(0, UpperLine.find(' '));
    std::string Arg = Line.find(' ') == std::string::npos ? "" : Line.substr(Line.find(' ') + 1);

    bool HaveAction = false;
    Pop3Action Action;
    TCommandHook Hook;
    std::size_t Count;
    {
      std::lock_guard<std::mutex> G(FLock);
      // Recorded before any script or state check, so Commands() lists scripted and refused lines
      // too.
      FCommands.push_back(Line);
      FBacklog.push_back(Ahead);
      if (!S.Secure()) FPlainCommands.push_back(Line);
      Hook = FHook;
      Count = FCommands.size();
    }
    // The hook is copied and called without FLock held, because std::mutex is not recursive and a
    // hook may call back into the server.
    if (Hook) Hook(Line, Count);
    {
      std::lock_guard<std::mutex> G(FLock);
      // Lookup order is the exact-line table, then the whole line in FScript, then the verb. With
      // Script("RETR 2") and Script("RETR"), "retr 2" takes the first and "RETR 3" the second.
      if (const auto Exact = FExactScript.find(UpperLine); Exact != FExactScript.end()) {
        HaveAction = true;
        Action = Exact->second;
      } else {
        auto It = FScript.find(UpperLine);
        if (It == FScript.end()) It = FScript.find(Verb);
        if (It != FScript.end()) {
          HaveAction = true;
          Action = It->second;
        }
      }
    }
    if (HaveAction) {
      // A scripted action replaces the built-in handling entirely, so a scripted DELE marks
      // nothing and a scripted PASS never logs in.
      if (!Action.Send.empty() && !SendAction(S, Action.Send, Action.Every, FWake.ReadFd())) return;
      if (Action.Then == Pop3Action::TThen::Drop) return;
      if (Action.Then == Pop3Action::TThen::Endless) return SendEndless(S);
      // From here on the reading loop discards all input.
      if (Action.Then == Pop3Action::TThen::Silent) Silent = true;
      continue;
    }

    // Number argument of RETR/DELE/LIST; 0 when missing or not a live message.
    auto MessageIndex = [&](std::size_t& Index) {
      char* End = nullptr;
      const unsigned long K = std::strtoul(Arg.c_str(), &End, 10);
      // Rejects an empty or non-numeric argument, trailing text, numbers outside 1..Drop.size()
      // and messages already marked. With three messages and message 2 marked, both "2" and "4"
      // fail.
      if (Arg.empty() || *End != '\0' || K < 1 || K > Drop.size() || Marked.count(K - 1)) return false;
      Index = K - 1;
      return true;
    };

    bool Ok = true;
    if (Verb == "CAPA") {
      // STLS is listed only in Stls mode, on a plain stream and before login.
      const bool CanStls = Mode == TTls::Stls && !S.Secure() && State == TState::Authorization;
      Ok = S.Send(std::string("+OK Capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n") + (CanStls ? "STLS\r\n" : "") +
                  (Pipelining ? "PIPELINING\r\n" : "") + ".\r\n");
    } else if (Verb == "STLS" && Mode == TTls::Stls && !S.Secure() && State == TState::Authorization) {
      // Whatever the client sent after STLS belongs to the plain stream and is dropped.
      In.clear();
      // After Accept the same S carries TLS, and a failed handshake ends the session.
      if (!SendLine(S, "+OK Begin TLS negotiation") || !S.Accept(*Tls)) return;
    } else if (Verb == "QUIT") {
      if (Faults.QuitRefused) {
        // The connection closes after the refusal, and Marked dies with the session, so nothing is
        // removed.
        SendLine(S, "-ERR cannot update the maildrop");
        return;
      }
      // Deletions are committed only after a login; a QUIT before it removes nothing. Messages are
      // matched by Id rather than index, so messages added since login stay, and the freed ids
      // feed ReuseIds.
      if (State == TState::Transaction) {
        std::lock_guard<std::mutex> G(FLock);
        std::set<std::uint64_t> Gone;
        for (std::size_t I : Marked) Gone.insert(Drop[I].Id);
        FMailbox.erase(std::remove_if(FMailbox.begin(), FMailbox.end(),
                                      [&](const TStored& M) { return Gone.count(M.Id) != 0; }),
                       FMailbox.end());
        FFreedIds.insert(FFreedIds.end(), Gone.begin(), Gone.end());
      }
      // With QuitUnanswered the deletions are already done when the connection closes.
      if (!Faults.QuitUnanswered) SendLine(S, "+OK bye");
      return;
    } else if (Verb == "NOOP" && State == TState::Transaction) {
      Ok = SendLine(S, "+OK");
    } else if (State == TState::Authorization) {
      if (Verb == "USER") {
        GivenUser = Arg;
        UserGiven = true;
        Ok = SendLine(S, "+OK send PASS");
      } else if (Verb == "PASS" && UserGiven) {
        UserGiven = false;
        std::unique_lock<std::mutex> G(FLock);
        // FAnyUser accepts any name, but the password must still match. Drop copies the mailbox at
        // this moment, so messages added later are not seen in this session.
        if ((GivenUser == FUser || FAnyUser) && Arg == FPassword) {
          State = TState::Transaction;
          Drop = FMailbox;
          NumberIds = FNumberIds;
          Ok = SendLine(S, "+OK logged in");
        } else {
          Ok = SendLine(S, "-ERR [AUTH] Authentication failed.");
        }
      } else {
        Ok = SendLine(S, "-ERR unknown command or wrong state");
      }
    } else if (Verb == "STAT") {
      // Marked messages are left out of both the count and the size sum, which uses stored sizes
      // before stuffing.
      std::size_t Count = 0, Octets = 0;
      for (std::size_t I = 0; I < Drop.size(); ++I)
        if (!Marked.count(I)) ++Count, Octets += Drop[I].Raw->size();
      Ok = SendLine(S, "+OK " + std::to_string(Count) + " " + std::to_string(Octets));
    } else if (Verb == "LIST") {
      std::size_t I;
      if (!Arg.empty()) {
        Ok = MessageIndex(I) ? SendLine(S, "+OK " + Arg + " " + std::to_string(Drop[I].Raw->size()))
                             : SendLine(S, "-ERR no such message");
      } else {
        std::string R = "+OK\r\n";
        // Numbers are those of the login snapshot, so a marked message leaves a gap rather than
        // renumbering the rest.
        for (std::size_t K = 0; K < Drop.size(); ++K)
          if (!Marked.count(K)) R += std::to_string(K + 1) + " " + std::to_string(Drop[K].Raw->size()) + "\r\n";
        R += ".\r\n";
        Ok = SendAll(S, R.data(), R.size());
      }
    } else if (Verb == "UIDL") {
      // Unique ids live as long as the message: "uid-<serial>" (a test scripts "UIDL"
      // with "-ERR" for a server without the command).
      std::size_t I;
      if (!Arg.empty()) {
        Ok = MessageIndex(I) ? SendLine(S, "+OK " + Arg + " " + IdOf(I)) : SendLine(S, "-ERR no such message");
      } else {
        std::string R = "+OK\r\n";
        for (std::size_t K = 0; K < Drop.size(); ++K)
          if (!Marked.count(K)) R += std::to_string(K + 1) + " " + IdOf(K) + "\r\n";
        R += ".\r\n";
        Ok = SendAll(S, R.data(), R.size());
      }
    } else if (Verb == "RETR") {
      std::size_t I;
      if (MessageIndex(I)) {
        constexpr std::size_t Burst = 256 * 1024;
        std::string R;
        // The extra answer goes out at most once per session, in the same buffer as the first
        // valid RETR reply.
        if (Faults.ExtraAnswer && !ExtraSent) {
          R = "+OK\r\n.\r\n";
          ExtraSent = true;
        }
        // The octet count is the stored size, not the size of the stuffed bytes sent.
        R += "+OK " + std::to_string(Drop[I].Raw->size()) + " octets\r\n";
        R.reserve(Burst + 64 * 1024);
        StuffInto(
            *Drop[I].Raw, R, Burst,
            [&] {
              // Once a send fails, Ok stays false and later bursts are skipped. R is still
              // cleared, so it stays bounded.
              Ok = Ok && SendAll(S, R.data(), R.size());
              R.clear();
            },
            !Faults.NoDotStuffing);
        Ok = Ok && SendAll(S, R.data(), R.size());
        // The session's own Drop keeps the old pointer, so a second RETR in this session still
        // sends the unmarked bytes.
        if (Faults.StatusRewrite && Drop[I].Raw->find("\nStatus: RO\r\n") == std::string::npos) {
          // The store marks the message as read: in the mailbox, not in this session's view.
          std::lock_guard<std::mutex> G(FLock);
          for (auto& M : FMailbox)
            if (M.Id == Drop[I].Id) {
              std::string Raw = *M.Raw;
              const std::size_t End = Raw.find("\r\n\r\n");
              // Inserted just before the blank line, so the new header comes last. For example,
              // "A: 1\r\n\r\nbody" becomes "A: 1\r\nStatus: RO\r\n\r\nbody".
              Raw.insert(End == std::string::npos ? Raw.size() : End, "\r\nStatus: RO");
              M.Raw = std::make_shared<const std::string>(std::move(Raw));
            }
        }
      } else {
        Ok = SendLine(S, "-ERR no such message");
      }
    } else if (Verb == "TOP") {
      // "TOP k n": the header block, the empty line and n lines of the body.
      const std::size_t Space = Arg.find(' ');
      std::string Number = Arg.substr(0, Space);
      // A missing line count gives -1, which makes the command fail. strtol ignores any text after
      // the number.
      const long Lines = Space == std::string::npos ? -1 : std::strtol(Arg.c_str() + Space + 1, nullptr, 10);
      std::size_t I;
      const std::string Whole = Arg;
      // MessageIndex reads Arg by reference, so Arg is narrowed to the message number and restored
      // afterwards.
      Arg = Number;
      if (Lines >= 0 && MessageIndex(I)) {
        const std::string& Raw = *Drop[I].Raw;
        std::size_t End = Raw.find("\r\n\r\n");
        // End first points past the blank line, or to the end when there is none, and each step
        // moves it past one more body line. TOP 1 2 on "H\r\n\r\nl1\r\nl2\r\nl3" stops after
        // "l2\r\n".
        End = End == std::string::npos ? Raw.size() : End + 4;
        for (long L = 0; L < Lines && End < Raw.size(); ++L) {
          const std::size_t Nl = Raw.find('\n', End);
          End = Nl == std::string::npos ? Raw.size() : Nl + 1;
        }
        std::string R = "+OK top of message follows\r\n";
        // The cut is stuffed and terminated like a whole message.
        StuffInto(Raw.substr(0, End), R, static_cast<std::size_t>(-1), [] {}, !Faults.NoDotStuffing);
        Ok = SendAll(S, R.data(), R.size());
      } else {
        Ok = SendLine(S, "-ERR no such message");
      }
      Arg = Whole;
    } else if (Verb == "DELE") {
      std::size_t I;
      if (MessageIndex(I)) {
        // Only marks the message. Removal waits for QUIT, and a second DELE of the same number
        // fails in MessageIndex.
        Marked.insert(I);
        Ok = SendLine(S, "+OK marked");
      } else {
        Ok = SendLine(S, "-ERR no such message");
      }
    } else if (Verb == "RSET") {
      // Reached only after login; all marks are dropped.
      Marked.clear();
      Ok = SendLine(S, "+OK");
    } else {
      Ok = SendLine(S, "-ERR unknown command");
    }
    // A failed send ends the session without committing any marks.
    if (!Ok) return;
  }
}

}  // namespace testkit
