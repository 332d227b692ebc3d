// Hex: see Hex.h.
#include "platform/Hex.h"

namespace platform {

// High half first: byte 0xAB gives "ab", or "AB" with THexCase::Upper.
void AppendHexByte(std::string& Out, unsigned char Byte, THexCase Case) {
  const char* Digits = Case == THexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  Out += Digits[Byte >> 4];
  Out += Digits[Byte & 15];
}

std::string HexEncode(std::string_view Bytes, THexCase Case, char Separator) {
  std::string Out;
  Out.reserve(Bytes.size() * (Separator ? 3 : 2));
  for (std::size_t I = 0; I < Bytes.size(); ++I) {
    if (Separator && I) Out += Separator;
    AppendHexByte(Out, static_cast<unsigned char>(Bytes[I]), Case);
  }
  return Out;
}

std::optional<std::string> HexDecode(std::string_view Hex) {
  // An odd count cannot be whole pairs. An empty Hex decodes to an empty string, not nullopt, and
  // "0a1F" decodes to the bytes 0A 1F.
  if (Hex.size() % 2) return std::nullopt;
  std::string Out;
  Out.reserve(Hex.size() / 2);
  for (std::size_t I = 0; I < Hex.size(); I += 2) {
    const int High = HexDigitValue(Hex[I]), Low = HexDigitValue(Hex[I + 1]);
    if (High < 0 || Low < 0) return std::nullopt;
    Out += static_cast<char>(High * 16 + Low);
  }
  return Out;
}

int HexDigitValue(char C) noexcept {
  // Relies on digits and letters being contiguous in ASCII, so 'c' gives 12 and 'G' gives -1.
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

}  // namespace platform
