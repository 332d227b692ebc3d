// PercentEncoding: %XX escapes (upper-case hex) for the registry's key files and folder
// names and for form bodies sent to sign-in endpoints. Each caller names the bytes that
// stay as they are; those sets are part of stored formats and must not change. The
// digits are read back with HexDigitValue (Hex.h).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Raw with every byte for which Keep is false written as '%' and two hex digits.
std::string PercentEncode(std::string_view Raw, bool (*Keep)(unsigned char Byte));

}  // namespace platform
