// TPop3Client: what the mailbox holds: STAT, and the multi-line UIDL and LIST (in one
// flight when the server pipelines), or LIST k for one message.
#include "engine/pop3/Pop3Client.h"

#include <algorithm>
#include <climits>
#include <map>

#include "engine/pop3/Pop3Replies.h"

using namespace pop3;

int TPop3Client::CheckMessages() try {
  RequireTransaction("STAT");
  SendLine("STAT", "STAT");
  return ReadStat();
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

// Parses the text after "+OK" and returns the message count. When the state is Verify, which is
// the first STAT after an XOAUTH2 sign-in, a refusal is raised again as EPop3AuthError, and only
// an accepted STAT moves the session on to Transaction. In any other state a refusal stays the
// plain EPop3Error that ExpectOk raises.
int TPop3Client::ReadStat() {
  std::string Text;
  FConnection.BeginStep(Timeouts.Reply);
  if (FState == TState::Verify) {
    try {
      Text = ExpectOk("STAT", Timeouts.Reply);
    } catch (const EPop3Error& E) {
      throw EPop3AuthError(std::string("POP3 server refused the mailbox right after the XOAUTH2 sign-in (the token "
                                       "may belong to another user or lack the mail scope): ") +
                           E.what());
    }
    FState = TState::Transaction;
  } else {
    Text = ExpectOk("STAT", Timeouts.Reply);
  }
  // "+OK nn mm": the count is the first number.
  long long Count = -1;
  std::size_t I = 0;
  while (I < Text.size() && Text[I] == ' ') ++I;
  // Count stays -1 unless a digit follows the leading spaces. For example, " 3 1200" skips one
  // space, reads 3 and stops at the next space.
  if (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') {
    Count = 0;
    for (; I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I) {
      Count = Count * 10 + (Text[I] - '0');
      // Stopping once the value passes INT_MAX keeps a long run of digits from overflowing long
      // long; the check below then rejects it.
      if (Count > INT_MAX) break;
    }
  }
  if (Count < 0 || Count > INT_MAX) {
    // A STAT reply without a count cannot be trusted. The connection is closed without QUIT, so
    // nothing that DELE marked is removed.
    Drop();
    throw EPop3Error("POP3 server gave an unreadable STAT answer");
  }
  return static_cast<int>(Count);
}

TPop3Client::TMailboxListing TPop3Client::ListMailbox() try {
  RequireTransaction("STAT");
  // With PIPELINING the three go out at once.
  const bool AllAtOnce = FPipelining;
  FConnection.BeginStep(Timeouts.Reply);
  QueueLine("STAT");
  if (AllAtOnce) {
    QueueLine("UIDL");
    QueueLine("LIST");
  }
  FlushLines("STAT");
  TMailboxListing Listing;
  Listing.Count = ReadStat();
  if (!AllAtOnce && Listing.Count < 1) return Listing;  // an empty mailbox needs neither
  // Pipelined, UIDL has already been written, so only its status line is read; otherwise
  // BeginListing sends it first. A "-ERR" leaves Ids unset and the session goes on.
  if (AllAtOnce ? ReadListingStatus("UIDL") : BeginListing("UIDL")) Listing.Ids = ReadUniqueIds(Listing.Count);
  if (AllAtOnce ? ReadListingStatus("LIST") : BeginListing("LIST")) Listing.Sizes = ReadMessageSizes(Listing.Count);
  return Listing;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

std::uint64_t TPop3Client::MessageSize(int Number) try {
  RequireTransaction("LIST");
  const std::string Verb = "LIST " + std::to_string(Number);
  const std::string Text = Command(Verb, Verb);
  // "+OK k size"
  std::size_t Pos = 0;
  std::uint64_t Listed = 0, Size = 0;
  // The reply must name the same message. For example, "LIST 4" answered "4 2048" gives 2048, but
  // "5 2048" drops the connection.
  if (!ReadNumber(Text, Pos, Listed) || Listed != static_cast<std::uint64_t>(Number) || !ReadNumber(Text, Pos, Size)) {
    Drop();
    throw EPop3Error("POP3 server gave an unreadable answer to " + Verb);
  }
  return Size;
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

bool TPop3Client::BeginListing(std::string_view Verb) {
  RequireTransaction(std::string(Verb).c_str());
  SendLine(Verb, Verb);
  return ReadListingStatus(Verb);
}

bool TPop3Client::ReadListingStatus(std::string_view Verb) {
  FConnection.BeginStep(Timeouts.Reply);
  const std::string_view Status = ReadStatus(Verb, Timeouts.Reply);
  if (IsOk(Status)) return true;
  // Only "-ERR" means the listing is not offered and the connection is kept; any other line drops
  // the session.
  if (Status.substr(0, 4) == "-ERR") return false;
  const std::string Text = diagnostics::Printable(Status, 200);
  Drop();
  throw EPop3Error("POP3 server gave an unreadable " + std::string(Verb) + " answer: " + Text);
}

std::string_view TPop3Client::ReadListingLine(std::string_view Verb) {
  std::string_view Line;
  try {
    // A network failure is raised again with the listing's verb in front, so the error names the
    // command it happened in.
    Line = FConnection.ReadLine(Timeouts.Reply);
  } catch (const ENetError& E) {
    throw ENetError(std::string(Verb) + ": " + E.what());
  }
  if (OnTrace) Trace("S: " + diagnostics::Printable(Line, 1000));
  return Line;
}

std::optional<std::vector<std::uint64_t>> TPop3Client::MessageSizes(int Count) try {
  if (!BeginListing("LIST")) return std::nullopt;  // LIST k per message then
  return ReadMessageSizes(Count);
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

std::optional<std::vector<std::uint64_t>> TPop3Client::ReadMessageSizes(int Count) {
  // A negative Count is treated as an empty mailbox.
  const std::size_t Messages = static_cast<std::size_t>(std::max(Count, 0));
  std::vector<std::uint64_t> Sizes(Messages);
  std::vector<bool> Listed(Messages, false);
  bool Matches = true;  // every line names a message 1..Count once, with a size
  for (std::size_t Lines = 0;; ++Lines) {
    const std::string_view Line = ReadListingLine("LIST");
    if (Line == ".") break;
    // This caps how long the answer can run: at most MaxExtraListLines lines beyond the Count
    // messages before the session is dropped.
    if (Lines >= Messages + MaxExtraListLines) {
      Drop();
      throw EPop3Error("POP3 server's LIST answer lists far more messages than STAT");
    }
    std::size_t Pos = 0;
    std::uint64_t Number = 0, Size = 0;
    if (!ReadNumber(Line, Pos, Number) || Number < 1 || Number > Messages || Listed[Number - 1] ||
        !ReadNumber(Line, Pos, Size)) {
      // A bad, out-of-range or repeated line spoils the match, but reading goes on to the "." line
      // so that the next reply stays in step.
      Matches = false;
      continue;
    }
    Listed[Number - 1] = true;
    Sizes[Number - 1] = Size;
  }
  // Every message from 1 to Count must be listed. For example, with Count 3 and only "1 100" and
  // "3 300", message 2 is missing, so the result is nullopt.
  if (!Matches || std::find(Listed.begin(), Listed.end(), false) != Listed.end()) return std::nullopt;
  return Sizes;
}

std::optional<std::vector<std::string>> TPop3Client::UniqueIds(int Count) try {
  if (!BeginListing("UIDL")) return std::nullopt;  // the server has no UIDL
  return ReadUniqueIds(Count);
} catch (EEngineError& E) {
  E.NamePeer(PeerName());
  throw;
}

std::vector<std::string> TPop3Client::ReadUniqueIds(int Count) {
  std::vector<std::string> Ids(static_cast<std::size_t>(std::max(Count, 0)));
  std::map<std::string, int> Seen;  // id -> how many messages carry it
  for (std::size_t Lines = 0;; ++Lines) {
    std::string_view Line = ReadListingLine("UIDL");
    if (Line == ".") break;
    // The maildrop is locked for the session: more lines than messages is no answer
    // to this mailbox.
    if (Lines >= Ids.size()) {
      Drop();
      throw EPop3Error("POP3 server's UIDL answer lists more messages than STAT");
    }
    // Only the first dot of a dot-stuffed line is removed, so "..x" reads as ".x".
    if (!Line.empty() && Line[0] == '.') Line.remove_prefix(1);  // dot-stuffed
    const std::size_t Space = Line.find(' ');
    if (Space == std::string_view::npos) continue;
    long long Number = 0;
    // A number of at most 10 digits cannot overflow long long; the check below then holds it to
    // 1..Count.
    bool Digits = Space > 0 && Space <= 10;
    for (std::size_t I = 0; Digits && I < Space; ++I) {
      if (Line[I] < '0' || Line[I] > '9') Digits = false;
      else Number = Number * 10 + (Line[I] - '0');
    }
    // Lines whose number is unreadable or out of range are skipped, so such a message keeps "".
    if (!Digits || Number < 1 || Number > Count) continue;
    std::string_view Id = Line.substr(Space + 1);
    while (!Id.empty() && Id.back() == ' ') Id.remove_suffix(1);
    // An id counts only if it is non-empty and made of printable ASCII from 0x21 to 0x7e, with
    // trailing spaces trimmed; anything else leaves the message without an id.
    const bool Usable =
        !Id.empty() && std::all_of(Id.begin(), Id.end(), [](char C) { return C >= 0x21 && C <= 0x7e; });
    if (!Usable) continue;
    Ids[static_cast<std::size_t>(Number - 1)] = std::string(Id);
    ++Seen[std::string(Id)];
  }
  // An id given to two messages would let one stand for the other: neither keeps it.
  for (auto& Id : Ids)
    if (!Id.empty() && Seen[Id] > 1) Id.clear();
  return Ids;
}
