// SrvLookup: DNS SRV records (RFC 2782) for the POP3 services of RFC 6186, with the
// resolver of libresolv on a state of its own (res_ninit), so that a test can point it
// at a server of its own without touching the machine's resolver configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/net/Net.h"

struct TSrvTarget {
  std::string Host;
  std::uint16_t Port = 0;
};

struct TSrvAnswer {
  // The record of lowest priority (highest weight among equals); nullopt when there is
  // none, or when the domain says the service is not offered (target ".").
  std::optional<TSrvTarget> Target;
  bool NotOffered = false;  // the target "."
  std::string Failure;      // "" when the name was answered (with or without records)
};

// Looks up Name (e.g. "_pop3s._tcp.example.com") of type SRV, bounded by Limit; asks
// Nameserver (an IPv4 address with its port) when given, else the system's servers.
TSrvAnswer LookupSrv(const std::string& Name, std::chrono::milliseconds Limit,
                     const std::optional<TNetAddress>& Nameserver);
