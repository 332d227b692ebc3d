// SmtpTestServer: scriptable loopback SMTP server (see SmtpTestServer.h).
#include "support/SmtpTestServer.h"
#include "support/Loopback.h"
#include "support/ServerStream.h"

#include <sodium.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

// Only ASCII letters change and other bytes stay as they are, so verbs and keywords compare
// without regard to case or locale.
std::string Upper(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return S;
}

// "FROM:<a@b> SIZE=1" -> "a@b" for Keyword "FROM"; false when it does not parse.
bool PathArgument(const std::string& Arg, const std::string& Keyword, std::string& Path) {
  // The keyword matches without regard to case and must be followed directly by ':'; spaces may
  // follow the colon, and the path runs from '<' to the first '>', so "to: <x@y>" gives "x@y" and
  // "FROM:<>" gives an empty path with true.
  if (Arg.size() < Keyword.size() + 1 || Upper(Arg.substr(0, Keyword.size())) != Keyword ||
      Arg[Keyword.size()] != ':')
    return false;
  std::size_t P = Keyword.size() + 1;
  while (P < Arg.size() && Arg[P] == ' ') ++P;
  if (P >= Arg.size() || Arg[P] != '<') return false;
  const auto Close = Arg.find('>', P + 1);
  if (Close == std::string::npos) return false;
  Path = Arg.substr(P + 1, Close - P - 1);
  return true;
}

// Returns the header length, line end included, and sets BodyStart just past the first empty line:
// "A: b\r\n\r\nhi" gives 6 and BodyStart 8. With no empty line both are Data.size() (all header,
// empty body); a leading empty line gives 0.
std::size_t HeaderEnd(const std::string& Data, std::size_t& BodyStart) {
  if (Data.starts_with("\r\n")) return BodyStart = 2, 0;
  if (Data.starts_with("\n")) return BodyStart = 1, 0;
  for (std::size_t P = Data.find('\n'); P != std::string::npos; P = Data.find('\n', P + 1)) {
    if (Data.compare(P + 1, 2, "\r\n") == 0) return BodyStart = P + 3, P + 1;
    if (Data.compare(P + 1, 1, "\n") == 0) return BodyStart = P + 2, P + 1;
  }
  BodyStart = Data.size();
  return Data.size();
}

// Each ReadMore grows the input buffer by up to this many bytes, which lets the data phase take
// large blocks.
constexpr std::size_t ReadSize = 64 * 1024;

// Base64 text to bytes; nullopt-like false when it is not base64.
bool FromBase64(const std::string& Text, std::string& Out) {
  // Decoded base64 is never longer than its text, so Text.size() bytes are room enough; decoding
  // uses the original alphabet with no ignored characters, and the result is trimmed to the
  // decoded length.
  Out.assign(Text.size(), '\0');
  std::size_t Length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(Out.data()), Out.size(), Text.data(), Text.size(), nullptr,
                        &Length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  Out.resize(Length);
  return true;
}

}  // namespace

std::string SmtpMessage::Header() const {
  std::size_t BodyStart;
  // HeaderEnd runs over Data again on every call; nothing is cached.
  return Data.substr(0, HeaderEnd(Data, BodyStart));
}

std::string SmtpMessage::Body() const {
  std::size_t BodyStart;
  HeaderEnd(Data, BodyStart);
  return Data.substr(BodyStart);
}

// One connection: command phase line by line, data phase in large blocks.
class SmtpTestServer::TSession {
 public:
  // The server's TLS, sign-in and delay settings are copied under the lock, so a change made while
  // this connection runs takes effect only from the next connection.
  TSession(SmtpTestServer& Server, int Fd, int Index) : FServer(Server), FStream(Fd), FIndex(Index) {
    std::lock_guard Lock(FServer.FLock);
    FMode = FServer.FTlsMode;
    FTls = FServer.FTls;
    FUser = FServer.FAuthUser;
    FPassword = FServer.FAuthPassword;
    FMechanisms = FServer.FAuthMechanisms;
    FGreetingDelay = FServer.FGreetingDelay;
  }

