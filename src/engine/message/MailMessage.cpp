// TMailMessage: holds one retrieved message, parses what the engine needs from its
// header with GMime and writes it back for delivery (see MailMessage.h).
#include "engine/message/MailMessage.h"
#include "engine/message/EnvelopeAddress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gmime/gmime.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/base/EngineError.h"
#include "platform/FileIo.h"
#include "platform/Root.h"
#include "platform/SameText.h"
#include "platform/Trim.h"

namespace {

constexpr std::size_t ChunkSize = 64 * 1024;

void EnsureGMime() {
  static std::once_flag Once;
  std::call_once(Once, [] { g_mime_init(); });
}

bool IsWsp(char C) { return C == ' ' || C == '\t'; }

using platform::SameText;

// The field's name: what stands before its first colon, without trailing blanks
// (obsolete syntax allows them). Empty for a line that is no field.
std::string_view FieldName(std::string_view Field) {
  const auto Colon = Field.find(':');
  if (Colon == std::string_view::npos) return {};
  return platform::TrimEnd(Field.substr(0, Colon), " \t");
}

// The field's value with its folding undone (line ends removed, the blanks that
// start a continuation line kept) and without the final line end.
std::string UnfoldedValue(std::string_view Field) {
  const auto Colon = Field.find(':');
  if (Colon == std::string_view::npos) return {};
  std::string Out;
  Out.reserve(Field.size() - Colon);
  for (std::size_t I = Colon + 1; I < Field.size(); ++I) {
    const char C = Field[I];
    if (C == '\r' || C == '\n') continue;
    Out.push_back(C);
  }
  return Out;
}

template <class T>
struct TGObject {
  T* P = nullptr;
  explicit TGObject(T* Ptr) : P(Ptr) {}
  ~TGObject() {
    if (P) g_object_unref(P);
  }
  TGObject(const TGObject&) = delete;
  TGObject& operator=(const TGObject&) = delete;
};

// GMime reads C strings and handles control characters badly (it stops at a NUL, and
// drops or cuts an address at another one). Before a value goes to GMime, every control
// character except the blanks is stood in for by a character of the private use area
// (U+F700 + the byte), which GMime keeps in place like a letter; its results get the
// original bytes back. So a list is read with its full length, and an address that
// holds a control character keeps it and is then no recipient (IsRecipientAddress).
constexpr unsigned StandInBase = 0xF700;

bool NeedsStandIn(unsigned char C) { return (C < 0x20 && C != '\t' && C != '\r' && C != '\n') || C == 0x7f; }

std::string WithStandIns(std::string_view Value) {
  std::string Out;
  Out.reserve(Value.size());
  for (const char Ch : Value) {
    const auto C = static_cast<unsigned char>(Ch);
    if (!NeedsStandIn(C)) {
      Out.push_back(Ch);
      continue;
    }
    const unsigned Cp = StandInBase + C;  // three bytes of UTF-8
    Out.push_back(static_cast<char>(0xE0 | (Cp >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  }
  return Out;
}

std::string WithoutStandIns(const char* Text) {
  std::string Out;
  if (!Text) return Out;
  for (const char* P = Text; *P; ++P) {
    const auto B0 = static_cast<unsigned char>(P[0]);
    if (B0 == (0xE0 | (StandInBase >> 12)) && P[1] && P[2]) {
      const unsigned Cp = ((B0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(P[1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(P[2]) & 0x3Fu);
      if ((static_cast<unsigned char>(P[1]) & 0xC0) == 0x80 && (static_cast<unsigned char>(P[2]) & 0xC0) == 0x80 &&
          Cp >= StandInBase && Cp <= StandInBase + 0x7f && NeedsStandIn(static_cast<unsigned char>(Cp - StandInBase))) {
        Out.push_back(static_cast<char>(Cp - StandInBase));
        P += 2;
        continue;
      }
    }
    Out.push_back(*P);
  }
  return Out;
}

void CollectMailboxes(InternetAddressList* List, TEmailAddressList& Out) {
  const int Count = internet_address_list_length(List);
  for (int I = 0; I < Count; ++I) {
    InternetAddress* Ia = internet_address_list_get_address(List, I);
    if (INTERNET_ADDRESS_IS_GROUP(Ia)) {
      InternetAddressList* Members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(Ia));
      if (Members) CollectMailboxes(Members, Out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(Ia)) {
      Out.push_back({WithoutStandIns(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(Ia))),
                     WithoutStandIns(internet_address_get_name(Ia))});
    }
  }
}

TEmailAddressList ParseAddressList(const std::string& Value) {
  TEmailAddressList Out;
  const std::string Text = WithStandIns(Value);
  TGObject<InternetAddressList> List(internet_address_list_parse(nullptr, Text.c_str()));
  if (List.P) CollectMailboxes(List.P, Out);
  return Out;
}

// Line breaks have no place inside a header field written anew, nor a NUL, which
// would cut the text short on its way through GMime.
std::string OneLine(std::string Text) {
  for (char& C : Text)
    if (C == '\r' || C == '\n' || C == '\0') C = ' ';
  return Text;
}

// "To: a@x,\r\n b <b@y>\r\n": one address per line keeps every line short.
std::string FormatAddressField(std::string_view Name, const TEmailAddressList& List) {
  std::string Out(Name);
  Out += ": ";
  bool First = true;
  for (const auto& Item : List) {
    const std::string Addr = OneLine(Item.Address);
    const std::string Display = OneLine(Item.Name);
    std::string Text;
    if (Display.empty()) {
      Text = Addr;
    } else {
      TGObject<InternetAddress> Ia(internet_address_mailbox_new(Display.c_str(), Addr.c_str()));
      char* S = internet_address_to_string(Ia.P, nullptr, TRUE);
      Text = S ? OneLine(S) : Addr;
      g_free(S);
    }
    if (!First) Out += ",\r\n ";
    Out += Text;
    First = false;
  }
  Out += "\r\n";
  return Out;
}

void WriteSpool(int Fd, const char* Data, std::size_t Length) {
  if (const int Err = platform::WriteAll(Fd, std::string_view(Data, Length)); Err != 0)
    throw EMessageError("Cannot write the spool file: " + platform::ReasonText(Err));
}

// A private temporary file that has no name from the start (or loses it at once):
// nothing of a message is left on disk, whatever happens to the process.
platform::TUniqueFd OpenSpoolFile() {
  const std::string Dir = platform::MachinePath("tmp");
  if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw EMessageError("Cannot create the spool folder " + Dir + ": " + platform::ReasonText(errno));
  platform::TUniqueFd Fd(::open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!Fd) {
    std::string Templ = Dir + "/torvane-spool.XXXXXX";
    Fd.Reset(::mkostemp(Templ.data(), O_CLOEXEC));
    if (!Fd) throw EMessageError("Cannot create a spool file in " + Dir + ": " + platform::ReasonText(errno));
    ::unlink(Templ.c_str());
    ::fchmod(Fd.Get(), 0600);
  }
  return Fd;
}

}  // namespace

bool IsRecipientAddress(std::string_view Address) { return !Address.empty() && IsSafeEnvelopeAddress(Address); }

TMailMessage::TMailMessage() { EnsureGMime(); }
TMailMessage::~TMailMessage() = default;

void TMailMessage::Clear() {
  FInBody = false;
  FHead.clear();
  FHeadScanned = 0;
  // The body buffer keeps its capacity (at most SpoolThreshold) from message to message:
  // growing it afresh for every message costs more in page faults than the copy itself.
  FBody.clear();
  FSpool.Reset();
  FSpoolBuffer.clear();
  FRawSize = 0;
  FBodySize = 0;
  FRawHeaders.clear();
  FFrom = {};
  FTo.clear();
  FCc.clear();
  FBcc.clear();
  FLoadedTo.clear();
  FLoadedCc.clear();
  FDate = 0;
  FDateUtc.reset();
  FEnvelope.clear();
}

void TMailMessage::BeginLoad() { Clear(); }

void TMailMessage::Append(const char* Data, std::size_t Length) {
  FRawSize += Length;
  while (Length > 0) {
    const std::size_t Part = Length < ChunkSize ? Length : ChunkSize;
    if (FInBody) AppendBody(Data, Part);
    else AppendHead(Data, Part);
    Data += Part;
    Length -= Part;
  }
}

void TMailMessage::AppendHead(const char* Data, std::size_t Length) {
  FHead.append(Data, Length);
  // The header block ends at the first empty line; the message may also begin with it.
  std::size_t BodyStart = std::string::npos, HeadEnd = 0;
  if (FHeadScanned == 0 && !FHead.empty()) {
    if (FHead[0] == '\n') BodyStart = 1;
    else if (FHead[0] == '\r' && FHead.size() >= 2 && FHead[1] == '\n') BodyStart = 2;
    else if (FHead[0] == '\r' && FHead.size() < 2) return;  // wait for the next byte
  }
  std::size_t Pos = FHeadScanned;
  while (BodyStart == std::string::npos) {
    const void* Hit = Pos < FHead.size() ? std::memchr(FHead.data() + Pos, '\n', FHead.size() - Pos) : nullptr;
    if (!Hit) {
      Pos = FHead.size();
      break;
    }
    const auto Nl = static_cast<std::size_t>(static_cast<const char*>(Hit) - FHead.data());
    if (Nl + 1 >= FHead.size()) {
      Pos = Nl;
      break;
    }
    if (FHead[Nl + 1] == '\n') {
      HeadEnd = Nl + 1;
      BodyStart = Nl + 2;
    } else if (FHead[Nl + 1] == '\r') {
      if (Nl + 2 >= FHead.size()) {
        Pos = Nl;
        break;
      }
      if (FHead[Nl + 2] == '\n') {
        HeadEnd = Nl + 1;
        BodyStart = Nl + 3;
      } else {
        Pos = Nl + 1;
      }
    } else {
      Pos = Nl + 1;
    }
  }
  if (BodyStart == std::string::npos) {
    FHeadScanned = Pos;
    if (FHead.size() > MaxHeaderBlock) throw EMessageError("Message header too large");
    return;
  }
  if (HeadEnd > MaxHeaderBlock) throw EMessageError("Message header too large");
  FInBody = true;
  const std::string Rest = FHead.substr(BodyStart);
  FHead.resize(HeadEnd);
  if (!Rest.empty()) AppendBody(Rest.data(), Rest.size());
}

void TMailMessage::AppendBody(const char* Data, std::size_t Length) {
  FBodySize += Length;
  if (!FSpool) {
    if (FHead.size() + FBody.size() + Length <= SpoolThreshold) {
      if (FBody.size() + Length > SpoolThreshold / 4 && FBody.capacity() < SpoolThreshold)
        FBody.reserve(SpoolThreshold);
      FBody.append(Data, Length);
      return;
    }
    FSpool = OpenSpoolFile();
    FSpoolBuffer.reserve(ChunkSize);
    SpoolWrite(FBody.data(), FBody.size());
    FBody.clear();
  }
  if (FSpoolBuffer.size() + Length > ChunkSize) FlushSpool();
  if (Length >= ChunkSize) SpoolWrite(Data, Length);
  else FSpoolBuffer.append(Data, Length);
}

void TMailMessage::SpoolWrite(const char* Data, std::size_t Length) {
  struct statvfs Fs {};
  if (::fstatvfs(FSpool.Get(), &Fs) == 0) {
    const std::uint64_t Free = static_cast<std::uint64_t>(Fs.f_bavail) * Fs.f_frsize;
    if (Free < FSpoolReserve || Free - FSpoolReserve < Length) {
      constexpr std::uint64_t MB = 1024 * 1024;
      throw EMessageError("Not enough free disk space for the message: " + std::to_string(Free / MB) +
                          " MB free in " + platform::MachinePath("tmp") + ", and " +
                          std::to_string(FSpoolReserve / MB) + " MB are kept free");
    }
  }
  WriteSpool(FSpool.Get(), Data, Length);
}

void TMailMessage::FlushSpool() {
  if (!FSpool || FSpoolBuffer.empty()) return;
  SpoolWrite(FSpoolBuffer.data(), FSpoolBuffer.size());
  FSpoolBuffer.clear();
}

void TMailMessage::EndLoad() {
  FlushSpool();
  ParseHeader();
  FHead.clear();
  FHead.shrink_to_fit();
  FHeadScanned = 0;
  FInBody = true;
}

void TMailMessage::ParseHeader() {
  // A line ends at LF (CR LF or lone LF), here and in the DATA stream alike. A lone CR
  // would end a line in the DATA stream only, so that one field could become two or
  // end the header block there; it stands for a blank instead, in the field as kept
  // and as delivered.
  for (std::size_t I = 0; I < FHead.size(); ++I)
    if (FHead[I] == '\r' && (I + 1 == FHead.size() || FHead[I + 1] != '\n')) FHead[I] = ' ';
  // Fields: a line that begins with a blank continues the field before it.
  std::size_t Pos = 0;
  while (Pos < FHead.size()) {
    const auto Nl = FHead.find('\n', Pos);
    const std::size_t End = Nl == std::string::npos ? FHead.size() : Nl + 1;
    if (IsWsp(FHead[Pos]) && !FRawHeaders.empty()) FRawHeaders.back().append(FHead, Pos, End - Pos);
    else FRawHeaders.emplace_back(FHead, Pos, End - Pos);
    Pos = End;
  }

  bool HaveFrom = false, HaveDate = false;
  for (const auto& Field : FRawHeaders) {
    const std::string_view Name = FieldName(Field);
    if (Name.empty()) continue;
    if (SameText(Name, "To")) {
      const auto List = ParseAddressList(UnfoldedValue(Field));
      FTo.insert(FTo.end(), List.begin(), List.end());
    } else if (SameText(Name, "Cc")) {
      const auto List = ParseAddressList(UnfoldedValue(Field));
      FCc.insert(FCc.end(), List.begin(), List.end());
    } else if (!HaveFrom && SameText(Name, "From")) {
      HaveFrom = true;
      const auto List = ParseAddressList(UnfoldedValue(Field));
      if (!List.empty()) FFrom = List.front();
    } else if (!HaveDate && SameText(Name, "Date")) {
      HaveDate = true;
      GDateTime* When = g_mime_utils_header_decode_date(WithStandIns(UnfoldedValue(Field)).c_str());
      if (When) {
        FDateUtc = static_cast<std::time_t>(g_date_time_to_unix(When));
        FDate = ToLocalDateTime(*FDateUtc);
        g_date_time_unref(When);
      }
    }
  }
  FLoadedTo = FTo;
  FLoadedCc = FCc;
}

void TMailMessage::AddRawHeader(std::string_view Line) {
  std::string Field(Line);
  Field += "\r\n";
  FRawHeaders.push_back(std::move(Field));
}

bool TMailMessage::FieldIs(std::string_view Field, std::string_view Name) {
  const std::string_view Own = FieldName(Field);
  return !Own.empty() && SameText(Own, Name);
}

std::vector<std::string> TMailMessage::HeaderValues(std::string_view Name) const {
  std::vector<std::string> Out;
  for (const auto& Field : FRawHeaders)
    if (SameText(FieldName(Field), Name)) Out.push_back(UnfoldedValue(Field));
  return Out;
}

void TMailMessage::EnvelopeFromLists() {
  FEnvelope.clear();
  for (const auto* List : {&FTo, &FCc, &FBcc})
    for (const auto& Item : *List)
      if (IsRecipientAddress(Item.Address)) FEnvelope.push_back(Item.Address);
}

std::string TMailMessage::DeliveryHeaderBlock() const {
  const bool ToChanged = FTo != FLoadedTo;
  const bool CcChanged = FCc != FLoadedCc;
  bool ToWritten = false, CcWritten = false;
  std::string Out;
  auto Emit = [&Out](const std::string& Field) {
    Out += Field;
    if (Out.empty() || Out.back() != '\n') Out += "\r\n";
  };
  for (const auto& Field : FRawHeaders) {
    const std::string_view Name = FieldName(Field);
    if (!Name.empty() && SameText(Name, "Bcc")) continue;
    if (ToChanged && !Name.empty() && SameText(Name, "To")) {
      if (!ToWritten && !FTo.empty()) Out += FormatAddressField("To", FTo);
      ToWritten = true;
      continue;
    }
    if (CcChanged && !Name.empty() && SameText(Name, "Cc")) {
      if (!CcWritten && !FCc.empty()) Out += FormatAddressField("Cc", FCc);
      CcWritten = true;
      continue;
    }
    Emit(Field);
  }
  if (ToChanged && !ToWritten && !FTo.empty()) Out += FormatAddressField("To", FTo);
  if (CcChanged && !CcWritten && !FCc.empty()) Out += FormatAddressField("Cc", FCc);
  return Out;
}

void TMailMessage::ReadBody(const std::function<void(std::string_view)>& Sink) const {
  if (!FSpool) {
    if (!FBody.empty()) Sink(FBody);
    return;
  }
  std::string Buffer(ChunkSize, '\0');
  off_t Offset = 0;
  for (;;) {
    const ssize_t N = ::pread(FSpool.Get(), Buffer.data(), Buffer.size(), Offset);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw EMessageError(std::string("Cannot read the spool file: ") + platform::ReasonText(errno));
    }
    if (N == 0) break;
    Offset += N;
    Sink(std::string_view(Buffer.data(), static_cast<std::size_t>(N)));
  }
  // What was spooled but not yet flushed (a load that was not ended) follows.
  if (!FSpoolBuffer.empty()) Sink(FSpoolBuffer);
}

double ToLocalDateTime(std::time_t Instant) {
  std::tm Local{};
  localtime_r(&Instant, &Local);
  // The local wall-clock time read as if it were UTC gives its serial number.
  const std::time_t Wall = timegm(&Local);
  return static_cast<double>(Wall) / 86400.0 + 25569.0;
}

double LocalDateTimeNow() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return ToLocalDateTime(Now.tv_sec) + static_cast<double>(Now.tv_nsec) / 1e9 / 86400.0;
}
