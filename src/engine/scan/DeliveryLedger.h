// TDeliveryLedger: what one account's mailbox has already delivered.
//
// A small file per account in the data directory ("TVN_Ledger_<AccountID>.db", with the
// group and mode of the data directory's files, DataFile.h) holds the unique id (POP3
// UIDL), the size (from LIST) and the date of every message that the internal mail server has accepted and that may still
// be on the POP3 server. The mailbox session consults it so that a message kept on the
// server (or left there by a session that ended early) is never retrieved and forwarded
// twice; the retention rule still applies to it, from the date kept here. An id stands
// for the message it was recorded for only together with its size: RFC 1939 promises
// an id only while its message exists, and some servers give it to a new message later.
//
// Order per message: the internal server accepts it -> Record (one write on the open
// descriptor, no sync: a write that returned survives a killed process) -> DELE. The
// records are made durable once per session, by Flush before QUIT (one fsync, and one
// of the folder when this session created the file), so that a deletion never takes
// effect before the record of its message would survive a power cut. Commit after QUIT
// drops the ids no longer on the server: with some left, an atomic rewrite (fsync);
// with none left, the file is cut back to its header in place, without a sync (after a
// crash it holds either the old records or none; a stale id is never trusted for an
// unread deletion without its header mark, HeaderMark.h). A missing file is created in
// place at the first record, its header unsynced until that Flush. So a session that
// moves mail costs one fsync, the first on a mailbox two, one without mail none.
// CheckWritable, before the session's first SMTP transaction, makes sure a record can
// be written at all.
//
// Format 2 (text, one record per line, LF ends):
//   Torvane delivery ledger 2
//   mailbox <32 hex digits: a hash of the host name in lower case and the user name>
//   <unique id> <size in octets, or "-" when unknown> <date: seconds since 1970 UTC, or "-"> [<mark>]
// The mark (32 hex digits, HeaderMark.h) tells the recorded message from another that
// later gets its id; a record written before marks were kept has none. A later version
// may add fields after these. Format 1 (written before sizes were
// kept) has "<unique id> <date>" records and a mailbox hash of host, port and user; it
// is adopted when its mailbox is the account's as the former hash computes it: its ids
// count, without a size, and the first write turns the file into format 2 (an atomic
// rewrite). A program that knows only format 1 refuses format 2 as "written by a later
// version of Torvane (format 2)" and leaves it alone.
//
// A last line without its line end is an append cut off by a crash and is ignored (at
// worst that one message is delivered again); the next record rewrites the file
// without it rather than append to the cut-off line. A file of another mailbox (the
// account now points at another server or user) is treated as empty and replaced.
// Anything else that cannot be read (a damaged line, a newer version, a read error)
// raises ELedgerError with the reason and leaves the file untouched for inspection: the
// account fails rather than risk withholding or losing mail.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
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
    std::optional<std::uint64_t> Size;  // the size LIST gave; none for an entry adopted from format 1
    std::optional<std::time_t> Date;    // the message's date; none when it had no readable one
    std::optional<std::string> Mark;    // the message's header mark (HeaderMark.h); none when recorded
                                        // without one (by an earlier version)
  };

  static constexpr std::size_t MaxFileSize = 64 * 1024 * 1024;
  // The longest unique id kept (RFC 1939 says 70; servers send longer ones).
  static constexpr std::size_t MaxIdLength = 1000;
  // Free space the data directory must have before a session delivers anything.
  static constexpr std::uint64_t MinFreeSpace = 64 * 1024;
  // The longest record line: id, size, date, mark and the blanks and line end.
  static constexpr std::size_t MaxRecordLength = MaxIdLength + 20 + 21 + 65 + 4;

  // "TVN_Ledger_<AccountID>.db", the file name below the data directory.
  static std::string FileName(int AccountID);
  // The mailbox identity kept in the file: the host in lower case and the user.
  static std::string MailboxKey(const std::string& Host, const std::string& User);
  // The identity format 1 kept: host as written, port and user.
  static std::string FormerMailboxKey(const std::string& Host, int Port, const std::string& User);
  // An id the ledger can keep: 1 to MaxIdLength printable characters without blanks.
  static bool Trackable(std::string_view Id) noexcept;

  TDeliveryLedger() = default;
  TDeliveryLedger(const TDeliveryLedger&) = delete;
  TDeliveryLedger& operator=(const TDeliveryLedger&) = delete;

  // Reads the ledger at Path for the mailbox MailboxKey (FormerKey: the same mailbox in
  // format 1, "" for none). A missing file is an empty ledger (nothing is written until
  // the first Record). Raises ELedgerError.
  void Open(const std::string& Path, const std::string& MailboxKey, const std::string& FormerKey);
  bool IsOpen() const noexcept { return !FPath.empty(); }
  const std::string& Path() const noexcept { return FPath; }

  const TEntry* Find(const std::string& Id) const;
  std::size_t Size() const noexcept { return FEntries.size(); }

  // Raises ELedgerError (the path and the system's reason) when a record could not be
  // written now: the file cannot be opened for appending (a symbolic link, no right), or
  // the disk is short of MinFreeSpace plus the file's size.
  void CheckWritable();
  // Reserves room on disk for Records more records (fallocate beyond the end of the
  // file), so that a record never fails for want of space once the internal server has
  // accepted its message. A rewrite the file was waiting for happens first. Raises
  // ELedgerError (the path and the system's reason).
  void Reserve(std::size_t Records);
  // Records an accepted message: one append on the open file. An id that is not
  // Trackable is not recorded. Raises ELedgerError.
  void Record(const std::string& Id, std::uint64_t Size, std::optional<std::time_t> Date,
              std::optional<std::string> Mark = std::nullopt);
  // Forgets the record of Id (a message that may not have arrived whole): an atomic
  // rewrite, so that the next session fetches that message again. Raises ELedgerError.
  void Withdraw(const std::string& Id);
  // Keeps the entries whose ids are in Keep: an atomic rewrite (fsync) when some are
  // dropped (or the file is still in format 1), the file cut back to its header when
  // none is kept, else one fsync of what was appended since the last Flush. Raises
  // ELedgerError; the appended records stay valid then.
  void Commit(const std::unordered_set<std::string>& Keep);
  // Makes the records appended since the last Flush durable (fsync, and of the folder
  // when the file is new). Never raises.
  void Flush() noexcept;
  // Forgets everything (end of the session).
  void Close() noexcept;

  // Counters of the work done, for the benchmark.
  std::size_t Appends() const noexcept { return FAppends; }
  std::size_t Syncs() const noexcept { return FSyncs; }

 private:
  void Rewrite(const std::unordered_map<std::string, TEntry>& Entries);
  void OpenForAppend();
  // Creates the missing file with its header in place; false when it appeared meanwhile.
  bool CreateInPlace();
  std::string HeaderText() const;
  ELedgerError CannotWrite(const std::string& Reason) const;

  std::string FPath;
  std::string FMailbox;
  std::unordered_map<std::string, TEntry> FEntries;
  bool FFresh = false;   // the file is missing or belongs to another mailbox: rewrite before appending
  bool FMissing = false; // the file is missing: created in place at the first record
  bool FCreated = false; // this session created the file: its folder is synced at the next Flush
  bool FCutOff = false;  // the file ends in a record cut off by a crash: rewrite before appending
  bool FFormer = false;  // the file is in format 1: rewrite before appending, and at Commit
  bool FDirty = false;   // records appended since the file was last rewritten
  platform::TUniqueFd FAppend;
  std::size_t FAppends = 0;
  std::size_t FSyncs = 0;
};
