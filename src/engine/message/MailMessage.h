// TMailMessage: the mail message component of a scan run.
//
// One object serves the whole account loop: the POP3 client loads each retrieved
// message into it, recipient resolution edits its address lists, the SMTP client
// writes it out again.
//
// Loading: Clear() / BeginLoad(), then Append() with the message's bytes as they come
// (already dot-unstuffed, CR LF line ends, any chunk size), then EndLoad(), which splits
// the header block from the body and parses From, To, Cc and Date with GMime (groups,
// quoted display names, comments, encoded words, folded lines, obsolete date forms).
// Lists and dates are read with their full length: a NUL or another control character
// cuts nothing short, and an address holding one is kept but is no recipient.
// The raw header fields and the body are kept byte for byte; nothing is decoded or
// re-encoded. One exception: a line ends at LF (CR LF or lone LF), as in the DATA
// stream, so a lone CR in the header block, which the DATA stream would turn into a
// line end, is kept as a blank; what is parsed as one field is delivered as one field. A message above SpoolThreshold keeps its body in a private temporary
// file (mode 0600, unlinked as soon as it is made, so nothing is left behind even when
// the process dies); memory does not grow with the size of a message, and the spool
// never eats into a reserve of free space on its file system (SetSpoolReserve).
//
// Writing (delivery): DeliveryHeaderBlock() gives the header block to send: every raw
// field as received, except that the To and Cc fields are written anew from their
// lists when resolution changed those lists (a list that ended empty leaves its field
// out), and no Bcc field is ever written. ReadBody() hands the body out in chunks.
// The envelope recipients are kept apart from the header lists (Envelope()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

// One item of an address list.
struct TEmailAddressItem {
  std::string Address;  // the bare address: what stands inside the angle brackets
  std::string Name;     // the display name, decoded to UTF-8; empty when there is none
  bool operator==(const TEmailAddressItem&) const = default;
};
using TEmailAddressList = std::vector<TEmailAddressItem>;

// True when Address can name a mailbox as an envelope recipient: not empty, and no
// control character (NUL included), "<" or ">" in it.
bool IsRecipientAddress(std::string_view Address);

class TMailMessage {
 public:
  // Bodies of messages larger than this go to the spool file.
  static constexpr std::size_t SpoolThreshold = 1024 * 1024;
  // A header block larger than this is refused (EMessageError "Message header too large").
  static constexpr std::size_t MaxHeaderBlock = 1024 * 1024;
  // Free space the spool file leaves on its file system: a body that would eat into it
  // is refused (EMessageError "Not enough free disk space ...") instead of filling the
  // disk that the system and the mail server need.
  static constexpr std::uint64_t DefaultSpoolReserve = 128ull * 1024 * 1024;
  // The connector stamp.
  static constexpr std::string_view ConnectorName = "X-POP3-Connector";
  static constexpr std::string_view ConnectorLine = "X-POP3-Connector: Torvane V1.0";

  TMailMessage();
  ~TMailMessage();
  TMailMessage(const TMailMessage&) = delete;
  TMailMessage& operator=(const TMailMessage&) = delete;

  // --- loading --------------------------------------------------------------------
  // Empties everything: header fields, address lists, envelope, body (the spool file
  // is closed), the date becomes zero.
  void Clear();
  // Clear() and get ready for Append().
  void BeginLoad();
  // The next bytes of the message. Raises EMessageError when the header block exceeds
  // MaxHeaderBlock or the spool file cannot be written.
  void Append(const char* Data, std::size_t Length);
  void Append(std::string_view Data) { Append(Data.data(), Data.size()); }
  // Ends the load and parses the header block.
  void EndLoad();
  // The free space the spool leaves (DefaultSpoolReserve unless set).
  void SetSpoolReserve(std::uint64_t Octets) noexcept { FSpoolReserve = Octets; }

