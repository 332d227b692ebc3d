// Machine-bound protection of secrets at rest (the stand-in for the system's data
// protection service in machine scope).
//
// The key is derived with keyed BLAKE2b from the machine identity
// ("etc/machine-id", or "var/lib/dbus/machine-id", below the machine root): any
// local account can recover a protected value, a copy of it taken to another
// machine cannot. The protected form is text: "tvp1:" followed by the base64 of
// nonce and secretbox ciphertext (the plain text padded to a 64-byte block, so the
// stored width does not give away a password's length). A value without the
// prefix is not protected. Key material is wiped after every use.
#pragma once

#include <string>
#include <string_view>

#include "platform/TorvaneError.h"

namespace platform {

class EProtectionError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

inline constexpr char ProtectedPrefix[] = "tvp1:";

// The longest protected form, for the sealer and the opener alike.
inline constexpr std::size_t MaxProtectedSize = 1024 * 1024;

// True when Stored carries the protected form's prefix.
bool IsProtectedForm(std::string_view Stored);

// Seals Plain with this machine's key. Raises EProtectionError when the machine
// has no identity to derive the key from, or its identity file cannot be read: a
// secret is never stored in clear; also when the sealed form would be longer than
// MaxProtectedSize (UnprotectData would refuse it).
std::string ProtectData(std::string_view Plain);

// Opens a protected value. False (Plain left empty) when it is damaged or was
// sealed on another machine; a value without the prefix is not for this call.
// Raises EProtectionError when the machine's identity file is there but cannot be
// read (the value's fate cannot be told then).
bool UnprotectData(std::string_view Stored, std::string& Plain);

// Overwrites a string's bytes before it is released.
void WipeString(std::string& Secret);

}  // namespace platform
