// End to end: what the internal server receives is what the POP3 server held, byte
// for byte, apart from the connector line and the To/Cc fields that resolution rewrote:
// 8-bit bodies, long lines, folded and encoded headers, nested MIME with lines that
// start with dots, lone-LF messages, and a 50 MB attachment.
#include <gtest/gtest.h>

#include <random>

#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;

// Fixture for the content tests; each test configures one account on the fixture's POP3 test
// server, which the scan empties since the account does not keep messages.
class EndToEndContentTest : public MailboxFixture {
 protected:
  // Method 1 hands every message to one list address and leaves its header as it
  // stands, so the content can be compared byte for byte.
  TAccount Account(int ForwardMethod = 1) {
    TAccount A;
    A.Port = Pop3.Port();
    A.ForwardMethod = ForwardMethod;
    // Only method 1 gets a send list; with method 0 the recipients come from resolution of the
    // message's own To and Cc fields instead.
    if (ForwardMethod == 1) A.SendTo = {"postmaster@local.test"};
    return A;
  }
};

// The body's first line holds each byte from 0x20 to 0xFF once, in order (224 bytes, no CR or LF
// among them), followed by control bytes and non-ASCII text; the test expects all of it unchanged.
std::string EightBitMessage() {
  std::string Body;
  for (int C = 0x20; C < 0x100; ++C) Body += static_cast<char>(C);
  // The literal is split after \xdf because a following "e" would otherwise be read as one more
  // hex digit of the same escape.
  Body += "\r\n\x01\x02\x7f\ttab and control bytes\r\nGr\xfc\xdf" "e aus K\xf6ln, \xc3\xa9t\xc3\xa9 \xe2\x82\xac\r\n";
  return "From: =?ISO-8859-1?Q?J=F6rg?= <joerg@remote.org>\r\nTo: a@remote.org\r\nSubject: 8bit\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" + Body;
}

// Every line here is far past the 998-octet limit of RFC 5322, and the 70000-dot line starts with
// a dot, so POP3 unstuffing and SMTP stuffing must both apply to it.
std::string LongLineMessage() {
  return "From: x@remote.org\r\nTo: b@remote.org\r\nSubject: " + std::string(1500, 'S') +
         "\r\nX-Long: " + std::string(5000, 'h') + "\r\n\r\n" + std::string(20000, 'b') + "\r\nshort\r\n" +
         std::string(70000, '.') + "\r\n";
}

// Folding, a group list with a quoted comma, encoded words, an empty field and trailing blanks
// must all pass through as they stand, since method 1 rewrites no header field.
std::string FoldedHeadersMessage() {
  return "Received: from mx.remote.org (mx.remote.org [192.0.2.1])\r\n"
         "\tby pop.example.com with ESMTP id 1234\r\n"
         "\tfor <c@remote.org>; Tue, 1 Jul 2025 10:00:00 +0200\r\n"
         "From: \"Doe, John (Sales)\" <john@remote.org> (the boss)\r\n"
         "To: Team: c@remote.org, \"D. Smith\" <d@remote.org>;,\r\n"
         "  =?UTF-8?B?w4Rnb24=?= <e@remote.org>\r\n"
         "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
         "  =?UTF-8?B?YXVzIEvDtmxu?= \r\n"
         "Date: Tue, 1 Jul 2025 10:00:00 +0200 (CEST)\r\n"
         "X-Empty:\r\n"
         "X-Spaces:    value with trailing space   \r\n"
         "\r\n"
         "body\r\n";
}

// The lines ".", "..two dots" and ".one dot", in the inner text part and in the embedded message,
// would end or corrupt the transfer if either transport skipped dot-stuffing.
std::string NestedMimeMessage() {
  return "From: f@remote.org\r\nTo: f@remote.org\r\nSubject: nested\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "preamble\r\n--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
         "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Gr=C3=BC=C3=9Fe\r\n.\r\n..two dots\r\n.one dot\r\n\r\n"
         "--inner\r\nContent-Type: text/html\r\n\r\n<p>hello</p>\r\n--inner--\r\n"
         "--outer\r\nContent-Type: message/rfc822\r\n\r\n"
         "From: g@remote.org\r\nTo: h@remote.org\r\nSubject: inner message\r\n\r\ninner body\r\n.\r\n"
         "--outer\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "AAECAwQFBgcICQoLDA0ODw==\r\n--outer--\r\nepilogue\r\n";
}

