// Base64: the one encoder and decoder of base64 in Torvane (libsodium's), in the two
// alphabets Torvane speaks: the standard one with padding (RFC 4648 section 4: SASL
// sign-ins, sealed values) and the URL-safe one without padding (section 5: the
// PKCE verifier and challenge of an OAuth2 sign-in).
//
// Secrets pass through it (a password in AUTH PLAIN, an access token in XOAUTH2).
// The encoder writes straight into the caller's string; when that string must grow,
// the buffer it leaves is wiped first, so no part of a secret stays behind in freed
// memory. Wiping the result is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class TBase64 { Standard, UrlSafeNoPadding };

// The length of the encoding of Size bytes.
std::size_t Base64EncodedLength(std::size_t Size, TBase64 Variant = TBase64::Standard);

// Appends the encoding of Bytes to Out.
void AppendBase64(std::string& Out, std::string_view Bytes, TBase64 Variant = TBase64::Standard);

// The encoding of Bytes, with room for Extra more bytes (a line end, say) so that
// appending them does not move it.
std::string Base64Encode(std::string_view Bytes, TBase64 Variant = TBase64::Standard, std::size_t Extra = 0);

// The bytes that Text encodes; nullopt when it is not base64 of that variant. The
// characters in Ignore (" \t", say) are skipped wherever they stand.
std::optional<std::string> Base64Decode(std::string_view Text, TBase64 Variant = TBase64::Standard,
                                        const char* Ignore = nullptr);

}  // namespace platform
