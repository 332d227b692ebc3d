// PipeliningMemory: the accounts whose server lists PIPELINING but does not answer
// commands sent ahead (it throws away what arrived behind a command). Such a server
// makes every pipelined session wait out a reply limit, so once a session has seen it
// stall, the account is no longer pipelined: "TVN_Account_<ID>.nopipelining" in the data
// directory holds the server (host and port) it was seen on. An account moved to
// another server is pipelined again.
#pragma once

#include <string>

// "TVN_Account_<AccountID>.nopipelining".
std::string PipeliningMemoryFileName(int AccountID);

// True when account AccountID's server Host:Port was seen to stall on pipelining.
bool PipeliningStalled(const std::string& DataDir, int AccountID, const std::string& Host, int Port);

// Remembers it. Raises ETorvaneError (the path and the system's reason) when the file
// cannot be written.
void RememberPipeliningStalled(const std::string& DataDir, int AccountID, const std::string& Host, int Port);
