// AccountClients: the one place that builds the protocol clients from the configuration
// tables: a POP3 client from the current dbAccounts row, the SMTP client of the internal
// mail server from the dbSystem row. The scan's mailbox session, its delivery and the
// sign-in proof of torvane-config all take their clients from here.
#pragma once

#include <string>

class TMemTable;
class TPop3Client;
class TSmtpClient;

// The POP3 server, port, user name, transport security and time limits of the current
// dbAccounts row. The sign-in (password or access token) is the caller's. Raises
// EPop3Error when the stored port is out of range.
void SetPop3Server(TPop3Client& Client, TMemTable& Accounts);

// The internal mail server of the dbSystem row: host, port, time limits, transport
// security and the SMTP sign-in (the password is wiped from the copy read here).
void SetSmtpServer(TSmtpClient& Client, TMemTable& System);
// SMTPKeepConnection of the dbSystem row: a session's messages share one connection.
// False for an empty row or a table without the column.
bool KeepsSmtpConnection(TMemTable& System);

// Signs in to the current account's POP3 mailbox with XOAUTH2 and AccessToken, asks
// for the message count and ends with QUIT (nothing is retrieved or deleted). Returns
// the message count; raises the POP3 client's errors.
int ProveMailboxSignIn(TMemTable& Accounts, const std::string& AccessToken);
// The same with a client whose server SetPop3Server has set already (a host that reads
// the row on one thread and signs in on another).
int ProveMailboxSignIn(TPop3Client& Client, const std::string& AccessToken);
