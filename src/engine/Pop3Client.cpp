// TPop3Client: the POP3 conversation of a scan run (see Pop3Client.h).
#include "engine/Pop3Client.h"

#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/MailMessage.h"

namespace {

// OnProgress is called at most once per 1 MiB received, plus once when the message ends.
constexpr std::uint64_t ProgressStep = 1024 * 1024;

// A user name or password holding a line end (or NUL) would end the command early
// and smuggle a second one onto the wire; such a value is never sent.
bool SafeArgument(std::string_view Value) {
  // The view's explicit length of 3 includes the NUL; a view built from the bare literal would
  // stop before the NUL and never search for it.
  return Value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsOk(std::string_view Line) {
  // "+OK" must stand alone or be followed by a space: "+OK 2 320" passes, "+OKAY" does not.
  return Line.size() >= 3 && Line.substr(0, 3) == "+OK" && (Line.size() == 3 || Line[3] == ' ');
}

// Gathers small pieces into large chunks for the sink; large pieces pass straight on.
class TChunker {
 public:
  explicit TChunker(const TPop3Client::TSink& Sink) : FSink(Sink) { FStage.reserve(TPop3Client::ChunkSize); }
  // With nothing staged, a piece of at least half ChunkSize goes to the sink unchanged; smaller
  // pieces collect until ChunkSize is reached.
  void Put(const char* Data, std::size_t Length) {
    if (Length == 0) return;
    if (FStage.empty() && Length >= TPop3Client::ChunkSize / 2) {
      FSink(Data, Length);
      return;
    }
    FStage.append(Data, Length);
    if (FStage.size() >= TPop3Client::ChunkSize) Flush();
  }
  // Retrieve calls this after its loop; without it the last staged bytes would never reach the
  // sink.
  void Flush() {
    if (FStage.empty()) return;
    FSink(FStage.data(), FStage.size());
    FStage.clear();
  }

 private:
  // Held by reference, so the chunker must not outlive the sink it was given.
  const TPop3Client::TSink& FSink;
  std::string FStage;
};

}  // namespace

TPop3Client::~TPop3Client() {
  Drop();
  WipePassword();
}

const char* TPop3Client::StateName(TState State) noexcept {
  switch (State) {
    case TState::Closed: return "closed";
    case TState::Greeting: return "greeting";
    case TState::User: return "USER";
    case TState::Pass: return "PASS";
    case TState::Transaction: return "transaction";
  }
  return "?";
}

void TPop3Client::SetPassword(std::string_view Password) {
  WipePassword();
  FPassword.assign(Password.data(), Password.size());
}

void TPop3Client::WipePassword() noexcept {
  if (!FPassword.empty()) sodium_memzero(FPassword.data(), FPassword.size());
  FPassword.clear();
}

// Returns the text after "+OK ", or nothing for a bare "+OK"; a refusal drops the connection and
// throws with at most 200 characters of the server's line.
std::string TPop3Client::ExpectOk(std::string_view What, timeouts::Millis Limit) {
  const std::string_view Line = FConnection.ReadLine(Limit);
  if (IsOk(Line)) return std::string(Line.size() > 4 ? Line.substr(4) : std::string_view());
  const std::string Text(Line.substr(0, std::min<std::size_t>(Line.size(), 200)));
  Drop();
  throw EPop3Error("POP3 server refused " + std::string(What) + ": " + Text);
}

// Shown names the command in a refusal, so the text sent need not appear in the error.
std::string TPop3Client::Command(std::string_view Line, std::string_view Shown, timeouts::Millis Limit) {
  FConnection.Write(Line, Limit);
  FConnection.Write("\r\n", Limit);
  FConnection.Flush(Limit);
  return ExpectOk(Shown, Limit);
}

void TPop3Client::RequireTransaction(const char* What) const {
  if (FState != TState::Transaction || !FConnection.Connected())
    throw EPop3Error(std::string("POP3 ") + What + " without a session (state " + StateName(FState) + ")");
}

void TPop3Client::Connect() {
  // Any earlier session is aborted first; Wipe clears the password whether Login succeeds or
  // throws, so SetPassword is needed again before each Connect.
  Drop();
  struct TWipeOnExit {
    TPop3Client& C;
    ~TWipeOnExit() { C.WipePassword(); }
  } Wipe{*this};

  try {
    Login();
  } catch (...) {
    Drop();
    throw;
  }
}

void TPop3Client::Login() {
  if (!SafeArgument(Username) || !SafeArgument(FPassword))
    throw EPop3Error("POP3 user name or password holds a line end; not sent");
  FState = TState::Greeting;
  FConnection.SetMaxLineLength(MaxStatusLine);
  FConnection.Connect(Host, Port, Timeouts.Connect);
  ExpectOk("the connection (greeting)", Timeouts.Greeting);

  FState = TState::User;
  Command("USER " + Username, "USER", Timeouts.Reply);

  FState = TState::Pass;
  std::string Line;
  // Reserving the exact length keeps the appends from reallocating, which would leave a copy of
  // the password in a freed buffer; FPassword is wiped before the send and the line after it on
  // both paths.
  Line.reserve(5 + FPassword.size() + 2);
  Line.append("PASS ").append(FPassword).append("\r\n");
  WipePassword();
  try {
    FConnection.WriteSecret(Line, Timeouts.Reply);
  } catch (...) {
    sodium_memzero(Line.data(), Line.size());
    throw;
  }
  sodium_memzero(Line.data(), Line.size());
  ExpectOk("PASS", Timeouts.Reply);
  FState = TState::Transaction;
}

// A peer that has closed is noticed here and dropped, so later calls find the state Closed.
bool TPop3Client::Connected() {
  if (FState != TState::Transaction || !FConnection.Connected()) return false;
  if (FConnection.PeerClosed()) {
    Drop();
    return false;
  }
  return true;
}

int TPop3Client::CheckMessages() {
  RequireTransaction("STAT");
  const std::string Text = Command("STAT", "STAT", Timeouts.Reply);
  // "+OK nn mm": the count is the first number.
  long long Count = -1;
  // Example: "+OK 12 3456" gives Text "12 3456" and a count of 12; no leading digit leaves -1 and
  // a count past INT_MAX stops the loop, and both are refused.
  std::size_t I = 0;
  while (I < Text.size() && Text[I] == ' ') ++I;
  if (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') {
    Count = 0;
    for (; I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I) {
      Count = Count * 10 + (Text[I] - '0');
      if (Count > INT_MAX) break;
    }
  }
  if (Count < 0 || Count > INT_MAX) {
    Drop();
    throw EPop3Error("POP3 server gave an unreadable STAT answer");
  }
  return static_cast<int>(Count);
}

void TPop3Client::Retrieve(int Number, const TSink& Sink) {
  RequireTransaction("RETR");
  const std::string Verb = "RETR " + std::to_string(Number);
  Command(Verb, Verb, Timeouts.Reply);

  FConnection.SetMaxLineLength(MaxMessageLine);
  TChunker Out(Sink);
  std::uint64_t Octets = 0;
  std::uint64_t NextReport = ProgressStep;
  for (;;) {
    const std::string_view B = FConnection.Buffered();
    const char* const Base = B.data();
    const std::size_t Size = B.size();
    std::size_t Pos = 0;       // start of the line being looked at
    std::size_t RunStart = 0;  // bytes [RunStart, Pos) pass on unchanged
    bool Done = false;
    // Bytes pass on in runs straight from the connection's buffer, cut only at a stuffed dot, a
    // lone LF or the end line, so most data is copied once.
    while (Pos < Size) {
      const std::size_t LineStart = Pos;
      std::size_t ContentStart = LineStart;
      if (Base[Pos] == '.') {
        // "." alone on a line ends the message; any other leading dot is stuffing.
        if (Pos + 1 >= Size) break;
        const char Next = Base[Pos + 1];
        if (Next == '\n' || (Next == '\r' && Pos + 2 < Size && Base[Pos + 2] == '\n')) {
          Out.Put(Base + RunStart, LineStart - RunStart);
          Pos += Next == '\n' ? 2 : 3;
          RunStart = Pos;
          Done = true;
          break;
        }
        if (Next == '\r' && Pos + 2 >= Size) break;
        ContentStart = LineStart + 1;
      }
      const void* Hit = std::memchr(Base + ContentStart, '\n', Size - ContentStart);
      if (!Hit) break;
      const auto Nl = static_cast<std::size_t>(static_cast<const char*>(Hit) - Base);
      if (Nl - LineStart > MaxMessageLine) {
        Drop();
        throw ENetError("Line too long");
      }
      if (ContentStart != LineStart) {
        Out.Put(Base + RunStart, LineStart - RunStart);
        RunStart = ContentStart;
      }
      // The Nl == ContentStart test keeps an empty line from reading the previous line's byte;
      // "abc\n" passes "abc" then CR LF, while "abc\r\n" stays inside the run.
      if (Nl == ContentStart || Base[Nl - 1] != '\r') {
        // A lone LF: pass CR LF on.
        Out.Put(Base + RunStart, Nl - RunStart);
        Out.Put("\r\n", 2);
        RunStart = Nl + 1;
      }
      Pos = Nl + 1;
    }
    // [RunStart, Pos) is whole lines still to pass on; from Pos on an unfinished line
    // stays in the connection's buffer until more arrives.
    if (RunStart < Pos) Out.Put(Base + RunStart, Pos - RunStart);
    // Only whole lines are consumed; bytes after Pos come back at the start of the next
    // Buffered().
    FConnection.Consume(Pos);
    Octets += Pos;
    FOctetsRetrieved += Pos;
    if (Done) break;
    // An unfinished line longer than MaxMessageLine plus room for CR LF is refused here, so the
    // buffer does not keep growing while it waits for an LF.
    if (Size - Pos > MaxMessageLine + 2) {
      Drop();
      throw ENetError("Line too long");
    }
    if (OnProgress && Octets >= NextReport) {
      OnProgress(Octets);
      NextReport = Octets + ProgressStep;
    }
    FConnection.Fill(Timeouts.DataBlock);
  }
  Out.Flush();
  // The status line bound is restored for the replies that follow.
  FConnection.SetMaxLineLength(MaxStatusLine);
  if (OnProgress) OnProgress(Octets);
}

void TPop3Client::Retrieve(int Number, TMailMessage& Message) {
  Message.BeginLoad();
  Retrieve(Number, [&Message](const char* Data, std::size_t Length) { Message.Append(Data, Length); });
  Message.EndLoad();
}

// DELE only marks the message; a POP3 server removes marked messages when the session ends with
// QUIT.
void TPop3Client::Delete(int Number) {
  RequireTransaction("DELE");
  const std::string Verb = "DELE " + std::to_string(Number);
  Command(Verb, Verb, Timeouts.Reply);
}

// The QUIT reply is not read and a failed write is ignored; the state becomes Closed and the
// password is wiped in every case.
void TPop3Client::Quit() noexcept {
  if (FConnection.Connected()) {
    try {
      FConnection.Write("QUIT\r\n", Timeouts.Reply);
    } catch (...) {
      // the connection is gone already; nothing more to end
    }
    FConnection.Close(Timeouts.Reply);
  }
  FState = TState::Closed;
  WipePassword();
}

// Aborting without QUIT skips the session's update step, so a POP3 server keeps the messages
// marked by DELE.
void TPop3Client::Drop() noexcept {
  FConnection.Abort();
  FState = TState::Closed;
}
