// SameMailbox: account rows that read one mailbox. A mailbox is its POP3 host (case
// aside) and its user, as the delivery ledger's key and the mailbox lock know it; the
// port and the security do not make another one. Two rows naming one mailbox would
// deliver each message twice (each row keeps its own ledger), so a scan reads it for
// the first of them only, and torvane-config and the desktop manager warn when a row
// names the mailbox of another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TMemTable;

struct TSameMailbox {
  std::int32_t Id = 0;        // the later row
  std::string Name;
  std::int32_t FirstId = 0;   // the earlier row that names the same mailbox
  std::string FirstName;
  std::string Host, User;     // as the later row has them
};

// Every row of Accounts that names the mailbox of an earlier row, in stored order.
// Leaves the table's cursor where it is.
std::vector<TSameMailbox> SameMailboxRows(const TMemTable& Accounts);

// The words for one of them: 'Accounts "B" (ID 3) and "A" (ID 1) name the same
// mailbox (user on host): a scan reads it once, for "A"; remove one of the two.'
std::string SameMailboxWarning(const TSameMailbox& Same);
