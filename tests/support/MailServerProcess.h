// MailServerProcess: what the harnesses of real mail servers (Dovecot, Courier) share
// for the server they run as a child: telling when it greets, and reaping it within a
// bound once it has been killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testkit {

// True once the POP3 server on Host:Port has sent its "+OK" greeting within 2 s (the
// probe then says QUIT).
bool Pop3GreetingSeen(const std::string& Host, std::uint16_t Port);

// Waits for the child Pid to end, at most Limit; true when it has been reaped.
bool ReapWithin(pid_t Pid, std::chrono::milliseconds Limit);

// Gives Path to root and the system group Group with Mode, for a server that reads it
// as that group (a users file, a key). Throws std::runtime_error naming Harness.
void GiveToGroup(const std::string& Path, const char* Group, mode_t Mode, const std::string& Harness);

}  // namespace testkit
