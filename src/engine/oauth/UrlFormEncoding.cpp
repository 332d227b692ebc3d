// UrlFormEncoding: see UrlFormEncoding.h.
#include "engine/oauth/UrlFormEncoding.h"

#include "platform/DataProtection.h"
#include "platform/Hex.h"
#include "platform/PercentEncoding.h"

namespace {

// RFC 3986's unreserved characters.
bool Unreserved(unsigned char B) {
  // Compared on the unsigned byte, so every byte of 0x80 and above, like a space, becomes %XX; a
  // space is %20, never '+'.
  return (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || (B >= '0' && B <= '9') || B == '-' || B == '.' ||
         B == '_' || B == '~';
}

}  // namespace

std::string UrlFormEncode(std::string_view Value) { return platform::PercentEncode(Value, Unreserved); }

std::string UrlFormBody(const TUrlFormFields& Fields) {
  std::string Out;
  for (const auto& [Name, Value] : Fields) {
    if (!Out.empty()) Out += '&';
    Out += UrlFormEncode(Name);
    Out += '=';
    // The encoded copy is wiped once appended; Out still holds it and belongs to the caller.
    std::string Encoded = UrlFormEncode(Value);  // may be a secret
    Out += Encoded;
    platform::WipeString(Encoded);
  }
  return Out;
}

std::string UrlFormDecode(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    // I + 2 < size keeps both digits in range: "%41" gives 'A', while "%zz" and a trailing "%4"
    // stay as typed.
    const int High = C == '%' && I + 2 < Text.size() ? platform::HexDigitValue(Text[I + 1]) : -1;
    const int Low = High >= 0 ? platform::HexDigitValue(Text[I + 2]) : -1;
    // '+' always reads as a space; a literal plus arrives as "%2B".
    if (C == '+') {
      Out += ' ';
    } else if (Low >= 0) {
      Out += static_cast<char>(High * 16 + Low);
      I += 2;
    } else {
      Out += C;
    }
  }
  return Out;
}

std::map<std::string, std::string> ParseUrlForm(std::string_view Text) {
  std::map<std::string, std::string> Out;
  while (!Text.empty()) {
    const std::size_t Amp = Text.find('&');
    const std::string_view Pair = Text.substr(0, Amp);
    if (!Pair.empty()) {
      const std::size_t Eq = Pair.find('=');
      // A pair without '=' gets "", "=x" gets the name "", and operator[] lets a later name
      // overwrite an earlier one; empty pairs from "a=1&&b=2" are skipped.
      Out[UrlFormDecode(Pair.substr(0, Eq))] = Eq == std::string_view::npos ? "" : UrlFormDecode(Pair.substr(Eq + 1));
    }
    if (Amp == std::string_view::npos) break;
    Text.remove_prefix(Amp + 1);
  }
  return Out;
}
