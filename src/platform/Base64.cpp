// Base64: see Base64.h.
#include "platform/Base64.h"

#include <sodium.h>

namespace platform {

namespace {

// Standard maps to libsodium's padded original alphabet; every other variant maps to its URL-safe
// alphabet without padding.
int SodiumVariant(TBase64 Variant) {
  return Variant == TBase64::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::size_t Base64EncodedLength(std::size_t Size, TBase64 Variant) {
  return sodium_base64_encoded_len(Size, SodiumVariant(Variant)) - 1;  // without libsodium's closing NUL
}

void AppendBase64(std::string& Out, std::string_view Bytes, TBase64 Variant) {
  const std::size_t Length = Base64EncodedLength(Bytes.size(), Variant);
  const std::size_t At = Out.size();
  // libsodium closes the text with a NUL: room for it too, then it is cut off.
  if (Out.capacity() < At + Length + 1) {
    // The swap moves the old contents into Larger, and Larger is wiped before it is freed at the
    // end of this block.
    std::string Larger;
    Larger.reserve(At + Length + 1);
    Larger.append(Out);
    Out.swap(Larger);
    if (!Larger.empty()) sodium_memzero(Larger.data(), Larger.size());
  }
  // For 3 bytes in Standard, Length is 4: five characters are written with the NUL last, and the
  // next resize drops it.
  Out.resize(At + Length + 1);
  sodium_bin2base64(Out.data() + At, Length + 1, reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size(),
                    SodiumVariant(Variant));
  Out.resize(At + Length);
}

std::string Base64Encode(std::string_view Bytes, TBase64 Variant, std::size_t Extra) {
  std::string Out;
  // The added 1 is room for libsodium's NUL, so AppendBase64 never has to grow Out here.
  Out.reserve(Base64EncodedLength(Bytes.size(), Variant) + 1 + Extra);
  AppendBase64(Out, Bytes, Variant);
  return Out;
}

std::optional<std::string> Base64Decode(std::string_view Text, TBase64 Variant, const char* Ignore) {
  // Decoding never yields more bytes than Text has characters; the resize below trims the result
  // to what was decoded.
  std::string Bytes(Text.size(), '\0');
  std::size_t Length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(Bytes.data()), Bytes.size(), Text.data(), Text.size(), Ignore,
                        &Length, nullptr, SodiumVariant(Variant)) != 0)
    return std::nullopt;
  Bytes.resize(Length);
  return Bytes;
}

}  // namespace platform
