/*
 * Seals and opens secrets with a key hashed from the machine identity file. ProtectData derives
 * the key, pads the plain text to 64-byte blocks, encrypts it under a fresh random nonce,
 * base64-encodes nonce and box and puts the prefix in front. UnprotectData undoes these steps in
 * reverse order and returns false at the first one that fails. Key and plain text only ever sit in
 * TSecretBytes buffers, which are zeroed when they go out of scope. InitSodium must run before any
 * libsodium call, and both entry points call it first.
 */
#include "platform/DataProtection.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/FileIo.h"
#include "platform/Root.h"
#include "platform/Trim.h"

namespace platform {

namespace {

// The BLAKE2b key mixed with the identity; sizeof - 1 leaves out the terminating NUL. Any change
// to these bytes changes every machine key, and values sealed before could no longer be opened.
constexpr char KeyContext[] = "HALLVIK Torvane machine key v1";
constexpr std::size_t PadBlock = 64;

void InitSodium() {
  // The static runs sodium_init once per process and keeps its result, so a failed initialisation
  // raises again on every later call.
  static const int Result = sodium_init();
  if (Result < 0) throw EProtectionError("Cannot initialise the cryptographic library");
}

// A wiped-on-release byte buffer for key material and plain text.
class TSecretBytes {
 public:
  explicit TSecretBytes(std::size_t Size) : FBytes(Size) {}
  // Zeroed on release so key bytes and plain text do not stay in freed heap memory; copying is
  // deleted so no unwiped copy can exist.
  ~TSecretBytes() { sodium_memzero(FBytes.data(), FBytes.size()); }
  TSecretBytes(const TSecretBytes&) = delete;
  TSecretBytes& operator=(const TSecretBytes&) = delete;
  unsigned char* Data() { return FBytes.data(); }
  std::size_t Size() const { return FBytes.size(); }

 private:
  std::vector<unsigned char> FBytes;
};

// The first identity file that exists decides: one that is there but cannot be
// read (no right to, a FIFO in its place) is an error, not a reason to derive the
// key from the next file, which would be another key.
std::string MachineIdentity() {
  for (const char* Relative : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    int Err = 0;
    const std::string Path = MachinePath(Relative);
    auto Text = ReadWholeFile(Path, 4096, Err);
    // Only a missing file moves on to the next candidate; an identity file that is present but
    // unreadable raises.
    if (!Text && Err == ENOENT) continue;
    if (!Text) throw EProtectionError("Cannot read the machine identity " + Path + ": " + ReasonText(Err));
    // Trailing newline, carriage return and spaces are trimmed, so the key depends only on the
    // identity text; a file that is blank after trimming counts as no identity.
    const std::string_view Id = TrimEnd(*Text, "\n\r ");
    if (!Id.empty()) return std::string(Id);
  }
  return {};
}

// The machine key, or false when the machine has no identity.
bool DeriveMachineKey(TSecretBytes& Key) {
  const std::string Id = MachineIdentity();
  if (Id.empty()) return false;
  // The output length is the secretbox key size, so the hash fills Key exactly.
  crypto_generichash(Key.Data(), Key.Size(), reinterpret_cast<const unsigned char*>(Id.data()), Id.size(),
                     reinterpret_cast<const unsigned char*>(KeyContext), sizeof KeyContext - 1);
  return true;
}

}  // namespace

bool IsProtectedForm(std::string_view Stored) { return Stored.substr(0, sizeof ProtectedPrefix - 1) == ProtectedPrefix; }

std::string ProtectData(std::string_view Plain) {
  InitSodium();
  TSecretBytes Key(crypto_secretbox_KEYBYTES);
  if (!DeriveMachineKey(Key))
    throw EProtectionError("Cannot protect a secret: this machine has no machine-id to derive its key from");

  // Always at least one byte more than Plain, because sodium_pad needs room for its marker: 10
  // bytes get 64, and 64 bytes get 128.
  const std::size_t Room = (Plain.size() / PadBlock + 1) * PadBlock;
  TSecretBytes Padded(Room);
  std::copy(Plain.begin(), Plain.end(), Padded.Data());
  std::size_t PaddedLen = 0;
  if (sodium_pad(&PaddedLen, Padded.Data(), Plain.size(), PadBlock, Padded.Size()) != 0)
    throw EProtectionError("Cannot protect a secret: padding failed");

  // Layout: the nonce first, then the MAC and ciphertext that crypto_secretbox_easy writes after
  // it.
  std::vector<unsigned char> Box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + PaddedLen);
  // A fresh nonce for each seal, so sealing the same secret twice gives two different texts.
  randombytes_buf(Box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(Box.data() + crypto_secretbox_NONCEBYTES, Padded.Data(), PaddedLen, Box.data(), Key.Data());

  std::string Text = Base64Encode(std::string_view(reinterpret_cast<const char*>(Box.data()), Box.size()));
  if (sizeof ProtectedPrefix - 1 + Text.size() > MaxProtectedSize)
    throw EProtectionError("Cannot protect a secret of " + std::to_string(Plain.size()) +
                           " octets: its sealed form would be longer than " + std::to_string(MaxProtectedSize));
  return ProtectedPrefix + Text;
}

bool UnprotectData(std::string_view Stored, std::string& Plain) {
  // The old contents are wiped before clearing, so Plain is empty on every false return and no
  // earlier secret stays in its buffer.
  WipeString(Plain);
  Plain.clear();
  if (!IsProtectedForm(Stored) || Stored.size() > MaxProtectedSize) return false;
  InitSodium();
  const std::string_view Text = Stored.substr(sizeof ProtectedPrefix - 1);
  if (Text.empty()) return false;
  const auto Decoded = Base64Decode(Text);
  if (!Decoded) return false;
  const auto* Box = reinterpret_cast<const unsigned char*>(Decoded->data());
  const std::size_t BoxLen = Decoded->size();
  // This also guarantees CipherLen >= MACBYTES, so the subtractions below cannot wrap.
  if (BoxLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;

  TSecretBytes Key(crypto_secretbox_KEYBYTES);
  if (!DeriveMachineKey(Key)) return false;
  const std::size_t CipherLen = BoxLen - crypto_secretbox_NONCEBYTES;
  // The + 1 keeps the buffer non-empty when the box holds only a nonce and a MAC.
  TSecretBytes Opened(CipherLen - crypto_secretbox_MACBYTES + 1);
  // Fails for a wrong key (a value sealed on another machine) or for altered bytes.
  if (crypto_secretbox_open_easy(Opened.Data(), Box + crypto_secretbox_NONCEBYTES, CipherLen, Box,
                                 Key.Data()) != 0)
    return false;
  std::size_t PlainLen = 0;
  // Unpads the CipherLen - MACBYTES opened bytes; padding without a valid marker gives false.
  if (sodium_unpad(&PlainLen, Opened.Data(), CipherLen - crypto_secretbox_MACBYTES, PadBlock) != 0) return false;
  Plain.assign(reinterpret_cast<const char*>(Opened.Data()), PlainLen);
  return true;
}

void WipeString(std::string& Secret) {
  // sodium_memzero is used because the compiler must not drop it as a dead store.
  if (!Secret.empty()) sodium_memzero(Secret.data(), Secret.size());
}

}  // namespace platform
