// Pop3Probe: whether a host serves POP3 with TLS on a port: implicit TLS (the
// handshake, then the "+OK" greeting) or STLS (the greeting, CAPA listing STLS, STLS
// answered "+OK", the handshake). Nothing is signed in to; the probe ends with QUIT.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/TransportSettings.h"

struct TProbeResult {
  bool Pop3 = false;        // a POP3 server with TLS answered
  std::string Untrusted;    // Pop3 with a certificate the settings do not trust: the reason
  std::string Failure;      // why not, when not Pop3
};

// Security: ImplicitTls or StartTls. Each wait is bounded by Wait; CAFile replaces the
// system store for the certificate check; CancelFd ends the probe at once.
TProbeResult ProbePop3(const std::string& Host, std::uint16_t Port, TTransportSecurity Security,
                       std::chrono::milliseconds Wait, const std::string& CAFile, int CancelFd);
