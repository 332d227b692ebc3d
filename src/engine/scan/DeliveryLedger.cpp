// TDeliveryLedger: see DeliveryLedger.h.
#include "engine/scan/DeliveryLedger.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/DataFile.h"
#include "platform/FileIo.h"
#include "platform/Hex.h"
#include "platform/SameText.h"

namespace {

constexpr std::string_view Magic = "Torvane delivery ledger ";
constexpr int Version = 2;
constexpr int FormerVersion = 1;

std::string Hex16(const std::string& Identity) {
  unsigned char Hash[16];
  crypto_generichash(Hash, sizeof Hash, reinterpret_cast<const unsigned char*>(Identity.data()), Identity.size(),
                     nullptr, 0);
  return platform::HexEncode(std::string_view(reinterpret_cast<const char*>(Hash), sizeof Hash));
}

std::string Record(const std::string& Id, const TDeliveryLedger::TEntry& Entry) {
  std::string Line = Id + " " + (Entry.Size ? std::to_string(*Entry.Size) : std::string("-")) + " " +
                     (Entry.Date ? std::to_string(static_cast<long long>(*Entry.Date)) : std::string("-"));
  if (Entry.Mark) Line.append(" ").append(*Entry.Mark);
  return Line + "\n";
}

// A mark field: hexadecimal digits (a header mark), nothing else.
bool ParseMark(std::string_view Text, std::optional<std::string>& Mark) {
  if (Text.empty() || Text.size() > 128 ||
      !std::all_of(Text.begin(), Text.end(), [](char C) { return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'); }))
    return false;
  Mark = std::string(Text);
  return true;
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

// A size field: decimal octets, or "-" (unknown).
bool ParseSize(std::string_view Text, std::optional<std::uint64_t>& Size) {
  if (Text == "-") {
    Size.reset();
    return true;
  }
  if (Text.empty() || Text.size() > 19) return false;
  std::uint64_t Value = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + static_cast<std::uint64_t>(C - '0');
  }
  Size = Value;
  return true;
}

// The next blank-separated field of Line (advanced past it); empty when none is left.
std::string_view NextField(std::string_view& Line) {
  const std::size_t Space = Line.find(' ');
  const std::string_view Field = Line.substr(0, Space);
  Line.remove_prefix(Space == std::string_view::npos ? Line.size() : Space + 1);
  return Field;
}

}  // namespace

std::string TDeliveryLedger::FileName(int AccountID) { return "TVN_Ledger_" + std::to_string(AccountID) + ".db"; }

std::string TDeliveryLedger::MailboxKey(const std::string& Host, const std::string& User) {
  // "2" first: never the same hash as a format-1 identity.
  return Hex16(std::string("2\0", 2) + platform::AsciiLowerCase(Host) + '\0' + User);
}

std::string TDeliveryLedger::FormerMailboxKey(const std::string& Host, int Port, const std::string& User) {
  return Hex16(Host + '\0' + std::to_string(Port) + '\0' + User);
}

bool TDeliveryLedger::Trackable(std::string_view Id) noexcept {
  return !Id.empty() && Id.size() <= MaxIdLength &&
         std::all_of(Id.begin(), Id.end(), [](char C) { return C >= 0x21 && C <= 0x7e; });
}

void TDeliveryLedger::Open(const std::string& Path, const std::string& MailboxKey, const std::string& FormerKey) {
  Close();
  int Error = 0;
  const auto Content = platform::ReadDataFile(Path, MaxFileSize, Error);
  if (!Content) {
    if (Error != ENOENT)
      throw ELedgerError("Cannot read the delivery ledger " + Path + ": " + platform::ReasonText(Error));
    FPath = Path;
    FMailbox = MailboxKey;
    FFresh = true;
    FMissing = true;
    return;
  }
  auto Damaged = [&](std::size_t LineNo, const std::string& Why) {
    return ELedgerError("The delivery ledger " + Path + " is damaged (line " + std::to_string(LineNo) + ": " + Why +
                        "); it is left as it is for inspection");
  };

  std::unordered_map<std::string, TEntry> Entries;
  int FileVersion = 0;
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
    std::string_view Line = Text.substr(0, End);
    Text.remove_prefix(End + 1);
    ++LineNo;
    if (LineNo == 1) {
      if (Line.substr(0, Magic.size()) != Magic) throw Damaged(1, "not a delivery ledger");
      const std::string_view V = Line.substr(Magic.size());
      if (V == std::to_string(Version)) {
        FileVersion = Version;
      } else if (V == std::to_string(FormerVersion)) {
        FileVersion = FormerVersion;
      } else {
        const bool Number = !V.empty() && std::all_of(V.begin(), V.end(), [](char C) { return C >= '0' && C <= '9'; });
        if (Number) throw ELedgerError("The delivery ledger " + Path + " was written by a later version of Torvane (format " +
                                       std::string(V) + "); it is left as it is");
        throw Damaged(1, "unknown format");
      }
      continue;
    }
    if (LineNo == 2) {
      if (Line.substr(0, 8) != "mailbox ") throw Damaged(2, "no mailbox line");
      const std::string_view Key = Line.substr(8);
      OtherMailbox = FileVersion == Version ? Key != MailboxKey : FormerKey.empty() || Key != FormerKey;
      continue;
    }
    // "<id> <size> <date> [<mark>]" (format 1: "<id> <date>"); a later version may add
    // fields after these.
    const std::string_view Id = NextField(Line);
    if (!Trackable(Id)) throw Damaged(LineNo, "not a unique id");
    TEntry Entry;
    if (FileVersion == Version) {
      const std::string_view Size = NextField(Line);
      if (Size.empty()) throw Damaged(LineNo, "no size");
      if (!ParseSize(Size, Entry.Size)) throw Damaged(LineNo, "not a size");
    }
    const std::string_view Date = NextField(Line);
    if (Date.empty()) throw Damaged(LineNo, "no date");
    if (!ParseDate(Date, Entry.Date)) throw Damaged(LineNo, "not a date");
    // A fourth field that is no mark is a later version's: the entry has no mark then.
    if (FileVersion == Version) ParseMark(NextField(Line), Entry.Mark);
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
  FFormer = FileVersion == FormerVersion;
  FEntries = std::move(Entries);
}

const TDeliveryLedger::TEntry* TDeliveryLedger::Find(const std::string& Id) const {
  const auto It = FEntries.find(Id);
  return It == FEntries.end() ? nullptr : &It->second;
}

ELedgerError TDeliveryLedger::CannotWrite(const std::string& Reason) const {
  return ELedgerError("The delivery ledger " + FPath + " cannot be written: " + Reason);
}

std::string TDeliveryLedger::HeaderText() const {
  return std::string(Magic) + std::to_string(Version) + "\nmailbox " + FMailbox + "\n";
}

void TDeliveryLedger::Rewrite(const std::unordered_map<std::string, TEntry>& Entries) {
  std::vector<const std::pair<const std::string, TEntry>*> Sorted;
  Sorted.reserve(Entries.size());
  for (const auto& E : Entries) Sorted.push_back(&E);
  std::sort(Sorted.begin(), Sorted.end(), [](const auto* A, const auto* B) { return A->first < B->first; });
  std::string Out = HeaderText();
  Out.reserve(Out.size() + Entries.size() * 48);
  for (const auto* E : Sorted) Out += ::Record(E->first, E->second);
  FAppend.Reset();  // the rename leaves an open descriptor on the old file
  if (const int Error = platform::ReplaceDataFile(FPath, Out)) throw CannotWrite(platform::ReasonText(Error));
  ++FSyncs;
  FFresh = false;
  FMissing = false;
  FCreated = false;  // the rename was synced with its folder
  FCutOff = false;
  FFormer = false;
  FDirty = false;
}

bool TDeliveryLedger::CreateInPlace() {
  int Error = 0;
  platform::TUniqueFd Fd = platform::OpenDataFile(FPath, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, Error);
  if (!Fd.Valid()) {
    if (Error == EEXIST) return false;
    throw CannotWrite(platform::ReasonText(Error));
  }
  if (const int Err = platform::WriteAll(Fd.Get(), HeaderText()); Err != 0) {
    ::unlink(FPath.c_str());
    throw CannotWrite(platform::ReasonText(Err));
  }
  FAppend = std::move(Fd);
  FFresh = false;
  FMissing = false;
  FCreated = true;
  return true;
}

void TDeliveryLedger::OpenForAppend() {
  // A missing file is created as it is appended to; one that appeared since the ledger
  // was read is replaced, as one of another mailbox is.
  if (FMissing && CreateInPlace()) return;
  if (FFresh || FCutOff || FFormer) Rewrite(FEntries);
  if (FAppend.Valid()) return;
  int Error = 0;
  FAppend = platform::OpenDataFile(FPath, O_WRONLY | O_APPEND, Error);
  if (!FAppend.Valid()) throw CannotWrite(platform::ReasonText(Error));
}

void TDeliveryLedger::CheckWritable() {
  if (!IsOpen()) throw ELedgerError("The delivery ledger is not open");
  const std::size_t Slash = FPath.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : FPath.substr(0, Slash + 1);
  struct statvfs Fs {};
  if (::statvfs(Folder.c_str(), &Fs) != 0) throw CannotWrite(platform::ReasonText(errno));
  // A rewrite needs room for a second copy of the file.
  std::uint64_t Needed = MinFreeSpace;
  struct stat St {};
  if (::lstat(FPath.c_str(), &St) == 0 && S_ISREG(St.st_mode)) Needed += static_cast<std::uint64_t>(St.st_size);
  const std::uint64_t Free = static_cast<std::uint64_t>(Fs.f_bavail) * Fs.f_frsize;
  if (Free < Needed)
    throw CannotWrite(platform::ReasonText(ENOSPC) + " (" + std::to_string(Free) + " octets free, " +
                      std::to_string(Needed) + " needed)");
  if (FFresh || FCutOff || FFormer) {
    // The first record replaces the file: the folder must take a new file.
    if (::access(Folder.c_str(), W_OK | X_OK) != 0) throw CannotWrite(platform::ReasonText(errno));
    return;
  }
  OpenForAppend();
}

void TDeliveryLedger::Reserve(std::size_t Records) {
  if (!IsOpen()) throw ELedgerError("The delivery ledger is not open");
  if (Records == 0) return;
  // A pending rewrite happens now, so that the space is reserved on the file the
  // records will go to.
  OpenForAppend();
  struct stat St {};
  if (::fstat(FAppend.Get(), &St) != 0) throw CannotWrite(platform::ReasonText(errno));
  const auto Bytes = static_cast<off_t>(Records * MaxRecordLength);
  // Blocks beyond the end of the file, its size unchanged: the appends fill them.
  if (::fallocate(FAppend.Get(), FALLOC_FL_KEEP_SIZE, St.st_size, Bytes) != 0) {
    const int Error = errno;
    // A file system without fallocate: the free-space check of CheckWritable stands.
    if (Error == EOPNOTSUPP || Error == ENOSYS) return;
    throw CannotWrite(platform::ReasonText(Error) + " (reserving room for " + std::to_string(Records) +
                      (Records == 1 ? " record)" : " records)"));
  }
}

void TDeliveryLedger::Withdraw(const std::string& Id) {
  if (!IsOpen() || FEntries.erase(Id) == 0) return;
  Rewrite(FEntries);
}

void TDeliveryLedger::Record(const std::string& Id, std::uint64_t Size, std::optional<std::time_t> Date,
                             std::optional<std::string> Mark) {
  if (!IsOpen()) throw ELedgerError("The delivery ledger is not open");
  if (!Trackable(Id)) return;  // such a message is not kept track of (the session warned)
  OpenForAppend();
  const TEntry Entry{Size, Date, std::move(Mark)};
  const std::string Line = ::Record(Id, Entry);
  // One write: O_APPEND places it whole at the end; a short write is an error.
  ssize_t N;
  do N = ::write(FAppend.Get(), Line.data(), Line.size());
  while (N < 0 && errno == EINTR);
  if (N != static_cast<ssize_t>(Line.size()))
    throw CannotWrite(N < 0 ? platform::ReasonText(errno) : std::string("short write"));
  ++FAppends;
  FDirty = true;
  FEntries[Id] = Entry;
}

void TDeliveryLedger::Commit(const std::unordered_set<std::string>& Keep) {
  if (!IsOpen()) return;
  std::unordered_map<std::string, TEntry> Kept;
  for (const auto& [Id, Entry] : FEntries)
    if (Keep.count(Id)) Kept.emplace(Id, Entry);
  // Nothing to keep and no file yet: leave it so (an account without kept mail
  // gets no file).
  if (Kept.empty() && FFresh) return;
  const bool InPlace = !FFresh && !FCutOff && !FFormer;
  if (InPlace && Kept.size() == FEntries.size()) {
    // Nothing to drop: the file already holds every record; what was appended only
    // needs to reach the disk (one fsync, no rewrite).
    if (FDirty && FAppend.Valid()) {
      if (::fsync(FAppend.Get()) != 0) throw CannotWrite(platform::ReasonText(errno));
      ++FSyncs;
    }
    FDirty = false;
    return;
  }
  if (InPlace && Kept.empty()) {
    // Every id has left the server: the file goes back to its header, in place and
    // unsynced (see above); the next records are appended after it.
    OpenForAppend();
    int Rc;
    do Rc = ::ftruncate(FAppend.Get(), static_cast<off_t>(HeaderText().size()));
    while (Rc != 0 && errno == EINTR);
    if (Rc != 0) throw CannotWrite(platform::ReasonText(errno));
    FEntries.clear();
    FDirty = false;
    return;
  }
  Rewrite(Kept);
  FEntries = std::move(Kept);
}

void TDeliveryLedger::Flush() noexcept {
  if (!FAppend.Valid() || (!FDirty && !FCreated)) return;
  if (::fsync(FAppend.Get()) != 0) return;
  ++FSyncs;
  FDirty = false;
  if (!FCreated) return;
  // A new file's name must survive too.
  const std::size_t Slash = FPath.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : FPath.substr(0, Slash + 1);
  platform::TUniqueFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Valid() && ::fsync(Dir.Get()) == 0) {
    ++FSyncs;
    FCreated = false;
  }
}

void TDeliveryLedger::Close() noexcept {
  FAppend.Reset();
  FEntries.clear();
  FPath.clear();
  FMailbox.clear();
  FFresh = false;
  FMissing = false;
  FCreated = false;
  FCutOff = false;
  FFormer = false;
  FDirty = false;
}