  // --- the parsed message ---------------------------------------------------------
  // The raw header fields in received order. Each entry is one field with its folded
  // continuation lines, byte for byte, line ends included.
  const std::vector<std::string>& RawHeaders() const noexcept { return FRawHeaders; }
  // Appends a header field after the last one ("Name: value", without line end).
  void AddRawHeader(std::string_view Line);
  // The unfolded values of every field with this name (compared without case), in order.
  std::vector<std::string> HeaderValues(std::string_view Name) const;
  // True when the raw field's name (what stands before its first colon, blanks before
  // the colon ignored) equals Name without regard to case.
  static bool FieldIs(std::string_view Field, std::string_view Name);

  TEmailAddressItem& From() noexcept { return FFrom; }
  const TEmailAddressItem& From() const noexcept { return FFrom; }
  TEmailAddressList& To() noexcept { return FTo; }
  const TEmailAddressList& To() const noexcept { return FTo; }
  TEmailAddressList& Cc() noexcept { return FCc; }
  const TEmailAddressList& Cc() const noexcept { return FCc; }
  TEmailAddressList& Bcc() noexcept { return FBcc; }
  const TEmailAddressList& Bcc() const noexcept { return FBcc; }

  // The message's date as local date and time, counted in days since 1899-12-30 00:00
  // (the fraction is the time of day); 0 when the Date field is missing or unreadable,
  // so such a message is older than any keep time. See LocalDateTimeNow().
  double Date() const noexcept { return FDate; }
  // The same instant as seconds since the Unix epoch, when the Date field was readable.
  std::optional<std::time_t> DateUtc() const noexcept { return FDateUtc; }

  // Bytes appended since BeginLoad (header block, empty line and body).
  std::uint64_t RawSize() const noexcept { return FRawSize; }
  std::uint64_t BodySize() const noexcept { return FBodySize; }
  // True when the body lives in the spool file; SpoolDescriptor() is its descriptor
  // (-1 otherwise), for checks by tests.
  bool Spooled() const noexcept { return static_cast<bool>(FSpool); }
  int SpoolDescriptor() const noexcept { return FSpool.Get(); }

  // --- delivery -------------------------------------------------------------------
  // Envelope recipients (bare addresses) in the order they are offered, To then Cc
  // then Bcc. Set by recipient resolution; empty after Clear().
  std::vector<std::string>& Envelope() noexcept { return FEnvelope; }
  const std::vector<std::string>& Envelope() const noexcept { return FEnvelope; }
  // Envelope := every bare address of To, then Cc, then Bcc that IsRecipientAddress.
  void EnvelopeFromLists();

  // The header block as it is delivered, every line ending CR LF, without the empty
  // line that ends it.
  std::string DeliveryHeaderBlock() const;
  // Hands the body to Sink byte for byte, in chunks (at most 64 KiB when spooled).
  // Raises EMessageError when the spool file cannot be read.
  void ReadBody(const std::function<void(std::string_view)>& Sink) const;

 private:
  void AppendHead(const char* Data, std::size_t Length);
  void AppendBody(const char* Data, std::size_t Length);
  void FlushSpool();
  void SpoolWrite(const char* Data, std::size_t Length);
  void ParseHeader();

  // loading state
  bool FInBody = false;
  std::string FHead;           // header block while loading; cleared after EndLoad
  std::size_t FHeadScanned = 0;
  std::string FBody;           // the body when it is not spooled
  platform::TUniqueFd FSpool;
  std::string FSpoolBuffer;
  std::uint64_t FRawSize = 0;
  std::uint64_t FBodySize = 0;
  std::uint64_t FSpoolReserve = DefaultSpoolReserve;

  // parsed state
  std::vector<std::string> FRawHeaders;
  TEmailAddressItem FFrom;
  TEmailAddressList FTo, FCc, FBcc;
  TEmailAddressList FLoadedTo, FLoadedCc;  // as parsed, to tell whether resolution changed them
  double FDate = 0;
  std::optional<std::time_t> FDateUtc;
  std::vector<std::string> FEnvelope;
};

// A local date and time in the scale of TMailMessage::Date().
double ToLocalDateTime(std::time_t Instant);
double LocalDateTimeNow();
