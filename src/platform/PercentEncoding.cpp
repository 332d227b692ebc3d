// PercentEncoding: see PercentEncoding.h.
#include "platform/PercentEncoding.h"

namespace platform {

std::string PercentEncode(std::string_view Raw, bool (*Keep)(unsigned char Byte)) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Raw.size());
  for (const char C : Raw) {
    const auto B = static_cast<unsigned char>(C);
    if (Keep(B)) {
      Out += C;
    } else {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
  }
  return Out;
}

int HexDigitValue(char C) noexcept {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

}  // namespace platform
