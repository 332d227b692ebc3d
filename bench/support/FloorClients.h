// FloorClients: the two smallest POP3 clients that empty a mailbox, to time what a link
// allows at best (the benchmark's floors). Each connects to 127.0.0.1:Port, reads the
// greeting, signs in with USER and PASS, asks STAT and then takes and deletes every
// message, and ends with QUIT (not awaited, as Torvane does); the message content is
// read and thrown away.
//
// - Pipelined: writes every "RETR k" and "DELE k" at once, then reads the answers in
//   order: the floor of a client when the server offers PIPELINING.
// - Awaited: sends each RETR and each DELE only after the previous answer has been
//   read: the floor without PIPELINING (two round trips a message).
//
// Returns the seconds from the start of the connect to the QUIT; throws
// std::runtime_error when the server refuses anything.
//
// - ManyMailboxesFloor: many mailboxes, AtOnce sessions at a time, each with the fewest
//   flights a client can send without pipelining past authentication: USER and PASS in
//   one, STAT, then (when there is mail) every RETR and DELE with QUIT in one; QUIT
//   not awaited. An empty mailbox costs 2.5 round trips after the connection, one
//   with a message 3.5. Returns the seconds from the first connect to the last QUIT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

double PipelinedFloor(std::uint16_t Port, const std::string& User, const std::string& Password);
double AwaitedFloor(std::uint16_t Port, const std::string& User, const std::string& Password);

struct TFloorMailbox {
  std::uint16_t Port;
  std::string User, Password;
};
double ManyMailboxesFloor(const std::vector<TFloorMailbox>& Mailboxes, int AtOnce);

}  // namespace bench
