// Fuzz target: the message path of a scan without its sockets. The input's first byte
// picks the forward method (its value modulo 3: 0, 1, or 2 for "the message's own
// recipients"), the second seeds the sizes of the chunks in which the rest, the message
// as the POP3 client hands it on, is loaded. The message is stamped and marked,
// resolved and written out as the DATA stream of SMTP, which must hold on every input:
//   - the mark still holds for the message after resolution;
//   - every line end is CR LF, the stream ends in CR LF "." CR LF, and no line before
//     that is a lone "." (dot-stuffing);
//   - the header block the server reads has as many fields as the message's delivery
//     header block, the connector stamp (the message's own, or the connector line) and
//     the mark among them and no Bcc field;
//   - the body the server reads is the message's body, line ends aside;
//   - every envelope recipient is a recipient address.
#include <string>
#include <string_view>
#include <vector>

#include "engine/message/ConnectorMark.h"
#include "engine/message/MailMessage.h"
#include "engine/message/RecipientResolution.h"
#include "engine/smtp/SmtpDataStream.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "support/ScanRunAccess.h"
#include "fuzz/FuzzTargets.h"

namespace {

// Lines of Text split at LF (a CR before it dropped), without the line ends.
std::vector<std::string_view> LinesOf(std::string_view Text) {
  std::vector<std::string_view> Out;
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    const auto Nl = Text.find('\n', Pos);
    const std::size_t End = Nl == std::string_view::npos ? Text.size() : Nl;
    std::string_view Line = Text.substr(Pos, End - Pos);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    Out.push_back(Line);
    Pos = End + 1;
  }
  return Out;
}

std::size_t FieldStarts(std::string_view Block) {
  std::size_t Count = 0;
  for (const auto Line : LinesOf(Block))
    if (!Line.empty() && Line[0] != ' ' && Line[0] != '\t') ++Count;
  return Count;
}

// CR LF, a lone CR and a lone LF each become one LF.
std::string OneLineEnd(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\r') {
      Out.push_back('\n');
      if (I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
    } else {
      Out.push_back(Text[I]);
    }
  }
  return Out;
}

}  // namespace

void FuzzMessagePath(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) return;
  const int Method = Data[0] % 3;
  std::uint32_t Random = 0x9e3779b9u ^ Data[1];
  const char* Raw = reinterpret_cast<const char*>(Data + 2);
  const std::size_t RawSize = Size - 2;

  TMailMessage Message;
  Message.BeginLoad();
  for (std::size_t Pos = 0; Pos < RawSize;) {
    Random ^= Random << 13;
    Random ^= Random >> 17;
    Random ^= Random << 5;
    const std::size_t Want = 1 + Random % ((Random & 0x100) ? 7 : 4096);
    const std::size_t Chunk = Want < RawSize - Pos ? Want : RawSize - Pos;
    Message.Append(Raw + Pos, Chunk);
    Pos += Chunk;
  }
  Message.EndLoad();

  const TMarkKey Key(std::string(TMarkKey::Size, 'k'));
  const bool Stamped = TScanRunAccess::HasConnectorHeader(Message);
  TScanRunAccess::AddConnectorHeader(Message);
  Message.AddRawHeader(MarkLine(Message, Key));
  switch (Method) {
    case 0: ResolveKeepUsername(Message, "ext.example", "local.example"); break;
    case 1:
      ResolveSendToList(Message, "ext.example", "local.example",
                        {"list", "", "two@local.example", std::string("bad\x01", 4)});
      break;
    default: Message.EnvelopeFromLists(); break;
  }
  for (const auto& Rcpt : Message.Envelope()) FuzzCheck(IsRecipientAddress(Rcpt), "envelope recipient is an address");
  FuzzCheck(HasOwnMark(Message, Key), "the mark holds after resolution");

  const std::string Block = Message.DeliveryHeaderBlock();
  std::string Body;
  Message.ReadBody([&Body](std::string_view Chunk) { Body.append(Chunk); });
  std::string Wire;
  TSmtpDataStream Stream([&Wire](std::string_view Burst) { Wire.append(Burst); });
  Stream.Write(Block);
  Stream.Write("\r\n");
  Stream.Write(Body);
  Stream.Finish();

  // Line ends and the end of the data.
  for (std::size_t I = 0; I < Wire.size(); ++I) {
    if (Wire[I] == '\r') FuzzCheck(I + 1 < Wire.size() && Wire[I + 1] == '\n', "CR only before LF");
    if (Wire[I] == '\n') FuzzCheck(I > 0 && Wire[I - 1] == '\r', "LF only after CR");
  }
  FuzzCheck(Wire.size() >= 3 && Wire.compare(Wire.size() - 3, 3, ".\r\n") == 0, "ends with the dot line");
  FuzzCheck(Wire.size() == 3 || Wire.compare(Wire.size() - 5, 5, "\r\n.\r\n") == 0, "dot line on a line of its own");
  const std::string_view Content(Wire.data(), Wire.size() - 3);
  const auto Lines = LinesOf(Content);
  for (const auto Line : Lines) FuzzCheck(Line != ".", "no early end of data");

  // The header block as the server reads it: up to the first empty line.
  const auto Blank = Wire.find("\r\n\r\n");
  FuzzCheck(Blank != std::string::npos, "the header block ends with an empty line");
  const std::string_view WireHeader(Wire.data(), Blank + 2);
  FuzzCheck(FieldStarts(WireHeader) == FieldStarts(Block), "one field on the wire per delivered field");
  bool Stamp = false, Mark = false;
  for (const auto Line : LinesOf(WireHeader)) {
    std::string_view Unstuffed = Line;
    if (!Unstuffed.empty() && Unstuffed[0] == '.') Unstuffed.remove_prefix(1);
    FuzzCheck(!TMailMessage::FieldIs(Unstuffed, "Bcc"), "no Bcc field");
    if (Unstuffed == TMailMessage::ConnectorLine ||
        (Stamped && TMailMessage::FieldIs(Unstuffed, TMailMessage::ConnectorName)))
      Stamp = true;
    if (Unstuffed.starts_with(std::string(MarkName) + ": v1; h=")) Mark = true;
  }
  FuzzCheck(Stamp, "the connector stamp is in the header block");
  FuzzCheck(Mark, "the mark is in the header block");

  // The body, dot-unstuffed, is the message's body with its line ends repaired.
  std::string WireBody;
  const std::string_view AfterBlank = Content.substr(Blank + 4 <= Content.size() ? Blank + 4 : Content.size());
  for (const auto Line : LinesOf(AfterBlank)) {
    std::string_view L = Line;
    if (!L.empty() && L[0] == '.') L.remove_prefix(1);
    WireBody.append(L);
    WireBody.push_back('\n');
  }
  std::string Expected = OneLineEnd(Body);
  if (!Expected.empty() && Expected.back() != '\n') Expected.push_back('\n');
  FuzzCheck(WireBody == Expected, "the body arrives as it was");
}

TORVANE_FUZZ_ENTRY(FuzzMessagePath)