  // Order: delay, then the implicit TLS handshake, then the possibly scripted greeting. The loop
  // handles one buffered line per pass and reads only when no complete line is left; once silent,
  // buffered input is thrown away and reading goes on until the peer closes or the server is
  // woken.
  void Run() {
    if (FGreetingDelay.count() > 0) std::this_thread::sleep_for(FGreetingDelay);
    if (FMode == TTls::Implicit && !FStream.Accept(*FTls)) return;
    SmtpAction Greeting = SmtpAction::Reply("220 torvane-test ESMTP ready");
    FServer.Scripted("GREETING", "", Greeting);
    if (!Act(Greeting)) return;
    for (;;) {
      if (FSilent) {
        FIn.clear();
        FStart = 0;
      } else if (FInData ? DataLines() : CommandLines()) {
        if (FClosing) return;
        continue;
      }
      if (FClosing || !ReadMore()) return;
    }
  }

 private:
  // Handles the complete command lines in the buffer; true when one was handled.
  bool CommandLines() {
    // FStart marks the first unread byte of FIn; a partial line stays buffered until ReadMore
    // appends the rest.
    const auto Nl = FIn.find('\n', FStart);
    if (Nl == std::string::npos) {
      Compact();
      return false;
    }
    std::string Line = FIn.substr(FStart, Nl - FStart);
    FStart = Nl + 1;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (FAuthStep != TAuthStep::None) AuthLine(Line);
    else Command(Line);
    return true;
  }

  // Takes the content lines in the buffer; true when the end of data was met.
  bool DataLines() {
    for (;;) {
      const auto Nl = FIn.find('\n', FStart);
      if (Nl == std::string::npos) {
        Compact();
        return false;
      }
      std::size_t From = FStart;
      const std::size_t Length = Nl + 1 - FStart;
      FStart = Nl + 1;
      // ".\r\n" and ".\n" end the content; any other line starting with '.' loses that one dot, so
      // "..x\r\n" is stored as ".x\r\n" and counted as 4 bytes.
      if ((Length == 3 && FIn.compare(From, 3, ".\r\n") == 0) || (Length == 2 && FIn[From] == '.')) {
        EndOfData();
        return true;
      }
      if (FIn[From] == '.') ++From;
      const std::size_t Take = Nl + 1 - From;
      // Counted even when content is not kept, so DataSize still gives the size.
      FDataSize += Take;
      if (FKeep) FData.append(FIn, From, Take);
    }
  }

  // The consumed prefix is dropped only once no complete line remains, so a block holding many
  // lines is not shifted once per line.
  void Compact() {
    if (FStart > 0) {
      FIn.erase(0, FStart);
      FStart = 0;
    }
  }