// Delivered turns each bare LF into CR LF, so the expected output differs from this only in its
// line ends.
std::string LoneLfMessage() { return "From: i@remote.org\nTo: i@remote.org\nSubject: lf\n\nline one\n.dot\n\nlast\n"; }

TEST_F(EndToEndContentTest, DeliveredContentIsTheMessageByteForByte) {
  const std::vector<std::string> Raw = {EightBitMessage(), LongLineMessage(), FoldedHeadersMessage(),
                                        NestedMimeMessage(), LoneLfMessage()};
  Pop3.SetMessages(Raw);
  Configure({Account()});
  const auto R = Scan();
  // One activity-log line for the whole scan: no message adds an error line.
  ASSERT_EQ(R.Log.size(), 1u) << R.Log.front();
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), Raw.size());
  // Fetched from the highest number down.
  for (std::size_t I = 0; I < Raw.size(); ++I)
    EXPECT_TRUE(Got[Raw.size() - 1 - I].Data == Delivered(Raw[I]))
        << "message " << I + 1 << " differs:\n" << Got[Raw.size() - 1 - I].Data.substr(0, 2000);
  for (const auto& M : Got) EXPECT_EQ(M.RcptTo, (std::vector<std::string>{"postmaster@local.test"}));
  // Got[4] is message 1, the 8-bit one, fetched last; MAIL FROM takes only the address inside the
  // angle brackets of its encoded-word From field.
  EXPECT_EQ(Got[4].MailFrom, "joerg@remote.org");
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

TEST_F(EndToEndContentTest, RewrittenRecipientsChangeOnlyTheirOwnFields) {
  const std::string Raw =
      "Received: from a\r\n\tby b\r\nFrom: k@remote.org\r\nTo: \"Ann\" <ann@example.com>,\r\n other@remote.org\r\n"
      "Subject: =?UTF-8?B?w4Rnb24=?=\r\nCc: bob@example.com\r\nX-Trailer: kept\r\n\r\nbody \xe2\x82\xac\r\n.\r\n";
  Pop3.SetMessages({Raw});
  Configure({Account(0)});
  Scan();
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 1u);
  // Other domains stay in the header but are not offered as recipients.
  EXPECT_EQ(Got[0].RcptTo, (std::vector<std::string>{"ann@local.test", "bob@local.test"}));
  // The body, with its "." line, is untouched by the header rewrite.
  EXPECT_EQ(Got[0].Body(), "body \xe2\x82\xac\r\n.\r\n");
  const std::string H = Got[0].Header();
  for (const char* Field : {"Received: from a\r\n\tby b\r\n", "From: k@remote.org\r\n",
                            "Subject: =?UTF-8?B?w4Rnb24=?=\r\n", "X-Trailer: kept\r\n",
                            "X-POP3-Connector: Torvane V1.0\r\n"})
    EXPECT_NE(H.find(Field), std::string::npos) << Field;
  EXPECT_NE(H.find("other@remote.org"), std::string::npos);
  EXPECT_NE(H.find("ann@local.test"), std::string::npos);
  // No example.com address is left in the header at all, so both To and Cc were rewritten.
  EXPECT_EQ(H.find("@example.com"), std::string::npos);
  EXPECT_LT(H.find("Received:"), H.find("From:"));
  // The stamp goes after the last original field, and the fields keep their order.
  EXPECT_LT(H.find("X-Trailer:"), H.find("X-POP3-Connector:"));
}

TEST_F(EndToEndContentTest, FiftyMegabyteAttachmentArrivesWhole) {
  std::string Raw =
      "From: big@remote.org\r\nTo: big@remote.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A fixed seed gives the same 50 MB on every run.
  std::mt19937 Rng(7);
  std::string Line(76, 'A');
  // Each pass adds 78 bytes (76 characters plus CR LF), so the message ends at most 77 bytes past
  // 50 MiB before the closing lines.
  while (Raw.size() < 50u * 1024 * 1024) {
    for (char& C : Line) C = B64[Rng() % 64];
    Raw += Line;
    Raw += "\r\n";
  }
  // A lone "." line inside the attachment must survive stuffing on both transports, or the
  // transfer would end early.
  Raw += ".\r\n--b--\r\n";
  Pop3.SetMessages({Raw});
  Configure({Account()});
  Scan();
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 1u);
  // Compared with == so a failure prints only the delivered size, not 50 MB of text.
  EXPECT_TRUE(Got[0].Data == Delivered(Raw)) << "the 50 MB message differs (" << Got[0].Data.size() << " bytes)";
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

}  // namespace
