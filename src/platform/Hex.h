// Hex: bytes written as hexadecimal digits and read back, in one place for Torvane:
// the table files' {"hex": ...} texts, certificate fingerprints and %XX escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class THexCase { Lower, Upper };

// Appends Byte's two digits to Out.
void AppendHexByte(std::string& Out, unsigned char Byte, THexCase Case = THexCase::Lower);

// Two digits per byte of Bytes; with a Separator other than '\0', that character
// stands between the bytes ("AB:CD").
std::string HexEncode(std::string_view Bytes, THexCase Case = THexCase::Lower, char Separator = '\0');

// The bytes of Hex: pairs of digits, either case, nothing else; nullopt otherwise.
std::optional<std::string> HexDecode(std::string_view Hex);

// The value of one hex digit (either case); -1 for any other character.
int HexDigitValue(char C) noexcept;

}  // namespace platform