  bool ReadMore() {
    // Waits on both the client socket and the server's wake pipe, unless the stream already holds
    // data (Pending); a readable wake pipe or a poll error ends the session.
    pollfd P[2] = {{FStream.Fd(), POLLIN, 0}, {FServer.FWake.ReadFd(), POLLIN, 0}};
    while (!FStream.Pending()) {
      const int N = ::poll(P, 2, -1);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0 || (P[1].revents & POLLIN)) return false;
      break;
    }
    const std::size_t Old = FIn.size();
    FIn.resize(Old + ReadSize);
    ssize_t Got;
    do Got = FStream.Recv(FIn.data() + Old, ReadSize);
    while (Got < 0 && errno == EINTR);
    // Shrinks the buffer back to the bytes actually received; 0 (peer closed) or an error returns
    // false.
    FIn.resize(Old + (Got > 0 ? static_cast<std::size_t>(Got) : 0));
    return Got > 0;
  }

  bool Send(std::string Text) {
    if (Text.empty()) return true;
    // A reply that already ends in '\n' is sent as given, so a multi-line scripted reply may carry
    // its own final line end.
    if (Text.back() != '\n') Text += "\r\n";
    return FStream.Send(Text);
  }

  // Sends the action's reply and applies what follows it; false ends the connection.
  bool Act(const SmtpAction& Action) {
    // An empty Send, as in Silence and DropConnection, sends nothing and counts as success.
    if (!Send(Action.Send)) return false;
    if (Action.Then == SmtpAction::TThen::Drop) return false;
    if (Action.Then == SmtpAction::TThen::Silent) FSilent = true;
    return true;
  }

  // Only a Continue action whose reply starts with 2 or 3 lets a command take effect; silence and
  // drops never do, whatever their text.
  static bool Positive(const SmtpAction& Action) {
    return Action.Then == SmtpAction::TThen::Continue && !Action.Send.empty() &&
           (Action.Send[0] == '2' || Action.Send[0] == '3');
  }

  void Record(const std::string& Line) {
    std::lock_guard Lock(FServer.FLock);
    // Lines are filed under this session's index, AUTH responses included; lines read before TLS
    // is on also go to PlainCommands.
    auto& C = FServer.FConnections[static_cast<std::size_t>(FIndex)];
    C.Commands.push_back(Line);
    if (!FStream.Secure()) C.PlainCommands.push_back(Line);
  }

  // The lines of an AUTH exchange after its first.
  void AuthLine(const std::string& Line) {
    Record(Line);
    std::string Text;
    SmtpAction Action = SmtpAction::Reply("501 5.5.2 Cannot decode response");
    // "*" cancels at any step; a decoded LOGIN username leads to the password prompt, any other
    // decoded line finishes LOGIN or PLAIN, and text that does not decode ends the exchange with
    // 501.
    if (Line == "*") {
      Action.Send = "501 5.7.0 Auth aborted";
      FAuthStep = TAuthStep::None;
    } else if (FromBase64(Line, Text)) {
      if (FAuthStep == TAuthStep::LoginUser) {
        FGivenUser = Text;
        FAuthStep = TAuthStep::LoginPass;
        Action.Send = "334 UGFzc3dvcmQ6";
      } else {
        Action.Send = FAuthStep == TAuthStep::LoginPass ? Check(FGivenUser, Text) : CheckPlain(Text);
        FAuthStep = TAuthStep::None;
      }
    } else {
      FAuthStep = TAuthStep::None;
    }
    if (!Act(Action)) FClosing = true;
  }

  std::string CheckPlain(const std::string& Response) {
    // A PLAIN response is authzid NUL user NUL password and the authzid is ignored: "\0bob\0pw"
    // gives First 0, Second 4, user "bob", password "pw". Fewer than two NULs is malformed.
    const auto First = Response.find('\0');
    const auto Second = First == std::string::npos ? First : Response.find('\0', First + 1);
    if (Second == std::string::npos) return "501 5.5.2 Malformed PLAIN response";
    return Check(Response.substr(First + 1, Second - First - 1), Response.substr(Second + 1));
  }

  std::string Check(const std::string& User, const std::string& Password) {
    if (User != FUser || Password != FPassword) return "535 5.7.8 Authentication credentials invalid";
    // The signed-in user is what later AUTH and MAIL checks look at and what accepted messages
    // report.
    FSignedIn = User;
    return "235 2.7.0 Authentication successful";
  }

  // AUTH MECHANISM [initial response]: the default answer.
  std::string Auth(const std::string& Arg) {
    // Refusals come in this order: no sign-in configured, not yet encrypted, already signed in,
    // then the mechanism checks.
    if (FUser.empty()) return "502 Command not implemented";
    if (!FStream.Secure()) return "538 5.7.11 Encryption required for requested authentication mechanism";
    if (!FSignedIn.empty()) return "503 5.5.1 Already authenticated";
    const auto Space = Arg.find(' ');
    const std::string Mechanism = Upper(Arg.substr(0, Space));
    const std::string Initial = Space == std::string::npos ? "" : Arg.substr(Space + 1);
    // Padding with spaces makes this a whole-word match: with "PLAIN LOGIN", "LOGIN" is found but
    // "LOG" is not.
    if (Mechanism.empty() || (" " + Upper(FMechanisms) + " ").find(" " + Mechanism + " ") == std::string::npos)
      return "504 5.5.4 Unrecognized authentication type";
    if (Mechanism == "LOGIN") {
      FAuthStep = TAuthStep::LoginUser;
      return "334 VXNlcm5hbWU6";
    }
    // A configured mechanism other than LOGIN or PLAIN is still refused here.
    if (Mechanism != "PLAIN") return "504 5.5.4 Unrecognized authentication type";
    // PLAIN without an initial response gets an empty 334 challenge, and the next line is taken as
    // the response.
    if (Initial.empty()) {
      FAuthStep = TAuthStep::Plain;
      return "334 ";
    }
    std::string Text;
    return FromBase64(Initial, Text) ? CheckPlain(Text) : "501 5.5.2 Cannot decode response";
  }

  void Command(const std::string& Line) {
    Record(Line);
    const auto Space = Line.find(' ');
    const std::string Verb = Upper(Line.substr(0, Space));
    // The verb is uppercased while Arg keeps its case and holds everything after the first space.
    const std::string Arg = Space == std::string::npos ? "" : Line.substr(Space + 1);

    std::string Path;
    // The default answer is chosen first, and for MAIL the STARTTLS check comes before the sign-in
    // check; Scripted may replace it, and only a positive final action applies the effects further
    // down.
    SmtpAction Action = SmtpAction::Reply("502 Command not implemented");
    if (Verb == "EHLO")
      Action.Send = std::string("250-torvane-test greets you\r\n250-8BITMIME\r\n") +
                    (FMode == TTls::StartTls && !FStream.Secure() ? "250-STARTTLS\r\n" : "") +
                    (!FUser.empty() && FStream.Secure() ? "250-AUTH " + FMechanisms + "\r\n" : "") + "250 SIZE";
    else if (Verb == "STARTTLS")
      Action.Send = FMode != TTls::StartTls ? "502 Command not implemented"
                    : FStream.Secure()      ? "503 5.5.1 TLS already active"
                                            : "220 2.0.0 Ready to start TLS";
    else if (Verb == "AUTH") Action.Send = Auth(Arg);
    else if (Verb == "HELO") Action.Send = "250 torvane-test";
    else if (Verb == "RSET" || Verb == "NOOP") Action.Send = "250 OK";
    else if (Verb == "QUIT") Action.Send = "221 Bye";
    else if (Verb == "MAIL" && FMode == TTls::StartTls && !FStream.Secure())
      Action.Send = "530 5.7.0 Must issue a STARTTLS command first";
    else if (Verb == "MAIL" && !FUser.empty() && FSignedIn.empty()) Action.Send = "530 5.7.0 Authentication required";
    else if (Verb == "MAIL") Action.Send = PathArgument(Arg, "FROM", Path) ? "250 OK" : "501 Syntax error in MAIL";
    else if (Verb == "RCPT") {
      if (!FHaveMail) Action.Send = "503 Need MAIL first";
      else Action.Send = PathArgument(Arg, "TO", Path) ? "250 OK" : "501 Syntax error in RCPT";
    } else if (Verb == "DATA") {
      // DATA is refused while the current envelope has no accepted recipient.
      Action.Send = FRcpt.empty() ? "554 No valid recipients" : "354 End data with <CR><LF>.<CR><LF>";
    }
    // Line is the whole command, verb included, and is what a rule's ArgContains is searched in.
    FServer.Scripted(Verb, Line, Action);

    const bool Ok = Positive(Action);
    // Quit is set before the reply goes out, so it is recorded even when a scripted action drops
    // the connection.
    if (Verb == "QUIT") {
      std::lock_guard Lock(FServer.FLock);
      FServer.FConnections[static_cast<std::size_t>(FIndex)].Quit = true;
    }
    if (!Act(Action)) {
      FClosing = true;
      return;
    }
    if (!Ok) return;
    // Bytes pipelined after STARTTLS came in clear and are discarded; the envelope is reset and
    // the handshake runs on the same socket, a failure ending the connection.
    if (Verb == "STARTTLS" && FMode == TTls::StartTls && !FStream.Secure()) {
      // What the client sent after STARTTLS belongs to the plain stream: dropped.
      FIn.clear();
      FStart = 0;
      Reset();
      if (!FStream.Accept(*FTls)) FClosing = true;
      return;
    }
    // EHLO, HELO, RSET and MAIL each start a fresh envelope.
    if (Verb == "EHLO" || Verb == "HELO" || Verb == "RSET") Reset();
    else if (Verb == "MAIL") {
      Reset();
      FHaveMail = true;
      FMailFrom = Path;
    } else if (Verb == "RCPT") {
      // Parsed again because Path was filled only when the default branch reached the RCPT syntax
      // check, which a script may have replaced.
      PathArgument(Arg, "TO", Path);
      FRcpt.push_back(Path);
    } else if (Verb == "DATA") {
      FInData = true;
      FData.clear();
      FDataSize = 0;
      std::lock_guard Lock(FServer.FLock);
      // The keep setting is read at each DATA, so SetKeepData reaches the next message even on an
      // open connection.
      FKeep = FServer.FKeepData;
    } else if (Verb == "QUIT") {
      FClosing = true;
    }
  }

  void EndOfData() {
    FInData = false;
    // The final "." is recorded and scripted like a command; only a positive answer stores the
    // message with its envelope, TLS state and signed-in user and wakes any waiter.
    Record(".");
    SmtpAction Action = SmtpAction::Reply("250 OK queued");
    FServer.Scripted(".", ".", Action);
    if (Positive(Action)) {
      SmtpMessage M;
      M.MailFrom = FMailFrom;
      M.RcptTo = FRcpt;
      M.Data = std::move(FData);
      M.DataSize = FDataSize;
      M.Connection = FIndex + 1;
      M.Secure = FStream.Secure();
      M.AuthUser = FSignedIn;
      std::lock_guard Lock(FServer.FLock);
      FServer.FMessages.push_back(std::move(M));
      FServer.FChanged.notify_all();
    }
    // The envelope is reset whether or not the message was accepted, before the reply is sent.
    FData.clear();
    Reset();
    if (!Act(Action)) FClosing = true;
  }

  void Reset() {
    FHaveMail = false;
    FMailFrom.clear();
    FRcpt.clear();
  }

  // Tells how the next command-phase line is read: as a command, a PLAIN response, a LOGIN
  // username or a LOGIN password.
  enum class TAuthStep { None, Plain, LoginUser, LoginPass };

  SmtpTestServer& FServer;
  TServerStream FStream;
  int FIndex;
  TTls FMode = TTls::None;
  std::shared_ptr<TServerTls> FTls;
  std::string FUser, FPassword, FMechanisms;  // sign-in required when FUser is set
  TAuthStep FAuthStep = TAuthStep::None;
  std::string FGivenUser;
  std::string FSignedIn;
  std::string FIn;
  std::size_t FStart = 0;
  // Set by a Silent action and never cleared for this connection.
  bool FSilent = false;
  // Set when the connection must end once the current reply has been handled.
  bool FClosing = false;
  bool FInData = false;
  bool FKeep = true;
  std::chrono::milliseconds FGreetingDelay{0};
  bool FHaveMail = false;
  std::string FMailFrom;
  std::vector<std::string> FRcpt;
  std::string FData;
  std::uint64_t FDataSize = 0;
};

