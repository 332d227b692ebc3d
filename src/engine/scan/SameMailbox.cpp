/*
 * Finds the account rows that read a mailbox an earlier row already reads, and words a warning for
 * each. SameMailboxRows walks a copy of the table and keys each row by TDeliveryLedger::MailboxKey
 * of its POP3 host and user. It keeps the first row per key in Seen, and SameMailboxWarning only
 * formats one result.
 */
#include "engine/scan/SameMailbox.h"

#include <map>
#include <utility>

#include "config/MemTable.h"
#include "engine/base/Diagnostics.h"
#include "engine/scan/DeliveryLedger.h"

std::vector<TSameMailbox> SameMailboxRows(const TMemTable& Accounts) {
  // A copy to walk, so that a view bound to the table never sees its cursor move.
  TMemTable Rows;
  Rows.CopyFrom(Accounts);
  std::vector<TSameMailbox> Result;
  std::map<std::string, std::pair<std::int32_t, std::string>> Seen;  // mailbox key -> first row
  for (Rows.First(); !Rows.Eof(); Rows.Next()) {
    TSameMailbox Row;
    Row.Id = Rows.FieldByName("AccountID").AsInteger();
    Row.Name = Rows.FieldByName("AccountName").AsString();
    Row.Host = Rows.FieldByName("Pop3Server").AsString();
    Row.User = Rows.FieldByName("Pop3UserName").AsString();
    // Rows without a host never enter Seen, so they are neither reported nor paired with each
    // other.
    if (Row.Host.empty()) continue;  // not set up yet: no mailbox to share
    const auto [It, New] = Seen.emplace(TDeliveryLedger::MailboxKey(Row.Host, Row.User), std::pair(Row.Id, Row.Name));
    // emplace keeps the first row: with rows 1, 3 and 5 on one mailbox, 3 and 5 are both reported
    // against 1.
    if (New) continue;
    Row.FirstId = It->second.first;
    Row.FirstName = It->second.second;
    Result.push_back(std::move(Row));
  }
  return Result;
}

std::string SameMailboxWarning(const TSameMailbox& Same) {
  using diagnostics::Printable;
  return "Accounts \"" + Printable(Same.Name, 100) + "\" (ID " + std::to_string(Same.Id) + ") and \"" +
         Printable(Same.FirstName, 100) + "\" (ID " + std::to_string(Same.FirstId) + ") name the same mailbox (" +
         Printable(Same.User, 100) + " on " + Printable(Same.Host, 100) + "): a scan reads it once, for \"" +
         Printable(Same.FirstName, 100) + "\"; remove one of the two";
}
