// The run's recipient resolution: KeepUsername and SendToUserList read the current
// account's settings and its forward list from DmScan() and hand them to the free
// functions of engine/message/RecipientResolution.h, which do the work.
#include <cstdio>
#include <string>
#include <vector>

#include "config/DatamodScan.h"
#include "engine/message/RecipientResolution.h"
#include "engine/scan/ThreadScanMailBoxes.h"

void TThreadScanMailBoxes::KeepUsername(TMailMessage& Message) {
  TMemTable& Accounts = DmScan().dbAccounts;
  ResolveKeepUsername(Message, Accounts.FieldByName("Pop3DomainName").AsString(),
                      Accounts.FieldByName("SMTPDomainName").AsString());
}

void TThreadScanMailBoxes::SendToUserList(int AccountID, TMailMessage& Message) {
  TMemTable& Accounts = DmScan().dbAccounts;
  TMemTable& List = DmScan().dbSendAddresses;
  const std::string Pop3Domain = Accounts.FieldByName("Pop3DomainName").AsString();
  const std::string SmtpDomain = Accounts.FieldByName("SMTPDomainName").AsString();

  char Expression[48];
  std::snprintf(Expression, sizeof Expression, "AccountID = %d", AccountID);
  List.SetFiltered(false);
  List.SetFilter(Expression);
  List.SetFiltered(true);
  std::vector<std::string> Entries;
  try {
    if (!List.IsEmpty()) {
      for (List.First(); !List.Eof(); List.Next()) Entries.push_back(List.FieldByName("EmailAddress").AsString());
    }
  } catch (...) {
    List.SetFiltered(false);
    throw;
  }
  List.SetFiltered(false);
  ResolveSendToList(Message, Pop3Domain, SmtpDomain, Entries);
}