SmtpTestServer::SmtpTestServer() {
  // The port is known before the serving thread starts, so Port() is valid as soon as the
  // constructor returns.
  FListenFd = ListenOnLoopback("SmtpTestServer", FPort).Release();
  FThread = std::thread([this] { Serve(); });
}

SmtpTestServer::~SmtpTestServer() {
  // Waking the pipe makes the blocked accept or a running session's poll return, so join does not
  // hang; the listening socket is closed only after the thread has stopped.
  FWake.Wake();
  if (FThread.joinable()) FThread.join();
  ::close(FListenFd);
}

void SmtpTestServer::Serve() {
  for (;;) {
    const int Fd = FWake.Accept(FListenFd);
    if (Fd < 0) return;
    int Index;
    {
      std::lock_guard Lock(FLock);
      FConnections.emplace_back();
      Index = static_cast<int>(FConnections.size()) - 1;
    }
    TSession(*this, Fd, Index).Run();
    ::close(Fd);
    std::lock_guard Lock(FLock);
    FConnections[static_cast<std::size_t>(Index)].Ended = true;
    ++FEnded;
    FChanged.notify_all();
  }
}

bool SmtpTestServer::Scripted(const std::string& Verb, const std::string& Line, SmtpAction& Action) {
  std::lock_guard Lock(FLock);
  // Rules are searched newest first; Times 0 means used up, a positive count is decremented on
  // each use and a negative one never runs out.
  for (auto It = FRules.rbegin(); It != FRules.rend(); ++It) {
    if (It->Times == 0 || Upper(It->Command) != Verb) continue;
    if (!It->ArgContains.empty() && Line.find(It->ArgContains) == std::string::npos) continue;
    if (It->Times > 0) --It->Times;
    Action = It->Action;
    return true;
  }
  return false;
}

