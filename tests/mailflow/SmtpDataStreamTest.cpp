// The DATA stream: dot-stuffing and line-end repair, whatever way the content is cut
// into writes, and output in bursts rather than lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/smtp/SmtpDataStream.h"

namespace {

std::string Stream(const std::vector<std::string>& Writes, std::vector<std::size_t>* Bursts = nullptr) {
  std::string Out;
  TSmtpDataStream S([&](std::string_view B) {
    Out.append(B);
    if (Bursts) Bursts->push_back(B.size());
  });
  for (const auto& W : Writes) S.Write(W);
  S.Finish();
  return Out;
}

}  // namespace

TEST(SmtpDataStream, StuffsDotsAndRepairsLineEndsAtEverySplit) {
  struct TCase {
    const char* Name;
    std::string In;
    std::string Out;
  };
  const TCase Cases[] = {
      {"empty", "", ".\r\n"},
      {"plain", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"leading dot", ".a\r\n", "..a\r\n.\r\n"},
      {"lone dot line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"two dots", "..\r\n", "...\r\n.\r\n"},
      {"dot inside a line", "a.b\r\n", "a.b\r\n.\r\n"},
      {"no final line end", "a\r\nlast", "a\r\nlast\r\n.\r\n"},
      {"dot as last line without end", "a\r\n.", "a\r\n..\r\n.\r\n"},
      {"lone LF", "a\n.b\n", "a\r\n..b\r\n.\r\n"},
      {"lone CR", "a\r.b\r", "a\r\n..b\r\n.\r\n"},
      {"CR CR LF", "a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {"empty lines", "\r\n\r\n.\r\n", "\r\n\r\n..\r\n.\r\n"},
      {"8-bit and NUL bytes", std::string("\xff\x00.\xe9\r\n.\x00\r\n", 9),
       std::string("\xff\x00.\xe9\r\n..\x00\r\n.\r\n", 14)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Stream({C.In}), C.Out);
    for (std::size_t Cut = 0; Cut <= C.In.size(); ++Cut)
      EXPECT_EQ(Stream({C.In.substr(0, Cut), C.In.substr(Cut)}), C.Out) << "cut at " << Cut;
    std::vector<std::string> Bytes;
    for (const char Ch : C.In) Bytes.emplace_back(1, Ch);
    EXPECT_EQ(Stream(Bytes), C.Out) << "byte by byte";
  }
}

TEST(SmtpDataStream, WritesInBurstsNotLines) {
  std::string In;
  while (In.size() < 1000000) In += "a line of some length\r\n";
  std::vector<std::size_t> Bursts;
  const std::string Out = Stream({In}, &Bursts);
  EXPECT_EQ(Out, In + ".\r\n");
  ASSERT_GE(Bursts.size(), 2u);
  for (std::size_t I = 0; I + 1 < Bursts.size(); ++I) EXPECT_GE(Bursts[I], TSmtpDataStream::BurstSize);
}

// Long runs of clean lines pass on whole; the repairs between them still happen, also
// when a write ends right at a repair or inside a run longer than a burst.
TEST(SmtpDataStream, RepairsBetweenLongCleanRuns) {
  std::string Clean;
  while (Clean.size() < 3 * TSmtpDataStream::BurstSize) Clean += "abc\r\n";
  const std::string In = Clean + ".x\nb\r\r\n" + Clean + ".";
  const std::string Out = Clean + "..x\r\nb\r\n\r\n" + Clean + "..\r\n.\r\n";
  EXPECT_EQ(Stream({In}), Out);
  for (const std::size_t Cut : {std::size_t{1}, TSmtpDataStream::BurstSize, Clean.size() - 1, Clean.size(),
                                Clean.size() + 1, Clean.size() + 3, Clean.size() + 5, Clean.size() + 6,
                                In.size() - 1}) {
    EXPECT_EQ(Stream({In.substr(0, Cut), In.substr(Cut)}), Out) << "cut at " << Cut;
  }
}

// Memory stays bounded whatever the writes: what the stream buffers itself is at most a
// burst; a longer run goes to the sink straight from the caller's data.
TEST(SmtpDataStream, ItsOwnBufferNeverHoldsMoreThanABurst) {
  std::string Body;
  while (Body.size() < 1024 * 1024) Body += "a clean line of text\r\n";
  std::string Out;
  std::size_t Largest = 0;
  TSmtpDataStream S([&](std::string_view B) {
    const bool Caller = B.data() >= Body.data() && B.data() < Body.data() + Body.size();
    if (!Caller) Largest = std::max(Largest, B.size());
    Out.append(B);
  });
  S.Write("Subject: x\r\n\r\n");  // the buffer is not empty when the body comes
  S.Write(Body);
  S.Finish();
  EXPECT_EQ(Out, "Subject: x\r\n\r\n" + Body + ".\r\n");
  EXPECT_LE(Largest, TSmtpDataStream::BurstSize);
}
