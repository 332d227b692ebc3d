// THeaderMark: one mark for one message however the store keeps or serves it, another
// for another message.
#include <gtest/gtest.h>

#include <string>

#include "engine/message/HeaderMark.h"

namespace {

// The mark of Text fed in pieces of Piece octets.
std::string MarkOf(const std::string& Text, std::size_t Piece = 1 << 20) {
  THeaderMark M;
  // Feeds Text through Put in pieces of at most Piece octets, so the last piece may be shorter: a
  // 10-octet text with Piece 3 goes in as 3, 3, 3 and 1 octets.
  for (std::size_t I = 0; I < Text.size(); I += Piece) M.Put(Text.data() + I, std::min(Piece, Text.size() - I));
  return M.Result();
}

// A header with a folded Subject line and no empty line ending it; each case appends that line and
// a body itself.
const std::string Head = "From: a@b.example\r\nSubject: hello\r\n  again\r\nMessage-ID: <1@b.example>\r\n";

TEST(HeaderMarkTest, TheSameMessageGivesTheSameMark) {
  const std::string Mark = MarkOf(Head + "\r\nbody\r\n");
  // Only the length of the mark is checked here, not its content.
  EXPECT_EQ(Mark.size(), 32u);
  const struct {
    const char* Name;
    std::string Text;
  } Same[] = {
      {"TOP k 0: the header and the empty line", Head + "\r\n"},
      {"another body", Head + "\r\nother body\r\n"},
      {"lone LF line ends", "From: a@b.example\nSubject: hello\n  again\nMessage-ID: <1@b.example>\n\nbody\n"},
      {"CR CR LF line ends", "From: a@b.example\r\r\nSubject: hello\r\r\n  again\r\r\nMessage-ID: <1@b.example>\r\r\n\r\r\n"},
      {"Status and X-Status added by an mbox store", Head + "Status: RO\r\nX-Status: A\r\n\r\nbody\r\n"},
      {"store fields with continuation lines", "X-UID: 7\r\n 8\r\n" + Head + "X-Keywords: $x\r\nLines: 3\r\n"
                                                "Content-Length: 5\r\n\r\nbody\r\n"},
      {"store field names in another case", Head + "STATUS: RO\r\nx-uid: 9\r\n\r\n"},
  };
  for (const auto& C : Same) {
    EXPECT_EQ(MarkOf(C.Text), Mark) << C.Name;
    // Pieces of 3 octets cut CR LF pairs and field names across Put calls, so the mark must not
    // depend on where the input is split.
    EXPECT_EQ(MarkOf(C.Text, 3), Mark) << C.Name << ", in pieces of 3 octets";
  }
}

TEST(HeaderMarkTest, AnotherMessageGivesAnotherMark) {
  const std::string Mark = MarkOf(Head + "\r\nbody\r\n");
  // Each text changes Head in one way: Subject letter case, a dropped continuation line, an added
  // Received field, or another field order.
  for (const std::string& Other : {
           std::string("From: a@b.example\r\nSubject: hellO\r\n  again\r\nMessage-ID: <1@b.example>\r\n\r\n"),
           std::string("From: a@b.example\r\nSubject: hello\r\nMessage-ID: <1@b.example>\r\n\r\n"),
           Head + "Received: from x\r\n\r\n",
           std::string("Subject: hello\r\n  again\r\nFrom: a@b.example\r\nMessage-ID: <1@b.example>\r\n\r\n"),
       })
    EXPECT_NE(MarkOf(Other), Mark) << Other;
}

}  // namespace
