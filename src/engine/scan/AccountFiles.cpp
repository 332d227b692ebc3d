// AccountFiles: see AccountFiles.h.
#include "engine/scan/AccountFiles.h"

#include <unistd.h>

#include <cerrno>

#include "engine/oauth/OAuthTokenStore.h"
#include "engine/scan/DeliveryLedger.h"
#include "engine/scan/PipeliningMemory.h"
#include "platform/FileIo.h"

// For example, AccountID 12 gives "TVN_Account_12.lock".
std::string AccountLockFileName(int AccountID) { return "TVN_Account_" + std::to_string(AccountID) + ".lock"; }

std::string MailboxLockFileName(const std::string& Host, const std::string& User) {
  return "TVN_Mailbox_" + TDeliveryLedger::MailboxKey(Host, User) + ".lock";
}

// Five names keyed by the id. The mailbox lock is keyed by host and user, not by id, so it is not
// among them.
std::vector<std::string> AccountFileNames(int AccountID) {
  return {TDeliveryLedger::FileName(AccountID), OAuthTokenFileName(AccountID), OAuthLockFileName(AccountID),
          AccountLockFileName(AccountID), PipeliningMemoryFileName(AccountID)};
}

std::string RemoveAccountFiles(const std::string& DataDir, int AccountID) {
  std::string Failure;
  for (const std::string& Name : AccountFileNames(AccountID)) {
    const std::string Path = DataDir + Name;
    // A file that is already gone (ENOENT) counts as removed. Only the first other failure is
    // reported, and the loop still tries every remaining name.
    if (::unlink(Path.c_str()) != 0 && errno != ENOENT && Failure.empty())
      Failure = "Cannot remove " + Path + ": " + platform::ReasonText(errno);
  }
  return Failure;
}
