// OAuthTokenStore: see OAuthTokenStore.h.
#include "engine/oauth/OAuthTokenStore.h"

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "engine/oauth/OAuthSettings.h"
#include "engine/oauth/OAuthToken.h"
#include "platform/DataFile.h"
#include "platform/DataProtection.h"
#include "platform/FileIo.h"

using nlohmann::json;

namespace {

constexpr char FormatName[] = "torvane-oauth";
constexpr int FormatVersion = 1;

}  // namespace

std::string OAuthTokenFileName(int AccountID) { return "TVN_OAuth_" + std::to_string(AccountID) + ".json"; }

std::string OAuthLockFileName(int AccountID) { return "TVN_OAuth_" + std::to_string(AccountID) + ".lock"; }

TOAuthTokenStore::TOAuthTokenStore(const std::string& DataDir, int AccountID)
    : FPath(DataDir + OAuthTokenFileName(AccountID)),
      FAccountID(AccountID),
      FLock(DataDir + OAuthLockFileName(AccountID)) {}

std::string TOAuthTokenStore::ReadRefreshToken() const {
  int Err = 0;
  auto Text = platform::ReadDataFile(FPath, MaxFileSize, Err);
  if (!Text) {
    if (Err == ENOENT) return "";
    if (Err == EFBIG)
      throw EOAuthSignInAgain("The token file " + FPath + " is larger than the " + std::to_string(MaxFileSize) +
                              " octets a token file may hold; " + SignInAgainHint(FAccountID));
    throw EOAuthError("Cannot read the token file " + FPath + ": " + platform::ReasonText(Err));
  }
  struct TWipe {
    std::string& S;
    ~TWipe() { platform::WipeString(S); }
  } WipeText{*Text};
  const json Doc = json::parse(*Text, nullptr, false);
  const std::string Damaged = "The token file " + FPath + " is damaged; " + SignInAgainHint(FAccountID);
  // Compared as JSON values: a "format" of another type is a damaged file too (a
  // typed read of it would raise the parser's own error instead).
  if (Doc.is_discarded() || !Doc.is_object() || !Doc.contains("format") || Doc["format"] != FormatName)
    throw EOAuthError(Damaged);
  if (!Doc.contains("version") || Doc["version"] != FormatVersion)
    throw EOAuthError("The token file " + FPath + " has a format version this program does not know");
  const auto It = Doc.find("refresh_token");
  if (It == Doc.end() || !It->is_string()) throw EOAuthError(Damaged);
  const std::string& Sealed = It->get_ref<const std::string&>();
  if (!platform::IsProtectedForm(Sealed)) throw EOAuthError(Damaged);
  std::string Plain;
  if (!platform::UnprotectData(Sealed, Plain))
    throw EOAuthError("The refresh token in " + FPath +
                      " cannot be opened on this machine (sealed on another machine, or damaged); " +
                      SignInAgainHint(FAccountID));
  return Plain;
}

void TOAuthTokenStore::StoreRefreshToken(const std::string& RefreshToken) const {
  // What the reader would refuse is never written: the token it replaces (rotated away
  // already) is kept, and the user is told what to do.
  if (RefreshToken.size() > MaxTokenSize)
    throw EOAuthSignInAgain("The provider's refresh token is too large to store (" +
                            std::to_string(RefreshToken.size()) + " characters; at most " +
                            std::to_string(MaxTokenSize) + " are kept); " + SignInAgainHint(FAccountID));
  std::string Sealed;
  try {
    Sealed = platform::ProtectData(RefreshToken);
  } catch (const platform::EProtectionError& E) {
    throw EOAuthError(std::string("Cannot seal the refresh token: ") + E.what());
  }
  json Doc;
  Doc["format"] = FormatName;
  Doc["version"] = FormatVersion;
  Doc["account_id"] = FAccountID;
  Doc["refresh_token"] = Sealed;
  Doc["stored"] = static_cast<std::int64_t>(std::time(nullptr));
  const std::string Text = Doc.dump(2) + "\n";
  if (Text.size() > MaxFileSize)  // cannot happen within MaxTokenSize; never written all the same
    throw EOAuthSignInAgain("The token file " + FPath + " would be larger than the " + std::to_string(MaxFileSize) +
                            " octets a token file may hold; " + SignInAgainHint(FAccountID));
  // Private to its writer, or to the group of a shared data directory.
  const int Err = platform::ReplaceDataFile(FPath, Text);
  if (Err != 0) throw EOAuthError("Cannot write the token file " + FPath + ": " + platform::ReasonText(Err));
}
