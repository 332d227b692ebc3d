// EnvelopeAddress: see EnvelopeAddress.h.
#include "engine/message/EnvelopeAddress.h"

bool IsSafeEnvelopeAddress(std::string_view Address) {
  for (const char Ch : Address) {
    // Unsigned, so UTF-8 bytes of 0x80 and above pass rather than counting as negative, below
    // 0x20.
    const auto C = static_cast<unsigned char>(Ch);
    if (C < 0x20 || C == 0x7f || C == '<' || C == '>') return false;
  }
  return true;
}
