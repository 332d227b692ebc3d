// The message component: byte-exact header fields and body, address and date parsing,
// the spool file of large messages, the header block written for delivery.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/message/MailMessage.h"
#include "engine/smtp/SmtpDataStream.h"
#include "support/TempRoot.h"

// Readable failures for list comparisons (internal to this file).
static void PrintTo(const TEmailAddressItem& Item, std::ostream* Os) { *Os << '"' << Item.Name << "\" <" << Item.Address << '>'; }

namespace {

// Opens a load, hands Raw over in pieces of Chunk bytes, then closes the load. For example, 10
// bytes with Chunk 3 are appended as 3, 3, 3 and 1 bytes. Chunk 0 means the whole text in a single
// Append.
void Load(TMailMessage& M, const std::string& Raw, std::size_t Chunk = 0) {
  M.BeginLoad();
  // Size plus one keeps Chunk above zero even for an empty Raw, so one step of the loop covers the
  // whole text.
  if (Chunk == 0) Chunk = Raw.size() + 1;
  for (std::size_t P = 0; P < Raw.size(); P += Chunk) M.Append(Raw.data() + P, std::min(Chunk, Raw.size() - P));
  M.EndLoad();
}

// Collects the body through the ReadBody callback. It does not matter how the message splits the
// body into chunks, so bodies held in memory and spooled bodies compare the same way.
std::string Body(const TMailMessage& M) {
  std::string Out;
  M.ReadBody([&Out](std::string_view Chunk) { Out.append(Chunk); });
  return Out;
}

// Each raw field keeps its own line end and its continuation lines, so joining the fields in order
// gives back the header text exactly.
std::string Joined(const std::vector<std::string>& Fields) {
  std::string Out;
  for (const auto& F : Fields) Out += F;
  return Out;
}

// Which open descriptors of this process refer to the file (Dev, Ino).
int OpenDescriptorsOf(dev_t Dev, ino_t Ino) {
  // stat follows each /proc/self/fd entry to the file it has open, and the device and inode
  // identify that file. An entry whose descriptor closes during the walk fails stat and is not
  // counted.
  int Count = 0;
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat St {};
    if (::stat(E.path().c_str(), &St) == 0 && St.st_dev == Dev && St.st_ino == Ino) ++Count;
  }
  return Count;
}

// Eight fields: Received, From, To, Subject, X-Weird, Bcc, Cc and Date. Received spans three lines
// and To spans two. There is no empty line at the end; each test adds its own.
const std::string Header =
    "Received: from mx.example.net (mx.example.net [192.0.2.1])\r\n"
    "\tby pop.example.com with ESMTP id 1234\r\n"
    "\t; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "From: \"Doe, John\" <john@example.net>\r\n"
    "To: alice@example.com,\r\n"
    " \"Bob B.\" <bob@example.com>\r\n"
    "Subject: =?UTF-8?B?SGVsbG8gV8O2cmxk?=\r\n"
    "X-Weird:    spaced   value   \r\n"
    "Bcc: hidden@example.com\r\n"
    "Cc: carol@other.org\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n";

}  // namespace

// Chunk 1 splits every CR LF across two appends. Chunks 2, 3 and 7 put the split at other offsets.
// Chunk 0 loads everything at once.
TEST(Message, HeaderFieldsAndBodyKeptByteForByteWhateverTheChunking) {
  std::string BodyText = "caf\xc3\xa9 8-bit \xff\xfe bytes\r\n.leading dot\r\n\r\n";
  BodyText += std::string(100000, 'x') + "\r\n";  // a line far beyond 998 bytes
  BodyText += "no final line end";
  const std::string Raw = Header + "\r\n" + BodyText;

  for (std::size_t Chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                            std::size_t{0}}) {
    SCOPED_TRACE("chunk " + std::to_string(Chunk));
    TMailMessage M;
    Load(M, Raw, Chunk);
    // Continuation lines belong to the field before them, so eleven lines make eight fields.
    ASSERT_EQ(M.RawHeaders().size(), 8u);
    EXPECT_EQ(M.RawHeaders()[0],
              "Received: from mx.example.net (mx.example.net [192.0.2.1])\r\n"
              "\tby pop.example.com with ESMTP id 1234\r\n"
              "\t; Mon, 1 Jan 2024 10:00:00 +0000\r\n");
    // Index 4 is X-Weird; the runs of spaces inside the value and after it are kept.
    EXPECT_EQ(M.RawHeaders()[4], "X-Weird:    spaced   value   \r\n");
    EXPECT_EQ(Joined(M.RawHeaders()), Header);
    EXPECT_EQ(Body(M), BodyText);
    // RawSize counts every loaded byte, including the empty line between the header and the body.
    EXPECT_EQ(M.RawSize(), Raw.size());
    // A body of about 100 000 bytes stays in memory.
    EXPECT_FALSE(M.Spooled());
  }
}

