// THeaderMark: see HeaderMark.h.
#include "engine/message/HeaderMark.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/Hex.h"
#include "platform/SameText.h"

namespace {

constexpr std::size_t MarkOctets = 16;
// Only this much of one header line counts; a longer line is hashed up to the bound on
// both sides (TOP and RETR) alike.
constexpr std::size_t MaxLine = 64 * 1024;

// Fields a mailbox store adds or rewrites when a message is read or flagged.
bool StoreField(std::string_view Line) {
  const std::size_t Colon = Line.find(':');
  if (Colon == std::string_view::npos) return false;
  std::string_view Name = Line.substr(0, Colon);
  while (!Name.empty() && (Name.back() == ' ' || Name.back() == '\t')) Name.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> Names = {"Status", "X-Status", "X-UID",
                                                            "X-Keywords", "Content-Length", "Lines"};
  for (const auto N : Names)
    if (platform::SameText(Name, N)) return true;
  return false;
}

}  // namespace

THeaderMark::THeaderMark() { crypto_generichash_init(&FState, nullptr, 0, MarkOctets); }

void THeaderMark::TakeLine() {
  // Line ends are left out: CR LF, lone LF and CR CR LF give the same mark.
  while (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
  if (FLine.empty()) {
    FDone = true;
    return;
  }
  const bool Continuation = FLine[0] == ' ' || FLine[0] == '\t';
  if (!Continuation) FSkipping = StoreField(FLine);
  if (!FSkipping) {
    FLine.push_back('\n');
    crypto_generichash_update(&FState, reinterpret_cast<const unsigned char*>(FLine.data()), FLine.size());
  }
  FLine.clear();
  FOverlong = false;
}

void THeaderMark::Put(const char* Data, std::size_t Length) {
  while (Length > 0 && !FDone) {
    const void* Hit = std::memchr(Data, '\n', Length);
    const std::size_t Part = Hit ? static_cast<std::size_t>(static_cast<const char*>(Hit) - Data) : Length;
    if (!FOverlong) {
      const std::size_t Room = MaxLine - FLine.size();
      FLine.append(Data, Part < Room ? Part : Room);
      FOverlong = Part >= Room && FLine.size() == MaxLine;
    }
    if (!Hit) return;
    TakeLine();
    Data += Part + 1;
    Length -= Part + 1;
  }
}

std::string THeaderMark::Result() {
  if (!FDone && !FLine.empty()) TakeLine();
  FDone = true;
  unsigned char Hash[MarkOctets];
  crypto_generichash_state Copy = FState;
  crypto_generichash_final(&Copy, Hash, sizeof Hash);
  return platform::HexEncode(std::string_view(reinterpret_cast<const char*>(Hash), sizeof Hash));
}