void SmtpTestServer::Script(const std::string& Command, SmtpAction Action, const std::string& ArgContains,
                            int Times) {
  std::lock_guard Lock(FLock);
  FRules.push_back({Command, ArgContains, std::move(Action), Times});
}

void SmtpTestServer::EnableTls(TTls Mode, const std::string& CertFile, const std::string& KeyFile) {
  // The TLS context is built before the lock is taken; Mode None clears it.
  auto Tls = Mode == TTls::None ? nullptr : std::make_shared<TServerTls>(CertFile, KeyFile);
  std::lock_guard Lock(FLock);
  FTlsMode = Mode;
  FTls = std::move(Tls);
}

void SmtpTestServer::RequireAuth(std::string User, std::string Password, std::string Mechanisms) {
  std::lock_guard Lock(FLock);
  FAuthUser = std::move(User);
  FAuthPassword = std::move(Password);
  FAuthMechanisms = std::move(Mechanisms);
}

void SmtpTestServer::ClearScript() {
  std::lock_guard Lock(FLock);
  FRules.clear();
}

void SmtpTestServer::SetKeepData(bool Keep) {
  std::lock_guard Lock(FLock);
  FKeepData = Keep;
}

void SmtpTestServer::SetGreetingDelay(std::chrono::milliseconds Delay) {
  std::lock_guard Lock(FLock);
  FGreetingDelay = Delay;
}

std::vector<SmtpConnection> SmtpTestServer::Connections() const {
  std::lock_guard Lock(FLock);
  return FConnections;
}

std::vector<SmtpMessage> SmtpTestServer::Messages() const {
  std::lock_guard Lock(FLock);
  return FMessages;
}

std::size_t SmtpTestServer::MessageCount() const {
  std::lock_guard Lock(FLock);
  return FMessages.size();
}

int SmtpTestServer::ConnectionsEnded() const {
  std::lock_guard Lock(FLock);
  return FEnded;
}

bool SmtpTestServer::WaitMessages(std::size_t N, std::chrono::milliseconds Limit) const {
  std::unique_lock Lock(FLock);
  // wait_for with a predicate returns the predicate's value at the deadline, so a count reached
  // just in time still reports true.
  return FChanged.wait_for(Lock, Limit, [&] { return FMessages.size() >= N; });
}

bool SmtpTestServer::WaitConnectionsEnded(int N, std::chrono::milliseconds Limit) const {
  std::unique_lock Lock(FLock);
  return FChanged.wait_for(Lock, Limit, [&] { return FEnded >= N; });
}

}  // namespace testkit
