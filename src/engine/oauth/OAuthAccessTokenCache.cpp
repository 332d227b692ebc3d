// OAuthAccessTokenCache: see OAuthAccessTokenCache.h.
#include "engine/oauth/OAuthAccessTokenCache.h"

#include <sodium.h>
#include <time.h>

#include <array>
#include <map>
#include <mutex>

#include "platform/DataProtection.h"

namespace {

// What a kept token belongs to: a hash of the settings it was issued for and of the
// refresh token it came from (the refresh token itself is not kept here).
using TFingerprint = std::array<unsigned char, crypto_generichash_BYTES>;

TFingerprint FingerprintOf(const TOAuthSettings& Settings, const std::string& RefreshToken) {
  crypto_generichash_state State;
  crypto_generichash_init(&State, nullptr, 0, crypto_generichash_BYTES);
  for (const std::string* Part : {&Settings.TokenURL, &Settings.ClientID, &Settings.Scope, &RefreshToken}) {
    const std::uint64_t Length = Part->size();
    crypto_generichash_update(&State, reinterpret_cast<const unsigned char*>(&Length), sizeof Length);
    crypto_generichash_update(&State, reinterpret_cast<const unsigned char*>(Part->data()), Part->size());
  }
  TFingerprint Out;
  crypto_generichash_final(&State, Out.data(), Out.size());
  return Out;
}

// Seconds on a clock that also runs while the machine sleeps: a token kept before a
// suspend must not look younger after it.
std::int64_t Now() {
  timespec T{};
  ::clock_gettime(CLOCK_BOOTTIME, &T);
  return static_cast<std::int64_t>(T.tv_sec);
}

struct TKept {
  TFingerprint Fingerprint{};
  std::string Token;
  std::int64_t UsableUntil = 0;  // Now() seconds
  ~TKept() { platform::WipeString(Token); }
};

std::mutex Lock;  // guards Reuse and Kept
bool Reuse = false;
std::map<int, TKept> Kept;  // by AccountID

}  // namespace

void ReuseAccessTokens(bool On) {
  std::lock_guard G(Lock);
  Reuse = On;
  if (!On) Kept.clear();
}

std::optional<std::string> KeptAccessToken(const TOAuthSettings& Settings, const std::string& RefreshToken) {
  const TFingerprint Fingerprint = FingerprintOf(Settings, RefreshToken);
  std::lock_guard G(Lock);
  if (!Reuse) return std::nullopt;
  const auto It = Kept.find(Settings.AccountID);
  if (It == Kept.end()) return std::nullopt;
  if (It->second.Fingerprint != Fingerprint || Now() >= It->second.UsableUntil) {
    Kept.erase(It);
    return std::nullopt;
  }
  return It->second.Token;
}

void KeepAccessToken(const TOAuthSettings& Settings, const std::string& RefreshToken, const std::string& Token,
                     std::int64_t ExpiresIn) {
  const TFingerprint Fingerprint = FingerprintOf(Settings, RefreshToken);
  std::lock_guard G(Lock);
  if (!Reuse) return;
  Kept.erase(Settings.AccountID);
  if (ExpiresIn <= 0 || Token.empty()) return;
  TKept& K = Kept[Settings.AccountID];
  K.Fingerprint = Fingerprint;
  K.Token = Token;
  K.UsableUntil = Now() + ExpiresIn - AccessTokenMargin(ExpiresIn).count();
}

void ForgetAccessToken(int AccountID) {
  std::lock_guard G(Lock);
  Kept.erase(AccountID);
}

std::chrono::seconds AccessTokenMargin(std::int64_t ExpiresIn) {
  constexpr std::int64_t Margin = 5 * 60;
  return std::chrono::seconds(ExpiresIn < 4 * Margin ? ExpiresIn / 4 : Margin);
}
