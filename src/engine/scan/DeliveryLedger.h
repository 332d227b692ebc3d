// TDeliveryLedger: what one account's mailbox has already delivered.
//
// A small file per account in the data directory ("TVN_Ledger_<AccountID>.db", mode
// 0600 like the tables) holds the unique id (POP3 UIDL) and the date of every message
// that the internal mail server has accepted and that may still be on the POP3
// server. The mailbox session consults it so that a message kept on the server (or
// left there by a session that ended early) is never retrieved and forwarded twice;
// the retention rule still applies to it, from the date kept here.
//
// Order per message: the internal server accepts it -> Record (one write on the open
// descriptor, no sync: a write that returned survives a killed process) -> DELE. The
// file is made durable once per session: Commit before QUIT (an atomic rewrite with
// fsync when ids no longer on the server are to be dropped, else one fsync of the
// appended records), or Flush (fsync) when the session ends early.
//
// Format (text, one record per line, LF ends):
//   Torvane delivery ledger 1
//   mailbox <32 hex digits: a hash of server, port and user name>
//   <unique id> <date: seconds since 1970 UTC, or "-" when the message had none>
// The first line carries the version; a later version may add fields after the date.
// A last line without its line end is an append cut off by a crash and is ignored (at
// worst that one message is delivered again); the next record rewrites the file
// without it rather than append to the cut-off line. A file of another mailbox (the account
// now points at another server or user) is treated as empty and replaced. Anything
// else that cannot be read (a damaged line, a newer version, a read error) raises
// ELedgerError with the reason and leaves the file untouched for inspection: the
// account fails rather than risk withholding or losing mail.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/EngineError.h"
#include "platform/UniqueFd.h"

class ELedgerError : public EEngineError {
 public:
  explicit ELedgerError(const std::string& Message) : EEngineError(Message) {}
};

class TDeliveryLedger {
 public:
  struct TEntry {
    std::optional<std::time_t> Date;  // the message's date; none when it had no readable one
  };

  static constexpr std::size_t MaxFileSize = 64 * 1024 * 1024;

  // "TVN_Ledger_<AccountID>.db", the file name below the data directory.
  static std::string FileName(int AccountID);
  // The mailbox identity kept in the file.
  static std::string MailboxKey(const std::string& Host, int Port, const std::string& User);

  TDeliveryLedger() = default;
  TDeliveryLedger(const TDeliveryLedger&) = delete;
  TDeliveryLedger& operator=(const TDeliveryLedger&) = delete;

  // Reads the ledger at Path for the mailbox MailboxKey. A missing file is an empty
  // ledger (nothing is written until the first Record). Raises ELedgerError.
  void Open(const std::string& Path, const std::string& MailboxKey);
  bool IsOpen() const noexcept { return !FPath.empty(); }
  const std::string& Path() const noexcept { return FPath; }

  const TEntry* Find(const std::string& Id) const;
  std::size_t Size() const noexcept { return FEntries.size(); }

  // Records an accepted message: one append on the open file. Raises ELedgerError.
  void Record(const std::string& Id, std::optional<std::time_t> Date);
  // Keeps the entries whose ids are in OnServer: an atomic rewrite (fsync) when some
  // are dropped, else one fsync of what was appended. Raises ELedgerError; the
  // appended records stay valid then.
  void Commit(const std::unordered_set<std::string>& OnServer);
  // Makes the appended records durable (fsync). Never raises.
  void Flush() noexcept;
  // Forgets everything (end of the session).
  void Close() noexcept;

  // Counters of the work done, for the benchmark.
  std::size_t Appends() const noexcept { return FAppends; }
  std::size_t Syncs() const noexcept { return FSyncs; }

 private:
  void Rewrite(const std::unordered_map<std::string, TEntry>& Entries);
  void OpenForAppend();

  std::string FPath;
  std::string FMailbox;
  std::unordered_map<std::string, TEntry> FEntries;
  bool FFresh = false;  // the file is missing or belongs to another mailbox: rewrite before appending
  bool FCutOff = false;  // the file ends in a record cut off by a crash: rewrite before appending
  bool FDirty = false;  // records appended since the file was last rewritten
  platform::TUniqueFd FAppend;
  std::size_t FAppends = 0;
  std::size_t FSyncs = 0;
};
