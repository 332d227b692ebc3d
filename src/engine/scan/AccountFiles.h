// AccountFiles: the files an account keeps in the data directory beside its row in the
// accounts table, named by its AccountID: the delivery ledger ("TVN_Ledger_<ID>.db"),
// the sealed refresh token of an OAuth2 account ("TVN_OAuth_<ID>.json") with its lock
// ("TVN_OAuth_<ID>.lock"), the lock a scan holds while it reads the account
// ("TVN_Account_<ID>.lock"), and the mark of a server that stalls on pipelining
// ("TVN_Account_<ID>.nopipelining"). They go when the account is deleted: ids are never
// handed out again, so nothing else would ever pick them up.
#pragma once

#include <string>
#include <vector>

// "TVN_Account_<AccountID>.lock": the lock of earlier versions, per account row; it goes
// with the account's files.
std::string AccountLockFileName(int AccountID);

// "TVN_Mailbox_<key>.lock", key as the delivery ledger's (the host in lower case and the
// user): locked for the whole mailbox session of a scan, so that one mailbox has one
// session at a time across processes, however many account rows name it.
std::string MailboxLockFileName(const std::string& Host, const std::string& User);

// The names of every file account AccountID may have in the data directory.
std::vector<std::string> AccountFileNames(int AccountID);

// Removes those of them that exist in DataDir (which ends in '/'). Returns "" when
// none is left, else the first failure ("Cannot remove PATH: reason"); the others are
// removed all the same.
std::string RemoveAccountFiles(const std::string& DataDir, int AccountID);
