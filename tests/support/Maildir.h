// Maildir: the mail folder of a real POP3 server run by an interop test (Dovecot,
// Courier), filled and read back by the test byte for byte. The folder and its new/,
// cur/ and tmp/ belong to the user the server reads the mail as; a message is written
// to tmp/ and renamed into new/, as a delivery agent does, so a server never sees half
// of one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

class Maildir {
 public:
  // Creates Dir with new/, cur/ and tmp/, all owned by Uid:Gid.
  Maildir(std::filesystem::path Dir, uid_t Uid, gid_t Gid);

  // A message as a maildir normally keeps it: LF line ends where POP3 sends CR LF.
  static std::string Stored(const std::string& Crlf);

  const std::filesystem::path& Dir() const { return FDir; }
  // Stores Raw as it stands. File names carry a fixed-width time part that grows with
  // each message, and servers number messages in that order.
  void Add(const std::string& Raw);
  // The messages held now (new/ and cur/), in the order they were added.
  std::vector<std::string> Messages() const;
  std::size_t Count() const;
  // Waits until the folder holds Count messages; false when Limit passes first. A
  // server expunges after QUIT, which the client does not wait for, and nothing signals
  // the end of that: the folder is looked at now and then.
  bool WaitCount(std::size_t Count, std::chrono::milliseconds Limit) const;

 private:
  std::vector<std::filesystem::path> Files() const;

  std::filesystem::path FDir;
  uid_t FUid;
  gid_t FGid;
  unsigned FAdded = 0;
};

}  // namespace testkit
