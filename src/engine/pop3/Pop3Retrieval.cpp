// TPop3Client: retrieval: RETR k and its bounds (the announced size, MaxMessageSize,
// a content far shorter than announced), the streaming reader that removes the
// dot-stuffing and mends line ends, and the header marks read with TOP k 0.
#include "engine/pop3/Pop3Client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/message/HeaderMark.h"
#include "engine/message/MailMessage.h"
#include "engine/pop3/Pop3Replies.h"
#include "platform/SameText.h"

using namespace pop3;

namespace {

constexpr std::uint64_t ProgressStep = 1024 * 1024;

// "1048576 octets", or "100 MB" for a whole number of MB (1 MB = 1024 x 1024 octets).
std::string SizeText(std::uint64_t Octets) {
  constexpr std::uint64_t MB = 1024 * 1024;
  if (Octets >= MB && Octets % MB == 0) return std::to_string(Octets / MB) + " MB";
  return std::to_string(Octets) + " octets";
}

// The octet count a RETR reply gives ("+OK 1234 octets"); 0 when it gives none.
std::uint64_t OctetCount(std::string_view Text) {
  std::size_t Pos = 0;
  std::uint64_t Count = 0;
  if (!ReadNumber(Text, Pos, Count)) return 0;
  std::string_view Rest = Text.substr(Pos);
  while (!Rest.empty() && Rest.front() == ' ') Rest.remove_prefix(1);
  return platform::SameText(Rest.substr(0, 5), "octet") ? Count : 0;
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
  ConfirmMessageEnd();
  // The next messages stream in while this one is handed over.
  SendPending(Verb);
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}
