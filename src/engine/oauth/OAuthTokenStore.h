// OAuthTokenStore: an OAuth2 account's refresh token, in a file of its own in the
// data directory ("TVN_OAuth_<AccountID>.json"), never in the account table: a save
// of the tables by the desktop manager can then never roll a rotated refresh token
// back to an older one.
//
// The file is JSON, a data file with the tables' group and mode (platform/DataFile.h),
// replaced atomically; the refresh token in it is sealed
// with the machine key. An access token is never written anywhere. Only the engine's
// refresh and the sign-in of torvane-config write the file.
//
// A TOAuthTokenStore holds an exclusive lock (on "TVN_OAuth_<AccountID>.lock") for its
// whole life, so that two programs never refresh with the same refresh token at once:
// the second one reads the token the first one stored.
#pragma once

#include <cstddef>
#include <string>

#include "engine/oauth/OAuthHttp.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"

// "TVN_OAuth_<AccountID>.json"
std::string OAuthTokenFileName(int AccountID);
// "TVN_OAuth_<AccountID>.lock", the lock a TOAuthTokenStore holds.
std::string OAuthLockFileName(int AccountID);

class TOAuthTokenStore {
 public:
  // The largest token file, for the writer and the reader alike: a sealed value of the
  // largest size and the JSON around it.
  static constexpr std::size_t MaxFileSize = platform::MaxProtectedSize + 4096;
  // The longest refresh token stored: its sealed form (base64, a third longer, padded)
  // always fits in MaxFileSize.
  static constexpr std::size_t MaxTokenSize = platform::MaxProtectedSize / 2;

  // Takes the account's lock (waits for another holder). DataDir ends in '/'.
  TOAuthTokenStore(const std::string& DataDir, int AccountID);

  // The stored refresh token; "" when no file exists yet. Raises EOAuthError when the
  // file is damaged or was sealed on another machine (with what the user must do).
  std::string ReadRefreshToken() const;
  // Stores RefreshToken (sealed) in place of the one there. Raises EOAuthError, and
  // EOAuthSignInAgain for a token longer than MaxTokenSize (the file is left as it was).

  void StoreRefreshToken(const std::string& RefreshToken) const;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  int FAccountID;
  platform::TFileLock FLock;
};
