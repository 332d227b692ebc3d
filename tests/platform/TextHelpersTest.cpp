// The helpers every folder shares for bytes as text: base64 (both alphabets), hex,
// and trimming.
#include <gtest/gtest.h>

#include <string>

#include "platform/Base64.h"
#include "platform/Hex.h"
#include "platform/Trim.h"

namespace {

using platform::TBase64;

// Each case checks both encoders, the padded length formula and both decoders against the same
// row, so a slip in either alphabet shows up as a mismatch with the table.
TEST(Base64, EncodesAndDecodesTheRfc4648VectorsInBothAlphabets) {
  struct TCase {
    std::string Bytes, Standard, UrlSafe;
  };
  const TCase Cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(platform::Base64Encode(C.Bytes), C.Standard);
    EXPECT_EQ(platform::Base64Encode(C.Bytes, TBase64::UrlSafeNoPadding), C.UrlSafe);
    // The length formula matches the padded text only: for "f", 1 byte gives 4 characters ("Zg==")
    // while the unpadded form has 2.
    EXPECT_EQ(platform::Base64EncodedLength(C.Bytes.size()), C.Standard.size());
    EXPECT_EQ(platform::Base64Decode(C.Standard), C.Bytes) << C.Standard;
    EXPECT_EQ(platform::Base64Decode(C.UrlSafe, TBase64::UrlSafeNoPadding), C.Bytes) << C.UrlSafe;
  }
  // The third argument names characters the decoder skips; without it the same space makes
  // decoding fail, as the first bad case shows.
  EXPECT_EQ(platform::Base64Decode("Zm9v YmFy\t", TBase64::Standard, " \t"), "foobar");
  // "-__-" fails because decoding defaults to the standard alphabet; "Zg=" has a length that is
  // not a multiple of four.
  for (const char* Bad : {"Zm9v YmFy", "Zg=", "Zm9v!", "-__-"})
    EXPECT_FALSE(platform::Base64Decode(Bad)) << Bad;
}

TEST(Base64, AppendingKeepsWhatStandsBeforeAndLeavesRoomAsAsked) {
  std::string Line = "AUTH PLAIN ";
  platform::AppendBase64(Line, std::string("\0ann\0secret", 11));
  EXPECT_EQ(Line, "AUTH PLAIN AGFubgBzZWNyZXQ=");
  // Room for a line end: appending it does not move the text (no copy left behind).
  std::string Secret = platform::Base64Encode("secret", TBase64::Standard, 2);
  const char* Before = Secret.data();
  Secret.append("\r\n");
  // An unchanged data pointer shows that the append did not reallocate.
  EXPECT_EQ(Secret.data(), Before);
  EXPECT_EQ(Secret, "c2VjcmV0\r\n");
}

TEST(Hex, WritesEitherCaseWithOrWithoutASeparatorAndReadsEitherCase) {
  const std::string Bytes("\x00\xab\x7f\xff", 4);
  EXPECT_EQ(platform::HexEncode(Bytes), "00ab7fff");
  EXPECT_EQ(platform::HexEncode(Bytes, platform::THexCase::Upper, ':'), "00:AB:7F:FF");
  EXPECT_EQ(platform::HexEncode(""), "");
  EXPECT_EQ(platform::HexDecode("00ab7fff"), Bytes);
  EXPECT_EQ(platform::HexDecode("00AB7Fff"), Bytes);
  EXPECT_EQ(platform::HexDecode(""), "");
  // A bad digit, sign, blank or prefix, or an odd length, gives no result at all rather than
  // partial bytes.
  for (const char* Bad : {"0", "0g", "+1", "-1", " 1", "0x01"}) EXPECT_FALSE(platform::HexDecode(Bad)) << Bad;
  EXPECT_EQ(platform::HexDigitValue('f'), 15);
  EXPECT_EQ(platform::HexDigitValue('G'), -1);
}

TEST(Trim, DropsTheNamedBlanksAtTheEnds) {
  EXPECT_EQ(platform::Trim(" \t a b \t"), "a b");
  EXPECT_EQ(platform::Trim(" \t "), "");
  EXPECT_EQ(platform::Trim(""), "");
  // With no set given only space and tab count as blanks, so CR and LF stay.
  EXPECT_EQ(platform::Trim("\r\nup\n"), "\r\nup\n");
  EXPECT_EQ(platform::Trim("\r\nup\n", " \t\r\n"), "up");
  // TrimEnd leaves the leading blanks in place.
  EXPECT_EQ(platform::TrimEnd("  id \n\r ", "\n\r "), "  id");
}

}  // namespace
