// TPop3Client: the POP3 conversation of a scan run (see Pop3Client.h).
#include "engine/pop3/Pop3Client.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/message/HeaderMark.h"
#include "engine/message/MailMessage.h"
#include "platform/Base64.h"

namespace {

constexpr std::uint64_t ProgressStep = 1024 * 1024;

// A user name or password holding a line end (or NUL) would end the command early
// and smuggle a second one onto the wire; such a value is never sent.
bool SafeArgument(std::string_view Value) {
  return Value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "1048576 octets", or "100 MB" for a whole number of MB (1 MB = 1024 x 1024 octets).
std::string SizeText(std::uint64_t Octets) {
  constexpr std::uint64_t MB = 1024 * 1024;
  if (Octets >= MB && Octets % MB == 0) return std::to_string(Octets / MB) + " MB";
  return std::to_string(Octets) + " octets";
}

// Reads an unsigned decimal number at Pos (blanks before it skipped); false when there
// is none or it does not fit.
bool ReadNumber(std::string_view Text, std::size_t& Pos, std::uint64_t& Value) {
  while (Pos < Text.size() && Text[Pos] == ' ') ++Pos;
  if (Pos >= Text.size() || Text[Pos] < '0' || Text[Pos] > '9') return false;
  Value = 0;
  for (; Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9'; ++Pos) {
    const auto Digit = static_cast<std::uint64_t>(Text[Pos] - '0');
    if (Value > (UINT64_MAX - Digit) / 10) return false;
    Value = Value * 10 + Digit;
  }
  return true;
}

// A SASL XOAUTH2 user name or token holding a line end, NUL or the field separator
// \x01 would change what the server reads; such a value is never sent.
bool SafeSaslArgument(std::string_view Value) {
  return SafeArgument(Value) && Value.find('\x01') == std::string_view::npos;
}

// The reason in a server's XOAUTH2 challenge: base64 of a JSON object such as
// {"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"}. Bounded and
// free of control characters; the raw text when it is not such an object.
std::string XOAuth2ErrorText(std::string_view Challenge) {
  std::string Text;
  if (const auto Decoded = platform::Base64Decode(Challenge, platform::TBase64::Standard, " \t")) {
    const auto Doc = nlohmann::json::parse(*Decoded, nullptr, false);
    if (!Doc.is_discarded() && Doc.is_object()) {
      for (const auto& [Key, Value] : Doc.items()) {
        if (!Text.empty()) Text += ", ";
        Text += Key + " " + (Value.is_string() ? Value.get<std::string>() : Value.dump());
      }
    } else {
      Text = *Decoded;
    }
  } else {
    Text = std::string(Challenge);
  }
  return diagnostics::Printable(Text, 300, ' ');
}

// True when a CAPA line names the capability Name (upper case), whatever its case and
// arguments.
bool IsCapability(std::string_view Line, std::string_view Name) {
  const std::string_view Word = Line.substr(0, Line.find(' '));
  return Word.size() == Name.size() && std::equal(Word.begin(), Word.end(), Name.begin(), [](char A, char B) {
           return std::toupper(static_cast<unsigned char>(A)) == B;
         });
}

// How a refused command is told: What, and the server's reply cleaned for display.
std::string RefusedText(std::string_view What, const std::string& Reply) {
  return "POP3 server refused " + std::string(What) + ": " + Reply;
}

bool IsOk(std::string_view Line) {
  return Line.size() >= 3 && Line.substr(0, 3) == "+OK" && (Line.size() == 3 || Line[3] == ' ');
}

// A POP3 status line (or the "+" of a SASL exchange): what may follow a message.
bool IsStatus(std::string_view Line) {
  return Line.substr(0, 3) == "+OK" || Line.substr(0, 4) == "-ERR" || Line == "+" || Line.substr(0, 2) == "+ ";
}

// The octet count a RETR reply gives ("+OK 1234 octets"); 0 when it gives none.
std::uint64_t OctetCount(std::string_view Text) {
  std::size_t Pos = 0;
  std::uint64_t Count = 0;
  if (!ReadNumber(Text, Pos, Count)) return 0;
  std::string_view Rest = Text.substr(Pos);
  while (!Rest.empty() && Rest.front() == ' ') Rest.remove_prefix(1);
  std::string Word(Rest.substr(0, 5));
  for (char& C : Word) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Word == "octet" ? Count : 0;
}

// Gathers small pieces into large chunks for the sink; large pieces pass straight on.
class TChunker {
 public:
  explicit TChunker(const TPop3Client::TSink& Sink) : FSink(Sink) { FStage.reserve(TPop3Client::ChunkSize); }
  void Put(const char* Data, std::size_t Length) {
    if (Length == 0) return;
    if (FStage.empty() && Length >= TPop3Client::ChunkSize / 2) {
      FSink(Data, Length);
      return;
    }
    FStage.append(Data, Length);
    if (FStage.size() >= TPop3Client::ChunkSize) Flush();
  }
  void Flush() {
    if (FStage.empty()) return;
    FSink(FStage.data(), FStage.size());
    FStage.clear();
  }

 private:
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
    case TState::Capa: return "CAPA";
    case TState::Stls: return "STLS";
    case TState::User: return "USER";
    case TState::Pass: return "PASS";
    case TState::XOAuth2: return "AUTH XOAUTH2";
    case TState::XOAuth2Response: return "XOAUTH2 response";
    case TState::Verify: return "first STAT";
    case TState::Transaction: return "transaction";
  }
  return "?";
}

void TPop3Client::SetPassword(std::string_view Password) {
  WipePassword();
  FPassword.assign(Password.data(), Password.size());
}

void TPop3Client::SetAccessToken(std::string_view Token) {
  WipePassword();
  FAccessToken.assign(Token.data(), Token.size());
}

void TPop3Client::WipePassword() noexcept {
  if (!FPassword.empty()) sodium_memzero(FPassword.data(), FPassword.size());
  FPassword.clear();
  if (!FAccessToken.empty()) sodium_memzero(FAccessToken.data(), FAccessToken.size());
  FAccessToken.clear();
}

std::string_view TPop3Client::ReadStatus(std::string_view What, timeouts::Millis Limit) {
  // A reply after the first of a flight is due at once from a server that pipelines;
  // one that threw the rest of the flight away never sends it.
  const bool StallBound = !FFlights.empty() && FFlightReplies > 0 && Timeouts.PipelineStall < Limit;
  const auto Started = std::chrono::steady_clock::now();
  std::string_view Line;
  try {
    Line = FConnection.ReadLine(StallBound ? Timeouts.PipelineStall : Limit);
  } catch (const ENetError& E) {
    if (StallBound && std::chrono::steady_clock::now() - Started >= Timeouts.PipelineStall) {
      Drop();
      throw EPop3PipelineStalled(
          "POP3 server answered the first command of a pipelined flight but not " + std::string(What) + " within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Timeouts.PipelineStall).count()) +
          " s: it lists PIPELINING but does not answer commands sent ahead");
    }
    throw ENetError(std::string(What) + ": " + E.what());
  }
  if (!FFlights.empty() && ++FFlightReplies >= FFlights.front()) {
    FFlights.pop_front();
    FFlightReplies = 0;
  }
  if (OnTrace) Trace("S: " + diagnostics::Printable(Line, 1000));
  if (FUnconfirmed != 0) {
    // The first status line after a message says the message ended where the server
    // meant it to.
    const int Before = FUnconfirmed;
    if (!IsStatus(Line)) {
      const std::string Text = diagnostics::Printable(Line, 200);
      Drop();
      throw EPop3OutOfStep("POP3 server's answer to " + std::string(What) + " is not a status line (\"" + Text +
                               "\"): its replies are out of step, and message " + std::to_string(Before) +
                               " may not have arrived whole",
                           Before);
    }
    FUnconfirmed = 0;
  }
  return Line;
}

void TPop3Client::EndFlight() noexcept {
  if (FQueued == 0) return;
  FFlights.push_back(FQueued);
  FQueued = 0;
}

void TPop3Client::SendLine(std::string_view Line, std::string_view What) {
  FConnection.BeginStep(Timeouts.Reply);
  QueueLine(Line, What);
  FlushLines(What);
}

void TPop3Client::QueueLine(std::string_view Line, std::string_view What) {
  if (OnTrace) Trace("C: " + diagnostics::Printable(Line, 1000));
  try {
    FConnection.Write(std::string(Line) + "\r\n", Timeouts.Reply);
  } catch (const ENetError& E) {
    throw ENetError(std::string(What) + ": " + E.what());
  }
  ++FQueued;
}

void TPop3Client::FlushLines(std::string_view What) {
  try {
    FConnection.Flush(Timeouts.Reply);
  } catch (const ENetError& E) {
    throw ENetError(std::string(What) + ": " + E.what());
  }
  EndFlight();
}

std::string TPop3Client::ExpectOk(std::string_view What, timeouts::Millis Limit) {
  const std::string_view Line = ReadStatus(What, Limit);
  if (IsOk(Line)) return std::string(Line.size() > 4 ? Line.substr(4) : std::string_view());
  const std::string Text = diagnostics::Printable(Line, 200);
  Drop();
  throw EPop3Error(RefusedText(What, Text));
}

std::string TPop3Client::Command(std::string_view Line, std::string_view Shown) {
  // The command, its reply and (RETR) the message it brings form one step.
  SendLine(Line, Shown);
  return ExpectOk(Shown, Timeouts.Reply);
}

void TPop3Client::RequireTransaction(const char* What) const {
  if ((FState != TState::Transaction && FState != TState::Verify) || !FConnection.Connected())
    throw EPop3Error(std::string("POP3 ") + What + " without a session (state " + StateName(FState) + ")");
}

void TPop3Client::Connect() try {
  Drop();
  FRefusedDeletes.clear();
  FEndError = nullptr;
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
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

void TPop3Client::Login() {
  if (AuthMethod == TAuthMethod::XOAuth2) {
    if (!SafeSaslArgument(Username) || !SafeSaslArgument(FAccessToken))
      throw EPop3Error("POP3 user name or access token holds a control character; not sent");
    if (FAccessToken.empty()) throw EPop3Error("No access token for the XOAUTH2 sign-in");
    // A bearer token is as good as the password for the hour it lives: never in clear text
    // across a network.
    if (Security == TTransportSecurity::Plain && !IsLoopbackHost(Host))
      throw EPop3Error("An OAuth2 access token is sent only over TLS: set Pop3Security to 2 (implicit TLS, port 995) "
                       "or 1 (STLS); nothing sent");
  } else if (!SafeArgument(Username) || !SafeArgument(FPassword)) {
    throw EPop3Error("POP3 user name or password holds a line end; not sent");
  }
  FState = TState::Greeting;
  FConnection.SetMaxLineLength(MaxStatusLine);
  FConnection.Connect(Host, Port, Timeouts.Connect);
  if (Security == TTransportSecurity::ImplicitTls) StartTls();
  FConnection.BeginStep(Timeouts.Greeting);
  ExpectOk("the connection (greeting)", Timeouts.Greeting);
  if (Security == TTransportSecurity::StartTls) UpgradeToTls();
  if (Security != TTransportSecurity::Plain && !FConnection.Secure())
    throw EPop3Error("POP3 session with " + Host + " is not secure; nothing sent");
  // Before the sign-in, so that a server offering PIPELINING gets it in one round trip.
  FState = TState::Capa;
  FConnection.BeginStep(Timeouts.Reply);
  const std::optional<TCapabilities> Offered = AskCapabilities();
  FPipelining = AllowPipelining && Offered && Offered->Pipelining;
  if (AuthMethod == TAuthMethod::XOAuth2) {
    LoginXOAuth2();
    return;
  }

  FState = TState::User;
  FConnection.BeginStep(Timeouts.Reply);
  if (FPipelining) {
    QueueLine("USER " + Username, "USER");
  } else {
    Command("USER " + Username, "USER");
    FState = TState::Pass;
    FConnection.BeginStep(Timeouts.Reply);
  }

  std::string Line;
  Line.reserve(5 + FPassword.size() + 2);
  Line.append("PASS ").append(FPassword).append("\r\n");
  WipePassword();
  Trace("C: PASS " + std::string(diagnostics::MaskedSecret));
  SendSecretLine(Line, "PASS");
  // Nothing goes out behind PASS until it is answered: some servers hand the
  // connection to another process once the sign-in succeeds and throw away whatever
  // arrived behind it.
  if (FPipelining) {
    ExpectOk("USER", Timeouts.Reply);
    FState = TState::Pass;
    FConnection.BeginStep(Timeouts.Reply);
  }
  ExpectOk("PASS", Timeouts.Reply);
  FState = TState::Transaction;
}

std::optional<TPop3Client::TCapabilities> TPop3Client::AskCapabilities() {
  QueueLine("CAPA");
  FlushLines("CAPA");
  if (!IsOk(ReadStatus("CAPA", Timeouts.Reply))) return std::nullopt;
  TCapabilities Listed;
  for (int Lines = 0;; ++Lines) {
    const std::string_view Line = ReadListingLine("CAPA");
    if (Line == ".") break;
    if (Lines >= MaxCapabilityLines) {
      Drop();
      throw EPop3Error("POP3 server " + Host + " sent too long a CAPA answer");
    }
    if (IsCapability(Line, "STLS")) Listed.Stls = true;
    if (IsCapability(Line, "PIPELINING")) Listed.Pipelining = true;
  }
  return Listed;
}

void TPop3Client::SendSecretLine(std::string& Line, std::string_view What) {
  try {
    FConnection.WriteSecret(Line, Timeouts.Reply);
  } catch (const ENetError& E) {
    sodium_memzero(Line.data(), Line.size());
    throw ENetError(std::string(What) + ": " + E.what());
  } catch (...) {
    sodium_memzero(Line.data(), Line.size());
    throw;
  }
  sodium_memzero(Line.data(), Line.size());
  ++FQueued;
  EndFlight();
}

void TPop3Client::LoginXOAuth2() {
  FState = TState::XOAuth2;
  SendLine("AUTH XOAUTH2", "AUTH XOAUTH2");
  {
    const std::string_view Line = ReadStatus("AUTH XOAUTH2", Timeouts.Reply);
    if (Line != "+" && Line.substr(0, 2) != "+ ") {
      const std::string Text = diagnostics::Printable(Line, 200);
      Drop();
      throw EPop3AuthError("POP3 server refused AUTH XOAUTH2: " + Text);
    }
  }

  FState = TState::XOAuth2Response;
  std::string Sasl;
  Sasl.reserve(Username.size() + FAccessToken.size() + 32);
  Sasl.append("user=").append(Username).append("\x01" "auth=Bearer ").append(FAccessToken).append("\x01\x01");
  WipePassword();
  std::string Line = platform::Base64Encode(Sasl, platform::TBase64::Standard, 2);
  sodium_memzero(Sasl.data(), Sasl.size());
  Line.append("\r\n");
  Trace("C: " + std::string(diagnostics::MaskedSecret));
  FConnection.BeginStep(Timeouts.Reply);
  SendSecretLine(Line, "XOAUTH2");

  const std::string_view Reply = ReadStatus("XOAUTH2", Timeouts.Reply);
  if (IsOk(Reply)) {
    FState = TState::Verify;
    return;
  }
  std::string Reason;
  if (Reply == "+" || Reply.substr(0, 2) == "+ ") {
    // The error challenge: answer it with an empty line; the server then ends the
    // exchange with "-ERR".
    Reason = XOAuth2ErrorText(Reply.size() > 2 ? Reply.substr(2) : std::string_view());
    SendLine("", "XOAUTH2");
    const std::string_view Final = ReadStatus("XOAUTH2", Timeouts.Reply);
    const std::string FinalText = diagnostics::Printable(Final, 200);
    if (!FinalText.empty()) Reason += " (" + FinalText + ")";
  } else {
    Reason = diagnostics::Printable(Reply, 200);
  }
  Drop();
  throw EPop3AuthError("POP3 server refused the XOAUTH2 sign-in: " + Reason);
}

void TPop3Client::StartTls() {
  FConnection.StartTls(Tls, Host, Port, Timeouts.Greeting, OnTrace);
}

void TPop3Client::UpgradeToTls() {
  FState = TState::Capa;
  FConnection.BeginStep(Timeouts.Reply);
  const std::string NoStls = "POP3 server " + Host + " does not offer STLS";
  const std::string Fix = "; nothing was sent: use Pop3Security=2 (implicit TLS, port 995) if the server has it";
  const std::optional<TCapabilities> Offered = AskCapabilities();
  if (!Offered) throw EPop3Error(NoStls + " (it refused CAPA)" + Fix);
  if (!Offered->Stls) throw EPop3Error(NoStls + Fix);
  FState = TState::Stls;
  Command("STLS", "STLS");
  StartTls();
}

bool TPop3Client::Connected() {
  if ((FState != TState::Transaction && FState != TState::Verify) || !FConnection.Connected()) return false;
  if (FConnection.PeerClosed()) {
    Drop();
    return false;
  }
  return true;
}

int TPop3Client::CheckMessages() try {
  RequireTransaction("STAT");
  SendLine("STAT", "STAT");
  return ReadStat();
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

int TPop3Client::ReadStat() {
  std::string Text;
  FConnection.BeginStep(Timeouts.Reply);
  if (FState == TState::Verify) {
    try {
      Text = ExpectOk("STAT", Timeouts.Reply);
    } catch (const EPop3Error& E) {
      throw EPop3AuthError(std::string("POP3 server refused the mailbox right after the XOAUTH2 sign-in (the token "
                                       "may belong to another user or lack the mail scope): ") +
                           E.what());
    }
    FState = TState::Transaction;
  } else {
    Text = ExpectOk("STAT", Timeouts.Reply);
  }
  // "+OK nn mm": the count is the first number.
  long long Count = -1;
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

TPop3Client::TMailboxListing TPop3Client::ListMailbox() try {
  RequireTransaction("STAT");
  // With PIPELINING the three go out at once.
  const bool AllAtOnce = FPipelining;
  FConnection.BeginStep(Timeouts.Reply);
  QueueLine("STAT");
  if (AllAtOnce) {
    QueueLine("UIDL");
    QueueLine("LIST");
  }
  FlushLines("STAT");
  TMailboxListing Listing;
  Listing.Count = ReadStat();
  if (!AllAtOnce && Listing.Count < 1) return Listing;  // an empty mailbox needs neither
  if (AllAtOnce ? ReadListingStatus("UIDL") : BeginListing("UIDL")) Listing.Ids = ReadUniqueIds(Listing.Count);
  if (AllAtOnce ? ReadListingStatus("LIST") : BeginListing("LIST")) Listing.Sizes = ReadMessageSizes(Listing.Count);
  return Listing;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

std::uint64_t TPop3Client::MessageSize(int Number) try {
  RequireTransaction("LIST");
  const std::string Verb = "LIST " + std::to_string(Number);
  const std::string Text = Command(Verb, Verb);
  // "+OK k size"
  std::size_t Pos = 0;
  std::uint64_t Listed = 0, Size = 0;
  if (!ReadNumber(Text, Pos, Listed) || Listed != static_cast<std::uint64_t>(Number) || !ReadNumber(Text, Pos, Size)) {
    Drop();
    throw EPop3Error("POP3 server gave an unreadable answer to " + Verb);
  }
  return Size;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

bool TPop3Client::BeginListing(std::string_view Verb) {
  RequireTransaction(std::string(Verb).c_str());
  SendLine(Verb, Verb);
  return ReadListingStatus(Verb);
}

bool TPop3Client::ReadListingStatus(std::string_view Verb) {
  FConnection.BeginStep(Timeouts.Reply);
  const std::string_view Status = ReadStatus(Verb, Timeouts.Reply);
  if (IsOk(Status)) return true;
  if (Status.substr(0, 4) == "-ERR") return false;
  const std::string Text = diagnostics::Printable(Status, 200);
  Drop();
  throw EPop3Error("POP3 server gave an unreadable " + std::string(Verb) + " answer: " + Text);
}

std::string_view TPop3Client::ReadListingLine(std::string_view Verb) {
  std::string_view Line;
  try {
    Line = FConnection.ReadLine(Timeouts.Reply);
  } catch (const ENetError& E) {
    throw ENetError(std::string(Verb) + ": " + E.what());
  }
  if (OnTrace) Trace("S: " + diagnostics::Printable(Line, 1000));
  return Line;
}

std::optional<std::vector<std::uint64_t>> TPop3Client::MessageSizes(int Count) try {
  if (!BeginListing("LIST")) return std::nullopt;  // LIST k per message then
  return ReadMessageSizes(Count);
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

std::optional<std::vector<std::uint64_t>> TPop3Client::ReadMessageSizes(int Count) {
  const std::size_t Messages = static_cast<std::size_t>(std::max(Count, 0));
  std::vector<std::uint64_t> Sizes(Messages);
  std::vector<bool> Listed(Messages, false);
  bool Matches = true;  // every line names a message 1..Count once, with a size
  for (std::size_t Lines = 0;; ++Lines) {
    const std::string_view Line = ReadListingLine("LIST");
    if (Line == ".") break;
    if (Lines >= Messages + MaxExtraListLines) {
      Drop();
      throw EPop3Error("POP3 server's LIST answer lists far more messages than STAT");
    }
    std::size_t Pos = 0;
    std::uint64_t Number = 0, Size = 0;
    if (!ReadNumber(Line, Pos, Number) || Number < 1 || Number > Messages || Listed[Number - 1] ||
        !ReadNumber(Line, Pos, Size)) {
      Matches = false;
      continue;
    }
    Listed[Number - 1] = true;
    Sizes[Number - 1] = Size;
  }
  if (!Matches || std::find(Listed.begin(), Listed.end(), false) != Listed.end()) return std::nullopt;
  return Sizes;
}

void TPop3Client::Retrieve(int Number, const TSink& Sink) { Retrieve(Number, MessageSize(Number), Sink); }

void TPop3Client::RefuseOversize(int Number, std::uint64_t Announced) const {
  if (MaxMessageSize != 0 && Announced > MaxMessageSize)
    throw EMessageRefused("Message " + std::to_string(Number) +
                          " is larger than the maximum message size (MaxMessageSize) of " + SizeText(MaxMessageSize) +
                          ": the server announces " + std::to_string(Announced) + " octets");
}

void TPop3Client::ReadMessage(int Number, std::uint64_t Announced, const TSink& Sink, TContent Kind,
                              std::uint64_t Counted) {
  const std::string Name = "Message " + std::to_string(Number);
  const std::string Verb = (Kind == TContent::Top ? "TOP " : "RETR ") + std::to_string(Number);
  std::uint64_t Limit = AllowedSize(Announced);
  std::string Bound = "the size the server announced for it (" + std::to_string(Announced) + " octets)";
  if (MaxMessageSize != 0 && MaxMessageSize < Limit) {
    Limit = MaxMessageSize;
    Bound = "the maximum message size (MaxMessageSize) of " + SizeText(MaxMessageSize);
  }
  FConnection.SetMaxLineLength(MaxMessageLine);
  TChunker Out(Sink);
  std::uint64_t Octets = 0;
  std::uint64_t Stuffing = 0;  // dots removed, and the terminating line: not content
  std::uint64_t LoneLf = 0;    // line ends one octet shorter than the CR LF a server counts
  std::uint64_t NextReport = ProgressStep;
  for (;;) {
    const std::string_view B = FConnection.Buffered();
    const char* const Base = B.data();
    const std::size_t Size = B.size();
    std::size_t Pos = 0;       // start of the line being looked at
    std::size_t RunStart = 0;  // bytes [RunStart, Pos) pass on unchanged
    bool Done = false;
    while (Pos < Size) {
      const std::size_t LineStart = Pos;
      std::size_t ContentStart = LineStart;
      if (Base[Pos] == '.') {
        // "." alone on a line ends the message; any other leading dot is stuffing.
        if (Pos + 1 >= Size) break;
        const char Next = Base[Pos + 1];
        if (Next == '\n' || (Next == '\r' && Pos + 2 < Size && Base[Pos + 2] == '\n')) {
          Out.Put(Base + RunStart, LineStart - RunStart);
          Stuffing += Next == '\n' ? 2 : 3;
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
        Stuffing += 1;
      }
      if (Nl == ContentStart || Base[Nl - 1] != '\r') {
        // A lone LF: pass CR LF on.
        ++LoneLf;
        Out.Put(Base + RunStart, Nl - RunStart);
        Out.Put("\r\n", 2);
        RunStart = Nl + 1;
      } else if (Nl - ContentStart >= 2 && Base[Nl - 2] == '\r') {
        // CR CR LF (and longer runs of CR before LF): one line end. Servers that add a
        // CR to every LF serve a message stored with CR LF line ends this way; read as
        // a stray CR, the blank line after the header would be lost.
        std::size_t FirstCr = Nl - 2;
        while (FirstCr > ContentStart && Base[FirstCr - 1] == '\r') --FirstCr;
        Out.Put(Base + RunStart, FirstCr - RunStart);
        Out.Put("\r\n", 2);
        RunStart = Nl + 1;
      }
      Pos = Nl + 1;
    }
    // [RunStart, Pos) is whole lines still to pass on; from Pos on an unfinished line
    // stays in the connection's buffer until more arrives.
    if (RunStart < Pos) Out.Put(Base + RunStart, Pos - RunStart);
    FConnection.Consume(Pos);
    Octets += Pos;
    FOctetsRetrieved += Pos;
    if (Octets - Stuffing > Limit) {
      // Whatever was handed on goes no further: the caller gets the error, not a message.
      Drop();
      throw EMessageTooLarge(Name + " grew past " + Bound + ": more than " + std::to_string(Limit) +
                             " octets received; retrieval broken off");
    }
    if (Done) break;
    if (Size - Pos > MaxMessageLine + 2) {
      Drop();
      throw ENetError("Line too long");
    }
    if (OnProgress && Octets >= NextReport) {
      OnProgress(Octets);
      NextReport = Octets + ProgressStep;
    }
    try {
      FConnection.Fill(Timeouts.DataBlock);
    } catch (const ENetError& E) {
      throw ENetError(Verb + " (message content): " + E.what());
    }
  }
  Out.Flush();
  if (OnTrace) {
    Trace("S: <message content, " + std::to_string(Octets) + " octets>");
    Trace("S: .");
  }
  FConnection.SetMaxLineLength(MaxStatusLine);
  if (Kind == TContent::Message) {
    // Far less than announced is not this message: an answer of its own came where the
    // message was due, or a "." line the server did not stuff ended it early.
    const std::uint64_t Content = Octets - Stuffing;
    const std::uint64_t AsCounted = Content + LoneLf;
    auto Short = [AsCounted](std::uint64_t Expected, std::uint64_t Margin) { return AsCounted + Margin < Expected; };
    const bool ShortOfList = Short(Announced, ShortfallAllowed(Announced));
    if (ShortOfList || (Counted != 0 && Short(Counted, Counted / 64 + 64))) {
      Drop();
      throw EPop3OutOfStep(Name + " is far shorter than announced: " + std::to_string(Content) +
                               " octets arrived, the server announced " +
                               std::to_string(ShortOfList ? Announced : Counted) + " (" +
                               (ShortOfList ? "LIST" : "the RETR reply") +
                               "); it is not taken as that message (the server's replies are out of step, or it "
                               "cut the message short)",
                           0);
    }
    FUnconfirmed = Number;
  }
  if (OnProgress) OnProgress(Octets);
}

std::string TPop3Client::Retrieve(int Number, TMailMessage& Message) {
  return Retrieve(Number, MessageSize(Number), Message);
}

std::string TPop3Client::Retrieve(int Number, std::uint64_t Announced, TMailMessage& Message) try {
  THeaderMark Mark;
  Message.BeginLoad();
  Retrieve(Number, Announced, [&Message, &Mark](const char* Data, std::size_t Length) {
    Message.Append(Data, Length);
    Mark.Put(Data, Length);
  });
  Message.EndLoad();
  return Mark.Result();
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

bool TPop3Client::ReadCapabilities() try {
  RequireTransaction("CAPA");
  if (!AllowPipelining) return false;
  if (FPipelining) return true;  // listed before the sign-in, so listed now (RFC 2449)
  FConnection.BeginStep(Timeouts.Reply);
  const std::optional<TCapabilities> Offered = AskCapabilities();
  FPipelining = Offered && Offered->Pipelining;
  return FPipelining;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

void TPop3Client::PlanRetrievals(std::vector<TPlanned> Plan) {
  FPlan = std::move(Plan);
  FNextToSend = 0;
  FNoopSent = false;
}

std::vector<std::optional<std::string>> TPop3Client::HeaderMarks(const std::vector<TPlanned>& Messages) try {
  RequireTransaction("TOP");
  std::vector<std::optional<std::string>> Marks(Messages.size());
  std::size_t Sent = 0;
  for (std::size_t I = 0; I < Messages.size(); ++I) {
    const std::string Verb = "TOP " + std::to_string(Messages[I].Number) + " 0";
    if (Sent == I) {
      // With PIPELINING the TOP commands go out together, a window at a time.
      const std::size_t Batch = FPipelining ? WindowCommands : 1;
      FConnection.BeginStep(Timeouts.Reply);
      for (; Sent < Messages.size() && Sent < I + Batch; ++Sent)
        QueueLine("TOP " + std::to_string(Messages[Sent].Number) + " 0");
      FlushLines(Verb);
    }
    FConnection.BeginStep(Timeouts.Reply);
    const std::string_view Status = ReadStatus(Verb, Timeouts.Reply);
    if (IsOk(Status)) {
      THeaderMark Mark;
      ReadMessage(
          Messages[I].Number, Messages[I].Announced, [&Mark](const char* Data, std::size_t Length) { Mark.Put(Data, Length); },
          TContent::Top);
      Marks[I] = Mark.Result();
    } else if (Status.substr(0, 4) != "-ERR") {
      const std::string Text = diagnostics::Printable(Status, 200);
      Drop();
      throw EPop3Error("POP3 server gave an unreadable answer to " + Verb + ": " + Text);
    }
  }
  return Marks;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

void TPop3Client::SendAhead() {
  while (FNextToSend < FPlan.size()) {
    const TPlanned& P = FPlan[FNextToSend];
    if (MaxMessageSize != 0 && P.Announced > MaxMessageSize) {
      ++FNextToSend;  // refused unread when its turn comes: no RETR
      continue;
    }
    const bool RetrOut = std::any_of(FOutstanding.begin(), FOutstanding.end(),
                                     [](const TOutstanding& O) { return O.Kind == TKind::Retr; });
    // Always one message; beyond it, within the octets and with room for one DELE.
    if (RetrOut && (FOctetsAhead + P.Announced > WindowOctets || FOutstanding.size() + 2 > WindowCommands)) break;
    QueueLine("RETR " + std::to_string(P.Number));
    FOutstanding.push_back({TKind::Retr, P.Number, P.Announced});
    FOctetsAhead += P.Announced;
    ++FNextToSend;
  }
  if (FNextToSend == FPlan.size() && !FPlan.empty() && !FNoopSent) {
    QueueLine("NOOP");
    FOutstanding.push_back({TKind::Noop, 0, 0});
    FNoopSent = true;
  }
}

void TPop3Client::ReadNoopIfNext() {
  if (FOutstanding.empty() || FOutstanding.front().Kind != TKind::Noop) return;
  FOutstanding.pop_front();
  FConnection.BeginStep(Timeouts.Reply);
  ExpectOk("NOOP", Timeouts.Reply);
}

void TPop3Client::Retrieve(int Number, std::uint64_t Announced, const TSink& Sink) try {
  RequireTransaction("RETR");
  RefuseOversize(Number, Announced);
  const std::string Verb = "RETR " + std::to_string(Number);
  if (!Pipelined()) {
    const std::string Text = Command(Verb, Verb);
    ReadMessage(Number, Announced, Sink, TContent::Message, OctetCount(Text));
    return;
  }
  // Its turn: the RETR is out (sent ahead, or now), and the replies before it are read.
  SendPending(Verb);
  while (!FOutstanding.empty() && FOutstanding.front().Kind == TKind::Dele) ReadDeleteReply();
  if (FOutstanding.empty() || FOutstanding.front().Kind != TKind::Retr || FOutstanding.front().Number != Number) {
    Drop();
    throw EPop3Error("POP3 session out of order: " + Verb + " is not the retrieval planned next");
  }
  FOutstanding.pop_front();
  FOctetsAhead -= Announced;
  FConnection.BeginStep(Timeouts.Reply);
  const std::string Text = ExpectOk(Verb, Timeouts.Reply);
  ReadMessage(Number, Announced, Sink, TContent::Message, OctetCount(Text));
  ReadNoopIfNext();
  // The next messages stream in while this one is handed over.
  SendPending(Verb);
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

void TPop3Client::SendPending(const std::string& Verb) {
  WriteDeferredDeletes();
  SendAhead();
  FlushLines(Verb);
}

void TPop3Client::ReadDeleteReply() {
  const TOutstanding O = FOutstanding.front();
  FOutstanding.pop_front();
  const std::string Verb = "DELE " + std::to_string(O.Number);
  FConnection.BeginStep(Timeouts.Reply);
  ExpectOk(Verb, Timeouts.Reply);
}

void TPop3Client::WriteDeferredDeletes() {
  while (!FDeferredDeletes.empty()) {
    if (FOutstanding.size() >= WindowCommands) {
      if (FOutstanding.front().Kind != TKind::Dele) return;  // written once that message has been read
      ReadDeleteReply();
      continue;
    }
    QueueLine("DELE " + std::to_string(FDeferredDeletes.front()));
    FOutstanding.push_back({TKind::Dele, FDeferredDeletes.front(), 0});
    FDeferredDeletes.pop_front();
  }
}

void TPop3Client::Delete(int Number) try {
  RequireTransaction("DELE");
  const std::string Verb = "DELE " + std::to_string(Number);
  if (!Pipelined()) {
    Command(Verb, Verb);
    return;
  }
  // Written now, its reply read in its turn: before the next retrieval's, or by
  // FinishPipeline.
  FDeferredDeletes.push_back(Number);
  WriteDeferredDeletes();
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

void TPop3Client::CheckRefusedDeletes() const {
  if (FRefusedDeletes.empty()) return;
  const TRefusedDelete& First = FRefusedDeletes.front();
  EPop3Error E(RefusedText("DELE " + std::to_string(First.Number), First.Reply));
  E.NamePeer(PeerName());
  throw E;
}

void TPop3Client::ResetPipeline() noexcept {
  FPipelining = false;
  FFlights.clear();
  FQueued = 0;
  FFlightReplies = 0;
  FUnconfirmed = 0;
  FNoopSent = false;
  FPlan.clear();
  FNextToSend = 0;
  FOutstanding.clear();
  FDeferredDeletes.clear();
  FOctetsAhead = 0;
}

std::optional<std::vector<std::string>> TPop3Client::UniqueIds(int Count) try {
  if (!BeginListing("UIDL")) return std::nullopt;  // the server has no UIDL
  return ReadUniqueIds(Count);
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

std::vector<std::string> TPop3Client::ReadUniqueIds(int Count) {
  std::vector<std::string> Ids(static_cast<std::size_t>(std::max(Count, 0)));
  std::map<std::string, int> Seen;  // id -> how many messages carry it
  for (std::size_t Lines = 0;; ++Lines) {
    std::string_view Line = ReadListingLine("UIDL");
    if (Line == ".") break;
    // The maildrop is locked for the session: more lines than messages is no answer
    // to this mailbox.
    if (Lines >= Ids.size()) {
      Drop();
      throw EPop3Error("POP3 server's UIDL answer lists more messages than STAT");
    }
    if (!Line.empty() && Line[0] == '.') Line.remove_prefix(1);  // dot-stuffed
    const std::size_t Space = Line.find(' ');
    if (Space == std::string_view::npos) continue;
    long long Number = 0;
    bool Digits = Space > 0 && Space <= 10;
    for (std::size_t I = 0; Digits && I < Space; ++I) {
      if (Line[I] < '0' || Line[I] > '9') Digits = false;
      else Number = Number * 10 + (Line[I] - '0');
    }
    if (!Digits || Number < 1 || Number > Count) continue;
    std::string_view Id = Line.substr(Space + 1);
    while (!Id.empty() && Id.back() == ' ') Id.remove_suffix(1);
    const bool Usable =
        !Id.empty() && std::all_of(Id.begin(), Id.end(), [](char C) { return C >= 0x21 && C <= 0x7e; });
    if (!Usable) continue;
    Ids[static_cast<std::size_t>(Number - 1)] = std::string(Id);
    ++Seen[std::string(Id)];
  }
  // An id given to two messages would let one stand for the other: neither keeps it.
  for (auto& Id : Ids)
    if (!Id.empty() && Seen[Id] > 1) Id.clear();
  return Ids;
}

bool TPop3Client::Quit() noexcept {
  bool Removed = false;
  FEndError = nullptr;
  if (!FConnection.Connected()) {
    FEndError = std::make_exception_ptr(ENetError("QUIT: not connected"));
  } else {
    try {
      FConnection.BeginStep(Timeouts.Reply);
      // A pipelined session's last DELE commands go out with QUIT.
      for (const int Number : FDeferredDeletes) {
        QueueLine("DELE " + std::to_string(Number));
        FOutstanding.push_back({TKind::Dele, Number, 0});
      }
      FDeferredDeletes.clear();
      QueueLine("QUIT");
      FlushLines("QUIT");
      // The replies before QUIT's, in order: a RETR sent ahead for a message the session
      // did not ask for after all is read and dropped (within its bound); a DELE not
      // answered "+OK" marked nothing.
      while (!FOutstanding.empty()) {
        const TOutstanding O = FOutstanding.front();
        FOutstanding.pop_front();
        const std::string Verb = O.Kind == TKind::Noop ? std::string("NOOP")
                                 : (O.Kind == TKind::Retr ? "RETR " : "DELE ") + std::to_string(O.Number);
        FConnection.BeginStep(Timeouts.Reply);
        const std::string_view Reply = ReadStatus(Verb, Timeouts.Reply);
        if (IsOk(Reply)) {
          if (O.Kind == TKind::Retr)
            ReadMessage(O.Number, O.Announced, [](const char*, std::size_t) {}, TContent::Unchecked);
        } else if (O.Kind == TKind::Dele) {
          FRefusedDeletes.push_back({O.Number, diagnostics::Printable(Reply, 200)});
        }
      }
      FConnection.BeginStep(Timeouts.Reply);
      const std::string_view Reply = ReadStatus("QUIT", Timeouts.Reply);
      Removed = IsOk(Reply);
      if (!Removed)
        throw EPop3Error(RefusedText("QUIT", diagnostics::Printable(Reply, 200)) +
                         "; what this session marked for deletion stays on the server");
    } catch (EEngineError& E) {
      // No "+OK" to QUIT: whether the server removed what DELE marked is not known.
      E.NamePeer(PeerName());
      FEndError = std::current_exception();
    } catch (...) {
      FEndError = std::current_exception();
    }
    FConnection.Close(Timeouts.Reply);
  }
  FState = TState::Closed;
  ResetPipeline();
  WipePassword();
  return Removed;
}

void TPop3Client::CheckEnd() const {
  if (FEndError) std::rethrow_exception(FEndError);
}

void TPop3Client::Drop() noexcept {
  FConnection.Abort();
  FState = TState::Closed;
  ResetPipeline();
}
