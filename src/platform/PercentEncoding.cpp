// PercentEncoding: see PercentEncoding.h.
#include "platform/PercentEncoding.h"

#include "platform/Hex.h"

namespace platform {

std::string PercentEncode(std::string_view Raw, bool (*Keep)(unsigned char Byte)) {
  std::string Out;
  // Reserves for the case where every byte is kept; each escaped byte takes three characters, so a
  // space becomes "%20".
  Out.reserve(Raw.size());
  for (const char C : Raw) {
    const auto B = static_cast<unsigned char>(C);
    if (Keep(B)) {
      Out += C;
    } else {
      Out += '%';
      AppendHexByte(Out, B, THexCase::Upper);
    }
  }
  return Out;
}

}  // namespace platform
