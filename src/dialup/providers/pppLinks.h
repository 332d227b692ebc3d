// The ppp provider's view of links: pppd processes started for a peer, found
// through the pid file pppd writes for "linkname NAME" (MachinePath("run/ppp-NAME.pid"):
// its pid, and the interface once known), the addresses of that interface, and
// starting and stopping pppd.
//
// A pid read from a file is trusted only after /proc says it is a live pppd; it is
// signalled through a pidfd opened before that check, so a pid reused in between
// cannot receive the signal.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "dialup/RasApi.h"

namespace ppp {

struct TLink {
  pid_t Pid = 0;
  std::string Interface;  // "" while pppd has not named it yet
};

// The link of a peer as its pid file tells, if that pid is a live pppd.
std::optional<TLink> LiveLink(const std::string& Name);

// Whether Pid is a running (not exited) process named pppd.
bool IsLivePppd(pid_t Pid);

// The pid of the running pppd of a peer: its link's, or else one started as
// StartPppd starts it (it may have forked into the background and not yet written
// its pid file).
std::optional<pid_t> PppdFor(const std::string& Name);

struct TAddresses {
  std::string Local;
  std::string Remote;  // "0.0.0.0" when the interface names no peer address
};
// The IPv4 addresses of a network interface, if it has one.
std::optional<TAddresses> InterfaceAddresses(const std::string& Interface);

// Starts MachinePath("usr/sbin/pppd") "call NAME linkname NAME" detached from this
// process (its own session, standard streams on /dev/null, no other descriptors,
// default signal handling), without a shell. Returns the pid of the started pppd,
// or 0 with Error set.
pid_t StartPppd(const std::string& Name, ras::DWORD& Error);

// Sends SIGTERM to Pid if it is a live pppd; false otherwise.
bool TerminatePppd(pid_t Pid);

}  // namespace ppp