TEST(Message, HeaderBlockBoundaries) {
  struct TCase {
    const char* Name;
    std::string Raw;
    std::size_t Fields;
    std::string Body;
  };
  // A line that opens with a blank before any field is kept as a field of its own, so the last
  // case has two fields. Text without any empty line is all header, with an empty body.
  const TCase Cases[] = {
      {"no body at all", "Subject: a\r\nX: b\r\n", 2, ""},
      {"no line end after last field", "Subject: a", 1, ""},
      {"empty line first: no header", "\r\nbody\r\n", 0, "body\r\n"},
      {"lone LF line ends", "Subject: a\nX: b\n\nbody\n", 2, "body\n"},
      {"empty body", "Subject: a\r\n\r\n", 1, ""},
      {"continuation before any field", " stray\r\nSubject: a\r\n\r\nb", 2, "b"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (std::size_t Chunk : {std::size_t{1}, std::size_t{0}}) {
      TMailMessage M;
      Load(M, C.Raw, Chunk);
      EXPECT_EQ(M.RawHeaders().size(), C.Fields);
      EXPECT_EQ(Body(M), C.Body);
    }
  }
}

// What the internal server reads: the delivery header block and the body through the
// DATA stream, dot-unstuffing aside.
std::string OnTheWire(const TMailMessage& M) {
  // Writes the delivery header block, the empty line and the body through the DATA stream, then
  // calls Finish. The expected bodies show that the stream ends an unterminated last line with CR
  // LF and appends ".\r\n".
  std::string Wire;
  TSmtpDataStream Stream([&Wire](std::string_view Burst) { Wire.append(Burst); });
  Stream.Write(M.DeliveryHeaderBlock());
  Stream.Write("\r\n");
  M.ReadBody([&Stream](std::string_view Chunk) { Stream.Write(Chunk); });
  Stream.Finish();
  return Wire;
}

// A lone CR inside the header becomes a space on the wire, so text after it stays in the field it
// is in. For example, "Subject: hello\rBcc: ..." reaches the server as one Subject line, and the
// parser does not see a Bcc field either.
TEST(Message, ParserAndDeliveryAgreeOnWhatALineIs) {
  struct TCase {
    const char* Name;
    std::string Raw;
    std::string WireHeader;  // the header block the server reads, up to the empty line
    std::string WireBody;
    TEmailAddressList To;
  };
  const TCase Cases[] = {
      {"lone CR cannot start a Bcc field", "Subject: hello\rBcc: secret@ext.example\r\nFrom: a@x.org\r\n\r\nbody",
       "Subject: hello Bcc: secret@ext.example\r\nFrom: a@x.org\r\n", "body\r\n.\r\n", {}},
      {"CR CR LF cannot end the header early",
       "Subject: early end\r\r\nMessage-ID: <m@x.org>\r\nTo: t@ext.example\r\n\r\nbody\r\n",
       "Subject: early end \r\nMessage-ID: <m@x.org>\r\nTo: t@ext.example\r\n", "body\r\n.\r\n",
       {{"t@ext.example", ""}}},
      {"To hidden behind a CR is no field on either side",
       "Subject: x\rTo: victim@ext.example\r\nTo: real@ext.example\r\n\r\nb",
       "Subject: x To: victim@ext.example\r\nTo: real@ext.example\r\n", "b\r\n.\r\n", {{"real@ext.example", ""}}},
      {"a line of lone CRs continues the field before it", "X: a\r\n\r\r\nY: b\r\n\r\nb",
       "X: a\r\n \r\nY: b\r\n", "b\r\n.\r\n", {}},
      {"lone CR as the last byte of a header-only message", "Subject: a\r", "Subject: a \r\n", ".\r\n", {}},
      {"lone LF is a line end on both sides", "Subject: a\nTo: b@ext.example\n\nbody\n",
       "Subject: a\r\nTo: b@ext.example\r\n", "body\r\n.\r\n", {{"b@ext.example", ""}}},
      {"lone CR in the body stays content", "Subject: a\r\n\r\none\rtwo\r\n", "Subject: a\r\n",
       "one\r\ntwo\r\n.\r\n", {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (std::size_t Chunk : {std::size_t{1}, std::size_t{0}}) {
      TMailMessage M;
      Load(M, C.Raw, Chunk);
      // To lists only addresses from real To fields; a To hidden behind a CR never shows up.
      EXPECT_EQ(M.To(), C.To);
      const std::string Wire = OnTheWire(M);
      // The first CR LF CR LF ends the header. WireHeader includes the last field's CR LF, which
      // is why the header is cut at Blank + 2.
      const auto Blank = Wire.find("\r\n\r\n");
      ASSERT_NE(Blank, std::string::npos) << Wire;
      EXPECT_EQ(Wire.substr(0, Blank + 2), C.WireHeader);
      EXPECT_EQ(Wire.substr(Blank + 4), C.WireBody);
      // Every field the parser holds is one field on the wire: a line of the header
      // that does not begin with a blank starts the next field.
      std::size_t Starts = 0;
      // Steps from line start to line start through the header and counts lines that do not open
      // with a space or tab. For "X: a\r\n \r\nY: b\r\n", the starts are X, the space and Y, which
      // gives 2 fields.
      for (std::size_t P = 0; P < Blank + 2; P = Wire.find("\r\n", P) + 2)
        if (Wire[P] != ' ' && Wire[P] != '\t') ++Starts;
      EXPECT_EQ(Starts, M.RawHeaders().size());
    }
  }
}

// Groups are expanded into their members, and an empty group adds nothing. A trailing comment
// becomes the display name. Encoded words are decoded to UTF-8, and a folded name is joined with a
// single space.
TEST(Message, AddressListsParsedWithGroupsQuotesCommentsAndEncodedWords) {
  struct TCase {
    const char* Field;
    std::vector<TEmailAddressItem> Expect;
  };
  const TCase Cases[] = {
      {"To: a@x.com", {{"a@x.com", ""}}},
      {"To: \"Doe, John\" <john@x.com>, b@y.org", {{"john@x.com", "Doe, John"}, {"b@y.org", ""}}},
      {"To: Team: a@x.com, \"B\" <b@x.com>;, c@y.org", {{"a@x.com", ""}, {"b@x.com", "B"}, {"c@y.org", ""}}},
      {"To: undisclosed-recipients:;", {}},
      {"To: john@x.com (John Doe)", {{"john@x.com", "John Doe"}}},
      {"To: =?ISO-8859-1?Q?J=F6rg?= <joerg@x.com>", {{"joerg@x.com", "J\xc3\xb6rg"}}},
      {"To: =?UTF-8?B?5bGx55Sw?= <yamada@x.jp>", {{"yamada@x.jp", "\xe5\xb1\xb1\xe7\x94\xb0"}}},
      {"To: First\r\n Last\r\n <fl@x.com>", {{"fl@x.com", "First Last"}}},
      {"To: <angle@x.com>", {{"angle@x.com", ""}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Field);
    TMailMessage M;
    // Each case also carries a From field, to check that parsing one field does not disturb the
    // next.
    Load(M, std::string(C.Field) + "\r\nFrom: Sender <s@x.com>\r\n\r\nbody");
    EXPECT_EQ(M.To(), C.Expect);
    EXPECT_EQ(M.From().Address, "s@x.com");
    EXPECT_EQ(M.From().Name, "Sender");
    EXPECT_TRUE(M.Bcc().empty());
  }

  // Every To and Cc field counts; a Bcc field is never read.
  TMailMessage M;
  // The lowercase "to:" still counts, so field names are matched without regard to case. With no
  // From field, From() returns a default item.
  Load(M, "To: a@x.com\r\nCc: c@x.com\r\nto: b@x.com\r\nBcc: z@x.com\r\n\r\n");
  EXPECT_EQ(M.To(), (TEmailAddressList{{"a@x.com", ""}, {"b@x.com", ""}}));
  EXPECT_EQ(M.Cc(), (TEmailAddressList{{"c@x.com", ""}}));
  EXPECT_TRUE(M.Bcc().empty());
  EXPECT_EQ(M.From(), TEmailAddressItem{});
}

// The s suffix builds std::string literals with their full length, so an embedded NUL stays in the
// text instead of ending it.
TEST(Message, NulAndControlBytesDoNotCutAddressListsShort) {
  using namespace std::string_literals;
  struct TCase {
    const char* Name;
    std::string Field;
    std::vector<TEmailAddressItem> Expect;
  };
  const TCase Cases[] = {
      {"NUL in the user part", "To: a\0b@ext.example, c@ext.example"s,
       {{"a\0b@ext.example"s, ""}, {"c@ext.example", ""}}},
      {"control byte in the domain", "To: a@ext\x01.example, c@ext.example",
       {{"a@ext\x01.example", ""}, {"c@ext.example", ""}}},
      {"NUL inside angle brackets", "To: <a\0b@ext.example>, c@ext.example"s,
       {{"a\0b@ext.example"s, ""}, {"c@ext.example", ""}}},
      {"DEL in a display name", "To: \"x\x7fy\" <ab@ext.example>, c@ext.example",
       {{"ab@ext.example", "x\x7fy"}, {"c@ext.example", ""}}},
      {"NUL in a folded list", "To: a@ext.example,\r\n b\0@ext.example,\r\n c@ext.example"s,
       {{"a@ext.example", ""}, {"b\0@ext.example"s, ""}, {"c@ext.example", ""}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMailMessage M;
    Load(M, C.Field + "\r\nCc: d@ext.example\r\n\r\nbody");
    EXPECT_EQ(M.To(), C.Expect);
    // The Cc list is checked too, because it shows that parsing went on past the To field that
    // held the odd byte.
    EXPECT_EQ(M.Cc(), (TEmailAddressList{{"d@ext.example", ""}}));
  }
  // Control bytes, an empty string and angle brackets make an address unfit as a recipient. UTF-8
  // bytes and a quoted local part are accepted.
  for (const char* Bad : {"a\x01b@x", "\x7f", "a@b\x1f"}) EXPECT_FALSE(IsRecipientAddress(Bad)) << Bad;
  // The length argument keeps the NUL; built from the literal alone, the string would end at "a".
  EXPECT_FALSE(IsRecipientAddress(std::string("a\0b@x", 5)));
  EXPECT_FALSE(IsRecipientAddress(""));
  EXPECT_FALSE(IsRecipientAddress("<a@x>"));
  EXPECT_TRUE(IsRecipientAddress("j\xc3\xb6rg@x.example"));
  EXPECT_TRUE(IsRecipientAddress("\"quoted name\"@x.example"));
}

TEST(Message, DatesIncludingObsoleteFormsMissingAndFuture) {
  struct TCase {
    std::string Date;
    std::optional<std::time_t> Utc;  // nullopt: unreadable
  };
  // Every readable case is the same instant, 10:00 UTC on 1 Jan 2024. For example, 12:00 at +0200
  // and 05:00 EST at -5 both come to 10:00 UTC.
  const TCase Cases[] = {
      {"Mon, 1 Jan 2024 10:00:00 +0000", 1704103200},
      {"1 Jan 2024 12:00:00 +0200", 1704103200},            // no day of week
      {"Mon, 01 Jan 24 10:00:00 GMT", 1704103200},          // two-digit year, zone name
      {"Mon, 1 Jan 2024 05:00:00 EST", 1704103200},         // obsolete North American zone
      {"Mon, 1 Jan 2024 10:00 UT", 1704103200},             // no seconds
      {"Mon,\r\n 1 Jan 2024 10:00:00\r\n +0000", 1704103200},  // folded
      {"Tue, 1 Jan 2999 00:00:00 +0000", 32472144000},      // far future
      {"not a date at all", std::nullopt},
      // Read with its full length: the part before a NUL alone would be a date.
      {std::string("Mon, 1 Jan 2024\0 10:00:00 +0000", 31), std::nullopt},
      {"Mon, 1 Jan 2024\x01 10:00:00 +0000", std::nullopt},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Date);
    TMailMessage M;
    Load(M, "Date: " + C.Date + "\r\n\r\n");
    // Date() is the local-time form of DateUtc(), and it is 0 when the date is missing or
    // unreadable.
    EXPECT_EQ(M.DateUtc(), C.Utc);
    if (C.Utc) EXPECT_DOUBLE_EQ(M.Date(), ToLocalDateTime(*C.Utc));
    else EXPECT_EQ(M.Date(), 0);
  }
  TMailMessage NoDate;
  Load(NoDate, "Subject: x\r\n\r\n");
  EXPECT_EQ(NoDate.Date(), 0);
  EXPECT_FALSE(NoDate.DateUtc());
}

// The scale counts days, with the time of day as a fraction, and 1970-01-01 is day 25569. For
// example, 1719792000 s is 19905 days, which gives day 45474.
TEST(Message, LocalDateTimeScale) {
  const char* Old = std::getenv("TZ");
  const std::string Saved = Old ? Old : "";
  // A POSIX TZ rule: one hour ahead of UTC, and summer time from the last Sunday of March to the
  // last Sunday of October at 03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // Central European time, no tzdata needed
  tzset();
  // 1970-01-01 00:00 UTC is 01:00 local in Berlin: 25569 days + 1 hour.
  EXPECT_NEAR(ToLocalDateTime(0), 25569.0 + 1.0 / 24, 1e-9);
  // Summer time: 2024-07-01 00:00 UTC is 02:00 local.
  EXPECT_NEAR(ToLocalDateTime(1719792000), 45474.0 + 2.0 / 24, 1e-9);
  // Puts the process time zone back as it was, so later tests see the usual local time.
  if (Old) setenv("TZ", Saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  const double Now = LocalDateTimeNow();
  // The tolerance of 2.0 / 86400 is two seconds, expressed in days.
  EXPECT_NEAR(Now, ToLocalDateTime(std::time(nullptr)), 2.0 / 86400);
}

// Loaded in 5-byte pieces. Since there is no Bcc field and no list has changed, the delivery
// block, the empty line and the body together rebuild Raw exactly.
TEST(Message, NestedMimeBodyUntouched) {
  const std::string Raw =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe=\r\n\r\n"
      "--inner\r\nContent-Type: text/html\r\n\r\n<p>\xe4</p>\r\n--inner--\r\n"
      "--outer\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "AAECAwQFBgcICQ==\r\n--outer--\r\n";
  TMailMessage M;
  Load(M, Raw, 5);
  EXPECT_EQ(M.DeliveryHeaderBlock() + "\r\n" + Body(M), Raw);
}

class MessageSpool : public ::testing::Test {
 protected:
  testkit::TempRoot Root;

  // Lists the entries of the tmp folder under the test root; the list is empty when the folder
  // does not exist.
  std::vector<std::string> SpoolFolder() const {
    std::vector<std::string> Names;
    const auto Dir = Root.Path("tmp");
    if (std::filesystem::exists(Dir))
      for (const auto& E : std::filesystem::directory_iterator(Dir)) Names.push_back(E.path().string());
    return Names;
  }

  // Every line opens with a dot, carries 8-bit bytes and has a filler of 0 to 119 bytes. Lines are
  // added until the size reaches Size, so the result can be longer than Size by up to one line.
  static std::string BigBody(std::size_t Size) {
    std::string B;
    B.reserve(Size + 100);
    for (unsigned I = 0; B.size() < Size; ++I) {
      B += ".line " + std::to_string(I) + " \xe9\xff ";
      B += std::string(I % 120, static_cast<char>('a' + I % 26));
      B += "\r\n";
    }
    return B;
  }
};

TEST_F(MessageSpool, LargeBodySpooledPrivatelyAndReadBackExactly) {
  const std::string BodyText = BigBody(3 * 1024 * 1024 + 17);
  const std::string Raw = "Subject: big\r\n\r\n" + BodyText;
  TMailMessage M;
  M.BeginLoad();
  // The appends are 64 KiB each and there is no EndLoad yet, so the checks below show that
  // spooling starts while the load is still running.
  for (std::size_t P = 0; P < Raw.size(); P += 65536) M.Append(Raw.data() + P, std::min<std::size_t>(65536, Raw.size() - P));
  ASSERT_TRUE(M.Spooled());
  struct stat St {};
  ASSERT_EQ(::fstat(M.SpoolDescriptor(), &St), 0);
  // The spool file has owner-only permissions and no link count, so no other name can reach it and
  // the tmp folder stays empty.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(St.st_nlink, 0u) << "the spool file must have no name";
  EXPECT_TRUE(SpoolFolder().empty());
  M.EndLoad();
  EXPECT_EQ(Body(M), BodyText);
  EXPECT_EQ(M.BodySize(), BodyText.size());
  EXPECT_EQ(M.RawHeaders().size(), 1u);

  // The next message closes the spool file.
  EXPECT_EQ(OpenDescriptorsOf(St.st_dev, St.st_ino), 1);
  // Loading again into the same message gives up the old spool file.
  Load(M, "Subject: small\r\n\r\nhi");
  EXPECT_FALSE(M.Spooled());
  EXPECT_EQ(OpenDescriptorsOf(St.st_dev, St.st_ino), 0);
}

TEST_F(MessageSpool, ThresholdAndAbandonedLoads) {
  {
    // Exactly at the threshold stays in memory, one byte more spools.
    const std::string Head = "S: x\r\n\r\n";
    TMailMessage M;
    // The two loads differ by a single byte. Threshold + 2 raw bytes stay in memory, while
    // Threshold + 3 raw bytes spool. The second Load reuses M.
    Load(M, Head + std::string(TMailMessage::SpoolThreshold - Head.size() + 2, 'a'));
    EXPECT_FALSE(M.Spooled());
    Load(M, Head + std::string(TMailMessage::SpoolThreshold - Head.size() + 3, 'a'));
    EXPECT_TRUE(M.Spooled());
  }
  // A load that ends half way (the POP3 connection broke) leaves nothing behind once the
  // message is cleared or destroyed.
  struct stat St {};
  {
    // M leaves its scope with the load still open. Its destructor must close the spool descriptor
    // even though EndLoad was never called.
    TMailMessage M;
    M.BeginLoad();
    const std::string Part = "Subject: x\r\n\r\n" + BigBody(2 * 1024 * 1024);
    M.Append(Part);
    ASSERT_TRUE(M.Spooled());
    ASSERT_EQ(::fstat(M.SpoolDescriptor(), &St), 0);
  }
  EXPECT_EQ(OpenDescriptorsOf(St.st_dev, St.st_ino), 0);
  EXPECT_TRUE(SpoolFolder().empty());
}

TEST_F(MessageSpool, SpoolFailureAndOversizedHeaderRaise) {
  // A spool folder that cannot be made: the load fails instead of losing the body.
  Root.WriteFile("tmp", "a file where the folder should be");
  TMailMessage M;
  M.BeginLoad();
  M.Append("Subject: x\r\n\r\n");
  const std::string Big(TMailMessage::SpoolThreshold + 10, 'b');
  // The append that crosses the threshold has to spool, and because the folder cannot be made it
  // throws EMessageError.
  EXPECT_THROW(M.Append(Big), EMessageError);
  // After a failed load, Clear leaves a message that is not spooled.
  M.Clear();
  EXPECT_FALSE(M.Spooled());

  M.BeginLoad();
  // Each field is 1012 bytes, and no empty line ever ends the header. The loop appends until more
  // than MaxHeaderBlock plus one field has gone in, so some Append has to throw before the loop
  // ends.
  const std::string Field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  EXPECT_THROW(
      {
        for (std::size_t Size = 0; Size <= TMailMessage::MaxHeaderBlock + Field.size(); Size += Field.size())
          M.Append(Field);
      },
      EMessageError);
}

TEST(MessageDelivery, HeaderBlockUnchangedWhenListsAreUnchanged) {
  TMailMessage M;
  Load(M, Header + "\r\nbody");
  std::string Expect = Header;
  // 25 is the length of the Bcc line, CR LF included.
  Expect.erase(Expect.find("Bcc: hidden@example.com\r\n"), 25);
  EXPECT_EQ(M.DeliveryHeaderBlock(), Expect) << "only the Bcc field goes";
}

TEST(MessageDelivery, ChangedListsWrittenAnewInPlaceEmptyOnesLeftOut) {
  TMailMessage M;
  Load(M, Header + "\r\nbody");
  // Changed addresses are written back in the To field's own place. The fold after the first entry
  // and Bob's quoted name are kept.
  M.To()[0] = {"alice@local.lan", ""};
  M.To()[1].Address = "bob@local.lan";
  // An emptied Cc list drops its field, and the Bcc entry added below never reaches the block.
  M.Cc().clear();
  M.Bcc().push_back({"list@local.lan", ""});
  // The added raw field comes after all the loaded fields.
  M.AddRawHeader(TMailMessage::ConnectorLine);
  const std::string Block = M.DeliveryHeaderBlock();
  EXPECT_EQ(Block,
            "Received: from mx.example.net (mx.example.net [192.0.2.1])\r\n"
            "\tby pop.example.com with ESMTP id 1234\r\n"
            "\t; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            "From: \"Doe, John\" <john@example.net>\r\n"
            "To: alice@local.lan,\r\n"
            " \"Bob B.\" <bob@local.lan>\r\n"
            "Subject: =?UTF-8?B?SGVsbG8gV8O2cmxk?=\r\n"
            "X-Weird:    spaced   value   \r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            "X-POP3-Connector: Torvane V1.0\r\n");
  EXPECT_EQ(Block.find("list@local.lan"), std::string::npos);
}

TEST(MessageDelivery, RewrittenFieldsEncodeNamesAndKeepLineBreaksOut) {
  TMailMessage M;
  Load(M, "To: a@x.com\r\nTo: b@x.com\r\nSubject: s\r\nCC: c@x.com\r\n\r\n");
  // The second entry has CR LF in both its address and its name. The block must not let either of
  // them start a new field.
  M.To() = {{"a@y.com", "J\xc3\xb6rg M\xc3\xbcller"}, {"evil@y.com\r\nBcc: injected@z", "x\r\ny"}};
  M.Cc().push_back({"d@y.com", "Smith, Anna"});
  const std::string Block = M.DeliveryHeaderBlock();
  EXPECT_EQ(Block.find("To:"), 0u);
  // Both To fields of the loaded text are written as a single To field, which sits at the very
  // start of the block.
  EXPECT_EQ(Block.find("To:", 1), std::string::npos) << "both To fields collapse into one";
  EXPECT_NE(Block.find("=?"), std::string::npos) << "8-bit names are encoded";
  // A name that contains a comma is quoted.
  EXPECT_NE(Block.find("\"Smith, Anna\" <d@y.com>"), std::string::npos);
  EXPECT_EQ(Block.find("\r\nBcc"), std::string::npos);
  // Every line break in the block is a field's own CR LF or a fold before a blank.
  for (std::size_t P = Block.find("\r\n"); P + 2 < Block.size(); P = Block.find("\r\n", P + 2)) {
    const char Next = Block[P + 2];
    EXPECT_TRUE(Next == ' ' || Next == 'S' || Next == 'C') << Block;
  }
}
