// TDeliveryLedger: see DeliveryLedger.h.
#include "engine/scan/DeliveryLedger.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/AtomicFile.h"
#include "platform/FileIo.h"

namespace {

constexpr std::string_view Magic = "Torvane delivery ledger ";
constexpr int Version = 1;
constexpr mode_t LedgerFileMode = 0600;  // like the table files

std::string SystemError(int Error) { return platform::ReasonText(Error); }

bool UsableId(std::string_view Id) {
  return !Id.empty() && Id.size() <= 70 &&
         std::all_of(Id.begin(), Id.end(), [](char C) { return C >= 0x21 && C <= 0x7e; });
}

std::string Record(const std::string& Id, const TDeliveryLedger::TEntry& Entry) {
  return Id + " " + (Entry.Date ? std::to_string(static_cast<long long>(*Entry.Date)) : std::string("-")) + "\n";
}

// A date field: decimal seconds (a sign allowed for dates before 1970), or "-".
bool ParseDate(std::string_view Text, std::optional<std::time_t>& Date) {
  if (Text == "-") {
    Date.reset();
    return true;
  }
  bool Negative = false;
  if (!Text.empty() && Text.front() == '-') {
    Negative = true;
    Text.remove_prefix(1);
  }
  if (Text.empty() || Text.size() > 15) return false;
  long long Value = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + (C - '0');
  }
  Date = static_cast<std::time_t>(Negative ? -Value : Value);
  return true;
}

}  // namespace

std::string TDeliveryLedger::FileName(int AccountID) { return "TVN_Ledger_" + std::to_string(AccountID) + ".db"; }

std::string TDeliveryLedger::MailboxKey(const std::string& Host, int Port, const std::string& User) {
  const std::string Identity = Host + '\0' + std::to_string(Port) + '\0' + User;
  unsigned char Hash[16];
  crypto_generichash(Hash, sizeof Hash, reinterpret_cast<const unsigned char*>(Identity.data()), Identity.size(),
                     nullptr, 0);
  char Hex[sizeof Hash * 2 + 1];
  sodium_bin2hex(Hex, sizeof Hex, Hash, sizeof Hash);
  return Hex;
}

void TDeliveryLedger::Open(const std::string& Path, const std::string& MailboxKey) {
  Close();
  int Error = 0;
  const auto Content = platform::ReadWholeFile(Path, MaxFileSize, Error);
  if (!Content) {
    if (Error != ENOENT)
      throw ELedgerError("Cannot read the delivery ledger " + Path + ": " + SystemError(Error));
    FPath = Path;
    FMailbox = MailboxKey;
    FFresh = true;
    return;
  }
  auto Damaged = [&](std::size_t LineNo, const std::string& Why) {
    return ELedgerError("The delivery ledger " + Path + " is damaged (line " + std::to_string(LineNo) + ": " + Why +
                        "); it is left as it is for inspection");
  };

  std::unordered_map<std::string, TEntry> Entries;
  bool OtherMailbox = false;
  bool CutOff = false;
  std::string_view Text = *Content;
  std::size_t LineNo = 0;
  while (!Text.empty()) {
    const std::size_t End = Text.find('\n');
    if (End == std::string_view::npos) {
      // An append cut off by a crash: that record was never complete. The next
      // record must not be glued to it, so the first append rewrites the file.
      if (LineNo >= 2) {
        CutOff = true;
        break;
      }
      throw Damaged(LineNo + 1, "the header is incomplete");
    }
    const std::string_view Line = Text.substr(0, End);
    Text.remove_prefix(End + 1);
    ++LineNo;
    if (LineNo == 1) {
      if (Line.substr(0, Magic.size()) != Magic) throw Damaged(1, "not a delivery ledger");
      const std::string_view V = Line.substr(Magic.size());
      if (V != std::to_string(Version)) {
        const bool Number = !V.empty() && std::all_of(V.begin(), V.end(), [](char C) { return C >= '0' && C <= '9'; });
        if (Number) throw ELedgerError("The delivery ledger " + Path + " was written by a later version of Torvane (format " +
                                       std::string(V) + "); it is left as it is");
        throw Damaged(1, "unknown format");
      }
      continue;
    }
    if (LineNo == 2) {
      if (Line.substr(0, 8) != "mailbox ") throw Damaged(2, "no mailbox line");
      OtherMailbox = Line.substr(8) != MailboxKey;
      continue;
    }
    const std::size_t Space = Line.find(' ');
    if (Space == std::string_view::npos) throw Damaged(LineNo, "no date");
    const std::string_view Id = Line.substr(0, Space);
    std::string_view Date = Line.substr(Space + 1);
    // A later version may add fields after the date.
    if (const std::size_t More = Date.find(' '); More != std::string_view::npos) Date = Date.substr(0, More);
    TEntry Entry;
    if (!UsableId(Id)) throw Damaged(LineNo, "not a unique id");
    if (!ParseDate(Date, Entry.Date)) throw Damaged(LineNo, "not a date");
    Entries[std::string(Id)] = Entry;
  }
  if (LineNo < 2) throw Damaged(LineNo + 1, "the header is incomplete");

  FPath = Path;
  FMailbox = MailboxKey;
  FCutOff = CutOff;
  if (OtherMailbox) {
    // The account now reads another mailbox: these ids say nothing about it.
    FFresh = true;
    return;
  }
  FEntries = std::move(Entries);
}

const TDeliveryLedger::TEntry* TDeliveryLedger::Find(const std::string& Id) const {
  const auto It = FEntries.find(Id);
  return It == FEntries.end() ? nullptr : &It->second;
}

void TDeliveryLedger::Rewrite(const std::unordered_map<std::string, TEntry>& Entries) {
  std::string Out;
  Out.reserve(64 + Entries.size() * 40);
  Out.append(Magic).append(std::to_string(Version)).append("\n");
  Out.append("mailbox ").append(FMailbox).append("\n");
  for (const auto& [Id, Entry] : Entries) Out += ::Record(Id, Entry);
  FAppend.Reset();  // the rename leaves an open descriptor on the old file
  if (const int Error = platform::ReplaceFile(FPath, Out, LedgerFileMode))
    throw ELedgerError("Cannot write the delivery ledger " + FPath + ": " + SystemError(Error));
  ++FSyncs;
  FFresh = false;
  FCutOff = false;
  FDirty = false;
}

void TDeliveryLedger::OpenForAppend() {
  if (FFresh || FCutOff) Rewrite(FEntries);
  if (FAppend.Valid()) return;
  FAppend.Reset(::open(FPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!FAppend.Valid()) throw ELedgerError("Cannot open the delivery ledger " + FPath + ": " + SystemError(errno));
}

void TDeliveryLedger::Record(const std::string& Id, std::optional<std::time_t> Date) {
  if (!IsOpen()) throw ELedgerError("The delivery ledger is not open");
  if (!UsableId(Id)) return;  // such a message is not kept track of (the session never asks)
  OpenForAppend();
  const TEntry Entry{Date};
  const std::string Line = ::Record(Id, Entry);
  // One write: O_APPEND places it whole at the end; a short write is an error.
  ssize_t N;
  do N = ::write(FAppend.Get(), Line.data(), Line.size());
  while (N < 0 && errno == EINTR);
  if (N != static_cast<ssize_t>(Line.size()))
    throw ELedgerError("Cannot write the delivery ledger " + FPath + ": " +
                       (N < 0 ? SystemError(errno) : std::string("short write")));
  ++FAppends;
  FDirty = true;
  FEntries[Id] = Entry;
}

void TDeliveryLedger::Commit(const std::unordered_set<std::string>& OnServer) {
  if (!IsOpen()) return;
  std::unordered_map<std::string, TEntry> Kept;
  for (const auto& [Id, Entry] : FEntries)
    if (OnServer.count(Id)) Kept.emplace(Id, Entry);
  // Nothing to keep and no file yet: leave it so (an account without kept mail
  // gets no file).
  if (Kept.empty() && FFresh) return;
  if (!FFresh && !FCutOff && Kept.size() == FEntries.size()) {
    // Nothing to drop: the file already holds every record; what was appended only
    // needs to reach the disk (one fsync, no rewrite).
    if (FDirty && FAppend.Valid()) {
      if (::fsync(FAppend.Get()) != 0)
        throw ELedgerError("Cannot write the delivery ledger " + FPath + ": " + SystemError(errno));
      ++FSyncs;
    }
    FDirty = false;
    return;
  }
  Rewrite(Kept);
  FEntries = std::move(Kept);
}

void TDeliveryLedger::Flush() noexcept {
  if (FAppend.Valid() && ::fsync(FAppend.Get()) == 0) ++FSyncs;
}

void TDeliveryLedger::Close() noexcept {
  FAppend.Reset();
  FEntries.clear();
  FPath.clear();
  FMailbox.clear();
  FFresh = false;
  FCutOff = false;
  FDirty = false;
}
